#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

// One running program per user: the first start listens on a per-user local socket; a later
// start hands its launch URL to it and ends. Each URL received is one open-URL event.
//
// The socket is "zuvoplayer.socket" in $XDG_RUNTIME_DIR (a per-user folder), or, without one,
// "zuvoplayer-<uid>.socket" in the temporary folder; only the user may connect to it.
// Wire form: the URL as UTF-8 text, ended by a line feed; the sender then closes. A message
// (one line) longer than MaximumMessage bytes is dropped, logged, and its connection closed.
// Thread: GUI thread.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The longest hand-over message taken; a launch URL is far smaller.
    static constexpr qint64 MaximumMessage = 64 * 1024;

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

signals:
    // A launch URL from a later start (never empty; one signal a URL).
    void urlReceived(const QString& url);

private:
    void acceptConnections();

    QLocalServer* server_ = nullptr;
};
