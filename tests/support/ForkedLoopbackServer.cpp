/*
 * Runs a LoopbackServer in a forked child and reads /proc/self/status fields. The child builds the
 * server and writes its port through a pipe. The parent reads the port into baseUrl_, and the
 * destructor sends SIGTERM and reaps the child with waitpid.
 */
#include "tests/support/ForkedLoopbackServer.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

namespace support {

ForkedLoopbackServer::ForkedLoopbackServer(Handler handler) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    if (pid_ == 0) {
        ::close(fds[0]);
        LoopbackServer server(std::move(handler));
        const quint16 port = server.port();
        // The port travels as the raw bytes of a quint16; the parent and child read them the same
        // way because the child is a fork of the same program.
        if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
        ::close(fds[1]);
        for (;;) ::pause();  // until the parent ends it
    }
    ::close(fds[1]);
    quint16 port = 0;
    // A short read, for instance when the child died first, leaves baseUrl_ empty. pid_ stays set,
    // so the destructor still ends and reaps the child.
    if (::read(fds[0], &port, sizeof port) == sizeof port)
        baseUrl_ = QStringLiteral("http://127.0.0.1:%1").arg(port);
    ::close(fds[0]);
}

ForkedLoopbackServer::~ForkedLoopbackServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

qint64 processStatusKiB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

}  // namespace support
