#pragma once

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

}  // namespace support
