#pragma once

#include <QByteArray>
#include <QHash>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

namespace support {

// What one child process used, read from wait4() when it ended.
struct ChildUsage {
    double cpuSeconds = 0;  // user and system time
    double peakRssMiB = 0;  // peak resident set size
    bool ok = false;        // it ran and exited with status 0
};

// Runs this program again (/proc/self/exe) with `arguments` and the same environment, waits for
// it and returns its usage. For benchmarks that measure each side in a fresh process. Blocks
// the calling thread until the child ends.
ChildUsage runThisProgram(const std::vector<std::string>& arguments);

// Runs this program again with `arguments`, waits up to `timeoutMs` for it and returns the
// `key value` lines it printed (lines of another form are passed over); nullopt when it could
// not start, did not end in time, crashed or exited with a status other than 0. For benchmarks
// whose floor is measured in a fresh process that reports its own figures. Needs a
// QCoreApplication; blocks the calling thread until the child ends.
std::optional<QHash<QByteArray, QByteArray>> runThisProgramForValues(const QStringList& arguments,
                                                                     int timeoutMs);

// Starts the process's peak resident size (VmHWM) over from its current resident size; false
// when the kernel refused.
bool resetPeakResident();

// Usage of a measured side beside its floor over several pairs of runs: CPU time averaged,
// peak RSS the largest seen.
struct PairedUsage {
    ChildUsage floor;
    ChildUsage side;
    int runs = 0;

    // Adds one pair of runs; false (nothing added) when either side did not end with status 0.
    bool add(const ChildUsage& floorRun, const ChildUsage& sideRun);
    double floorCpu() const { return runs ? floor.cpuSeconds / runs : 0; }
    double sideCpu() const { return runs ? side.cpuSeconds / runs : 0; }
    double cpuRatio() const { return floorCpu() > 0 ? sideCpu() / floorCpu() : 0; }
    double rssRatio() const {
        return floor.peakRssMiB > 0 ? side.peakRssMiB / floor.peakRssMiB : 0;
    }
};

}  // namespace support
