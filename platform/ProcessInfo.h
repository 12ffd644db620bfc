#pragma once

#include <QString>

// Facts about the running process and its system that several subsystems report.
// Thread: any.
class ProcessInfo {
public:
    // The operating system's version string, the one text every peer-facing report of it
    // uses (the device fields of the site exchanges, the HTTP User-Agent): the system's
    // pretty product name, for example "Debian GNU/Linux 12 (bookworm)".
    static QString operatingSystemVersionString();
};
