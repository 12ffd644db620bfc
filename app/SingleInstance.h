#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <chrono>

#include <sys/types.h>

class QSocketNotifier;
class QTimer;

// One running program per user: the first start listens on a per-user local socket; a later
// start hands its launch URL to it and ends. Each URL received is one open-URL event.
//
// The socket is "zuvoplayer.socket" in $XDG_RUNTIME_DIR (a per-user folder), or, without one,
// "zuvoplayer-<uid>.socket" in the temporary folder; only the user may connect to it.
// Wire form: the URL as UTF-8 text, ended by a line feed; the sender then closes. A message
// (one line) longer than MaximumMessage bytes is dropped, logged, and its connection closed.
//
// Whatever connects is bounded: at most MaximumConnections connections are open at once (for
// each further one, the one that has waited longest for its line is closed at once; a line
// that has come whole by the time its connection is taken is taken first), and each is closed
// once it has been open for the line deadline (5 s), what it sent by then counted. A connection
// that cannot be taken (the process is out of files) never ends listening: a connection still
// waiting for its line gives way, or, with none, taking new ones pauses briefly and resumes, the
// waiting sender kept in the socket's queue. Thread: GUI thread.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The longest hand-over message taken; a launch URL is far smaller.
    static constexpr qint64 MaximumMessage = 64 * 1024;
    // The most hand-over connections open at once.
    static constexpr int MaximumConnections = 64;
    // How long a hand-over connection stays open.
    static constexpr std::chrono::milliseconds LineDeadline{5000};

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // The socket's full path for this user.
    static QString serverName();

    // Hands `url` (may be empty: only asks whether one runs) to a running program. True when
    // one took it; false when none runs (or it did not take the URL within `timeoutMs`), and
    // when the socket file belongs to another user.
    // Blocks the calling thread for at most about `timeoutMs`.
    static bool sendToRunningInstance(const QString& url, int timeoutMs = 3000);

    // Starts listening, replacing a stale socket left by a program that ended without removing
    // it. False (logged) when listening fails, and when another program answers on the socket
    // (its socket is left in place).
    bool listen();

    // Stops taking hand-overs (the program is quitting): the socket goes, so a later start
    // becomes the running program, and connections not yet read are closed unread. Logged once.
    void stopListening();

    // Replaces the line deadline for connections taken from now on (tests).
    void setLineDeadline(std::chrono::milliseconds deadline) { lineDeadline_ = deadline; }

signals:
    // A launch URL from a later start (never empty; one signal a URL).
    void urlReceived(const QString& url);

private:
    class Connection;

    void acceptConnections();
    void pauseAccepting(int error);
    void take(int fd);
    // Reads what has come; false when the connection ended (it is closed then).
    bool read(Connection* connection);
    void close(Connection* connection);
    void closeAll();

    int listenFd_ = -1;
    QString path_;  // the socket file made by listen(), removed when it is still ours
    dev_t pathDevice_ = 0;
    ino_t pathInode_ = 0;
    QSocketNotifier* acceptNotifier_ = nullptr;
    QTimer* acceptRetry_ = nullptr;
    QList<Connection*> connections_;  // oldest first
    std::chrono::milliseconds lineDeadline_ = LineDeadline;
    bool acceptFailing_ = false;  // logged once a run of failed accepts
    bool capLogged_ = false;      // logged once until no connection is open
    bool deadlineLogged_ = false;
};
