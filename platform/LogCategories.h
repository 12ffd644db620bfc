#pragma once

#include <QLoggingCategory>

// The logging categories of the program, one a subsystem, so that Qt's logging rules
// (QT_LOGGING_RULES, qtlogging.ini) can quiet or raise each one, for example
// "zuvo.app.info=false".
//
// zuvo.app: the session, site and library services and the program. zuvo.player: playback.
// zuvo.platform: threads, queues and streams.
Q_DECLARE_LOGGING_CATEGORY(zuvoApp)
Q_DECLARE_LOGGING_CATEGORY(zuvoPlayer)
Q_DECLARE_LOGGING_CATEGORY(zuvoPlatform)
