#include "platform/LogCategories.h"

Q_LOGGING_CATEGORY(zuvoApp, "zuvo.app")
Q_LOGGING_CATEGORY(zuvoPlayer, "zuvo.player")
Q_LOGGING_CATEGORY(zuvoPlatform, "zuvo.platform")
