#pragma once

#include "tests/support/LoopbackServer.h"

#include <QString>

#include <sys/types.h>

namespace support {

// A LoopbackServer running in a child process of its own, so that what the server keeps of
// each request does not count in this process's memory or time. For benchmarks.
//
// Make it before this process starts any thread (it forks). The child serves until the object
// goes, which ends it and waits for it.
class ForkedLoopbackServer {
public:
    explicit ForkedLoopbackServer(Handler handler);
    ~ForkedLoopbackServer();
    ForkedLoopbackServer(const ForkedLoopbackServer&) = delete;
    ForkedLoopbackServer& operator=(const ForkedLoopbackServer&) = delete;

    bool isRunning() const { return !baseUrl_.isEmpty(); }
    // "http://127.0.0.1:<port>"; empty when the child could not be started.
    const QString& baseUrl() const { return baseUrl_; }

private:
    pid_t pid_ = -1;
    QString baseUrl_;
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
qint64 processStatusKiB(const char* field);

}  // namespace support
