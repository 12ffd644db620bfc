#include "app/SingleInstance.h"

#include "platform/LogCategories.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// How long taking new connections pauses after the process ran out of files (or memory).
constexpr std::chrono::milliseconds AcceptPause{250};
// The most read from one connection, and the most connections taken, at one wake-up, so that
// a busy sender cannot hold the GUI thread; the rest is taken at the next one.
constexpr qsizetype ReadBudget = SingleInstance::MaximumMessage;
constexpr int AcceptBudget = SingleInstance::MaximumConnections;

bool fillAddress(sockaddr_un& address, const QByteArray& path) {
    address = {};
    address.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    return true;
}

QString errorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

// One taken connection: its descriptor, what it sent that is not yet a whole line, and the
// deadline that closes it.
class SingleInstance::Connection : public QObject {
public:
    Connection(int descriptor, QObject* parent)
        : QObject(parent), fd(descriptor), notifier(descriptor, QSocketNotifier::Read) {
        deadline.setSingleShot(true);
    }

    int fd;  // -1 once closed
    QSocketNotifier notifier;
    QTimer deadline;
    QByteArray buffer;
};

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() {
    closeAll();
}

QString SingleInstance::serverName() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists())
        return runtime + QStringLiteral("/zuvoplayer.socket");
    return QDir::tempPath() + QStringLiteral("/zuvoplayer-%1.socket").arg(getuid());
}

bool SingleInstance::sendToRunningInstance(const QString& url, int timeoutMs) {
    const QString name = serverName();
    // In a shared temporary folder another user may have put a socket of their own there.
    const QFileInfo info(name);
    if (info.exists() && info.ownerId() != ::getuid()) {
        qCWarning(zuvoApp).noquote()
            << "Launch URL socket" << name << "belongs to another user; not used";
        return false;
    }
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(timeoutMs)) return false;
    socket.write(url.toUtf8() + '\n');
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
    return true;
}

bool SingleInstance::listen() {
    if (listenFd_ >= 0) return true;
    const QString name = serverName();
    // A socket that a program answers on belongs to it (a start that lost the race to listen):
    // it is left in place, as listening would replace it.
    {
        QLocalSocket probe;
        probe.connectToServer(name);
        if (probe.waitForConnected(1000)) {
            probe.abort();
            qCWarning(zuvoApp).noquote()
                << "Another program already listens for launch URLs on" << name;
            return false;
        }
    }
    const auto fail = [&name](const QString& why) {
        qCWarning(zuvoApp).noquote() << "Cannot listen for launch URLs on" << name << ":" << why;
        return false;
    };
    // Our own listening socket, not QLocalServer: that one closes itself and removes its
    // socket file when an accept fails (as it does when the process is out of files).
    // The socket is bound in a private folder, given its permissions there and then moved into
    // place, so that no other user can ever connect to it; the move replaces a socket file
    // left by an ended program.
    const QByteArray finalPath = QFile::encodeName(name);
    QByteArray folder = QFile::encodeName(QFileInfo(name).absolutePath()) + "/.zuvoplayer-XXXXXX";
    if (!::mkdtemp(folder.data())) return fail(errorText(errno));
    const QByteArray boundPath = folder + "/s";
    const auto cleanUp = [&] {
        ::unlink(boundPath.constData());
        ::rmdir(folder.constData());
    };
    sockaddr_un address;
    sockaddr_un finalAddress;
    if (!fillAddress(address, boundPath) || !fillAddress(finalAddress, finalPath)) {
        cleanUp();
        return fail(QStringLiteral("the path is too long"));
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        cleanUp();
        return fail(errorText(error));
    }
    struct stat bound {};
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(boundPath.constData(), S_IRWXU) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::stat(boundPath.constData(), &bound) != 0 ||
        ::rename(boundPath.constData(), finalPath.constData()) != 0) {
        const int error = errno;
        ::close(fd);
        cleanUp();
        return fail(errorText(error));
    }
    ::rmdir(folder.constData());

    listenFd_ = fd;
    path_ = name;
    pathDevice_ = bound.st_dev;
    pathInode_ = bound.st_ino;
    acceptNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(acceptNotifier_, &QSocketNotifier::activated, this, &SingleInstance::acceptConnections);
    acceptRetry_ = new QTimer(this);
    acceptRetry_->setSingleShot(true);
    connect(acceptRetry_, &QTimer::timeout, this, [this] {
        acceptNotifier_->setEnabled(true);
        acceptConnections();
    });
    return true;
}

void SingleInstance::stopListening() {
    if (listenFd_ < 0) return;
    closeAll();
    qCDebug(zuvoApp).noquote() << "Quitting: launch URLs are no longer taken";
}

void SingleInstance::closeAll() {
    while (!connections_.isEmpty()) close(connections_.first());
    if (listenFd_ < 0) return;
    // The socket goes first: a later start finds no program to hand over to. A socket file
    // that another program has put in its place since is left alone.
    struct stat current {};
    const QByteArray path = QFile::encodeName(path_);
    if (::stat(path.constData(), &current) == 0 && current.st_dev == pathDevice_ &&
        current.st_ino == pathInode_)
        ::unlink(path.constData());
    // Either may be the sender of the running slot.
    acceptRetry_->stop();
    acceptRetry_->deleteLater();
    acceptRetry_ = nullptr;
    acceptNotifier_->setEnabled(false);
    acceptNotifier_->deleteLater();
    acceptNotifier_ = nullptr;
    ::close(listenFd_);
    listenFd_ = -1;
}

void SingleInstance::acceptConnections() {
    for (int taken = 0; taken < AcceptBudget && listenFd_ >= 0; ++taken) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            acceptFailing_ = false;
            take(fd);
            continue;
        }
        const int error = errno;
        switch (error) {
            case EAGAIN:
                return;
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
                continue;  // that connection is gone; the next may be taken
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                // Out of files: a connection still waiting for its line gives way to the new one.
                if (!connections_.isEmpty()) {
                    close(connections_.first());
                    continue;
                }
                pauseAccepting(error);
                return;
            default:
                pauseAccepting(error);
                return;
        }
    }
}

void SingleInstance::pauseAccepting(int error) {
    // The failed connection stays in the socket's queue, so the notifier would fire again at
    // once: it rests until the pause ends.
    if (!acceptFailing_)
        qCWarning(zuvoApp).noquote() << "Cannot take a launch URL connection:" << errorText(error)
                                     << "; trying again shortly";
    acceptFailing_ = true;
    acceptNotifier_->setEnabled(false);
    acceptRetry_->start(AcceptPause);
}

void SingleInstance::take(int fd) {
    auto* connection = new Connection(fd, this);
    connections_.append(connection);
    connect(&connection->notifier, &QSocketNotifier::activated, this,
            [this, connection] { read(connection); });
    connect(&connection->deadline, &QTimer::timeout, this, [this, connection] {
        if (!deadlineLogged_)
            qCWarning(zuvoApp).noquote()
                << "Launch URL connection closed: no line within" << lineDeadline_.count() << "ms";
        deadlineLogged_ = true;
        close(connection);
    });
    connection->deadline.start(lineDeadline_);
    // A start hands its line over as soon as it has connected, so the connection closed to
    // stay within the cap is the one that has waited longest for its line, not the new one
    // (whose line may be a moment behind it).
    if (!read(connection) || connections_.size() <= MaximumConnections) return;
    if (!capLogged_)
        qCWarning(zuvoApp).noquote() << "Launch URL connections:" << MaximumConnections
                                     << "are open; the oldest is closed for each further one";
    capLogged_ = true;
    close(connections_.first());
}

bool SingleInstance::read(Connection* connection) {
    QByteArray& buffer = connection->buffer;
    char chunk[16 * 1024];
    for (qsizetype readNow = 0; readNow < ReadBudget;) {
        const ssize_t got = ::recv(connection->fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return true;
        if (got <= 0) {
            // The sender is done (a remainder without its line feed is no URL), or failed.
            close(connection);
            return false;
        }
        readNow += got;
        buffer.append(chunk, got);
        qsizetype end = 0;
        while ((end = buffer.indexOf('\n')) >= 0 && end <= MaximumMessage) {
            const QString url = QString::fromUtf8(buffer.left(end)).trimmed();
            buffer.remove(0, end + 1);
            if (!url.isEmpty()) emit urlReceived(url);
            if (connection->fd < 0) return false;  // a receiver stopped listening
        }
        // A line, ended or not, past the limit: the sender is not a later start.
        if ((end < 0 ? buffer.size() : end) > MaximumMessage) {
            qCWarning(zuvoApp).noquote() << "Launch URL message too long; dropped";
            close(connection);
            return false;
        }
    }
    return true;
}

void SingleInstance::close(Connection* connection) {
    if (connection->fd < 0) return;
    connection->notifier.setEnabled(false);
    connection->deadline.stop();
    ::close(connection->fd);
    connection->fd = -1;
    connections_.removeOne(connection);
    connection->deleteLater();  // its notifier or timer may be the sender of the running slot
    if (connections_.isEmpty()) capLogged_ = deadlineLogged_ = false;
}
