/*
 * Reads the pretty product name once; every later call reuses it.
 */
#include "platform/ProcessInfo.h"

#include <QSysInfo>

QString ProcessInfo::operatingSystemVersionString() {
    static const QString version = QSysInfo::prettyProductName();
    return version;
}
