#include "app/SingleInstance.h"

#include "platform/LogCategories.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() = default;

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
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name)) {
        // A socket file that nobody answers on is left over from an ended program.
        QLocalServer::removeServer(name);
        if (!server_->listen(name)) {
            qCWarning(zuvoApp).noquote()
                << "Cannot listen for launch URLs on" << name << ":" << server_->errorString();
            return false;
        }
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    return true;
}

void SingleInstance::stopListening() {
    if (!server_) return;
    // Closing removes the socket file: a later start finds no program to hand over to.
    server_->close();
    server_->deleteLater();
    server_ = nullptr;
    for (QLocalSocket* socket : findChildren<QLocalSocket*>(Qt::FindDirectChildrenOnly)) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    qCDebug(zuvoApp).noquote() << "Quitting: launch URLs are no longer taken";
}

void SingleInstance::acceptConnections() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        auto buffer = std::make_shared<QByteArray>();
        auto deliver = [this, socket, buffer] {
            buffer->append(socket->readAll());
            qsizetype end = 0;
            while ((end = buffer->indexOf('\n')) >= 0) {
                if (end > MaximumMessage) break;
                const QString url = QString::fromUtf8(buffer->left(end)).trimmed();
                buffer->remove(0, end + 1);
                if (!url.isEmpty()) emit urlReceived(url);
            }
            // A line, ended or not, past the limit: the sender is not a later start.
            if ((end < 0 ? buffer->size() : end) > MaximumMessage) {
                qCWarning(zuvoApp).noquote() << "Launch URL message too long; dropped";
                buffer->clear();
                socket->disconnect(this);
                socket->abort();
                socket->deleteLater();
            }
        };
        connect(socket, &QLocalSocket::readyRead, this, deliver);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (socket->bytesAvailable() > 0) deliver();
    }
}
