/*
 * Collects the start and finish notifications posted for one operation and answers two questions
 * about them: in what order they came, and whether any was posted off the main thread.
 */
#pragma once

#include "http/BVURLConnectionOperation.h"
#include "tests/support/NotificationRecorder.h"

#include <QStringList>

#include <memory>

// Records the operation notifications posted for one operation, in order.
class NotificationLog {
public:
    explicit NotificationLog(const std::shared_ptr<BVURLConnectionOperation>& operation)
        : object_(operation.get()) {}
    // "start" and "finish", in the order posted.
    QStringList names() const {
        QStringList names;
        // The recorder listens only for the start and finish names, so every name other than start
        // is turned into "finish".
        for (const QString& name : recorder_.namesFor(object_))
            names.append(name == BVNetworkingOperationDidStartNotification
                             ? QStringLiteral("start")
                             : QStringLiteral("finish"));
        return names;
    }
    bool postedOffMain() const {
        for (const auto& n : recorder_.seen())
            if (n.object == object_ && !n.onMain) return true;
        return false;
    }

private:
    // Used only to match a notification's object; the log keeps no share of the operation, so it
    // does not keep it alive.
    const void* object_;
    support::NotificationRecorder recorder_{
        {BVNetworkingOperationDidStartNotification, BVNetworkingOperationDidFinishNotification}};
};
