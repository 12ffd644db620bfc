/*
 * Runs this same test executable again as a child and measures it. One path spawns it with
 * posix_spawn and reads its CPU time and peak memory from wait4. Another runs it with QProcess and
 * parses "key value" lines from its output. PairedUsage adds up pairs of such runs.
 */
#include "tests/support/ChildUsage.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <algorithm>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace support {

ChildUsage runThisProgram(const std::vector<std::string>& arguments) {
    ChildUsage usage;
    std::string self(4096, '\0');
    // readlink does not write a terminating null, so one byte is held back. On failure the usage
    // is returned as constructed.
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) return usage;
    self.resize(size_t(length));
    std::vector<char*> args{self.data()};
    for (const std::string& argument : arguments)
        args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, args.data(), environ) != 0) return usage;
    int status = 0;
    rusage used{};
    // wait4 both reaps the child and fills in its resource usage.
    if (wait4(pid, &status, 0, &used) != pid) return usage;
    usage.cpuSeconds = double(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                       double(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
    // On Linux ru_maxrss is in kilobytes, so 204800 becomes 200 MiB.
    usage.peakRssMiB = double(used.ru_maxrss) / 1024.0;
    usage.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return usage;
}

std::optional<QHash<QByteArray, QByteArray>> runThisProgramForValues(const QStringList& arguments,
                                                                     int timeoutMs) {
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), arguments);
    if (!child.waitForFinished(timeoutMs) || child.exitStatus() != QProcess::NormalExit ||
        child.exitCode() != 0)
        return std::nullopt;
    QHash<QByteArray, QByteArray> values;
    // Only lines of exactly two space-separated parts count. For example, "rss 120" maps rss to
    // 120. A repeated key keeps its last value.
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() == 2) values.insert(parts[0], parts[1]);
    }
    return values;
}

bool resetPeakResident() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    // On Linux, writing "5" to clear_refs resets the process's peak resident size.
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

bool PairedUsage::add(const ChildUsage& floorRun, const ChildUsage& sideRun) {
    // If either run failed, the whole pair is dropped, so both sides always count the same runs.
    if (!floorRun.ok || !sideRun.ok) return false;
    floor.cpuSeconds += floorRun.cpuSeconds;
    side.cpuSeconds += sideRun.cpuSeconds;
    floor.peakRssMiB = std::max(floor.peakRssMiB, floorRun.peakRssMiB);
    side.peakRssMiB = std::max(side.peakRssMiB, sideRun.peakRssMiB);
    ++runs;
    return true;
}

}  // namespace support
