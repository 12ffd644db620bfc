#pragma once

#include "platform/DispatchQueue.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

// One posted notification: a name, the object it concerns (may be null) and user information.
struct Notification {
    QString name;
    std::shared_ptr<void> object;  // kept alive while the notification is delivered
    QVariantMap userInfo;
};

// A thread-safe notification center in the manner of NSNotificationCenter.
//
// Observers register a block for a name (empty: every name) and an object (null: any
// object); the object filter compares addresses, so post with a pointer of the same type
// (or to the same most-derived object) as the one given to addObserver().
//
// Threads: every method may be called from any thread. post() calls matching observers
// synchronously on the posting thread, unless an observer was registered with a queue, in
// which case its block is submitted to that queue. No lock of the center is held while a
// block runs, so a block may add and remove observers (itself included) and wait on threads
// that do. After removeObserver() returns, the observer's block is not called again, except a
// call that has already begun on another thread (removal does not wait for it).
class NotificationCenter {
public:
    using Block = std::function<void(const Notification&)>;
    using Token = qint64;

    // The process-wide center.
    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Registers `block`; returns a token (never 0) for removeObserver().
    Token addObserver(const QString& name, const void* object, std::shared_ptr<DispatchQueue> queue,
                      Block block);
    Token addObserver(const QString& name, const void* object, Block block) {
        return addObserver(name, object, nullptr, std::move(block));
    }
    // Unknown or already removed tokens are ignored.
    void removeObserver(Token token);

    // True when some observer would receive a notification of this name (one registered for
    // the name or for every name). Lets a poster skip building and dispatching a
    // notification nobody listens to.
    bool hasObservers(const QString& name) const;

    // Delivers a notification to every matching observer.
    void post(const Notification& notification);
    void post(const QString& name, std::shared_ptr<void> object = nullptr,
              QVariantMap userInfo = {}) {
        post(Notification{name, std::move(object), std::move(userInfo)});
    }
    // post() from the main queue, asynchronously; nothing at all when hasObservers(name) is
    // false now (no trip through the main queue for a notification nobody listens to). The
    // center must outlive the queued post (the default center always does).
    void postOnMainQueue(const QString& name, std::shared_ptr<void> object = nullptr,
                         QVariantMap userInfo = {});

private:
    struct State;
    std::unique_ptr<State> state_;
};
