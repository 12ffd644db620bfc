/*
 * Records notifications from the default notification center by adding one observer per name with
 * no object filter, so a matching name from any sender is kept. Each record also notes whether the
 * observer ran on the application's main thread. A mutex guards the list because observers may run
 * on any thread. The queries copy the list under the lock and then search the copy. The destructor
 * removes every token, so no observer capturing `this` outlives the recorder.
 */
#pragma once

#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QList>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <QVariantMap>

#include <mutex>
#include <optional>

namespace support {

// One notification as an observer got it.
struct SeenNotification {
    QString name;
    // Compared only by address, never dereferenced.
    const void* object = nullptr;
    QVariantMap userInfo;
    bool onMain = false;
};

// Records the notifications of the given names from every object, in order, from any thread,
// for as long as it lives.
class NotificationRecorder {
public:
    explicit NotificationRecorder(const QStringList& names) {
        for (const QString& name : names) {
            tokens_.append(NotificationCenter::defaultCenter().addObserver(
                name, nullptr, [this](const Notification& n) {
                    std::lock_guard lock(mutex_);
                    seen_.append(
                        {n.name, n.object.get(), n.userInfo,
                         QThread::currentThread() == QCoreApplication::instance()->thread()});
                }));
        }
    }
    ~NotificationRecorder() {
        for (auto token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
    }
    NotificationRecorder(const NotificationRecorder&) = delete;
    NotificationRecorder& operator=(const NotificationRecorder&) = delete;

    QList<SeenNotification> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // The names seen for `object`, in order.
    QStringList namesFor(const void* object) const {
        QStringList names;
        // seen() returns a copy, so the loop runs unlocked and observers are not held up while it
        // scans.
        for (const auto& n : seen())
            if (n.object == object) names.append(n.name);
        return names;
    }
    std::optional<SeenNotification> first(const QString& name, const void* object) const {
        for (const auto& n : seen())
            if (n.name == name && n.object == object) return n;
        return std::nullopt;
    }
    bool waitFor(const QString& name, const void* object, int ms = 20000) const {
        // qWaitFor processes events while polling, so notifications posted to the main thread
        // still arrive during the wait.
        return QTest::qWaitFor([&] { return first(name, object).has_value(); }, ms);
    }

private:
    mutable std::mutex mutex_;
    QList<SeenNotification> seen_;
    QList<NotificationCenter::Token> tokens_;
};

}  // namespace support
