#pragma once

#include "http/BVURLConnectionOperation.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QStringList>
#include <QThread>

#include <memory>
#include <mutex>

// Records the operation notifications posted for one operation, in order.
class NotificationLog {
public:
    explicit NotificationLog(const std::shared_ptr<BVURLConnectionOperation>& operation) {
        const void* object = operation.get();
        for (const QString& name : {BVNetworkingOperationDidStartNotification,
                                    BVNetworkingOperationDidFinishNotification}) {
            tokens_.append(NotificationCenter::defaultCenter().addObserver(
                name, object, [this](const Notification& n) {
                    std::lock_guard lock(mutex_);
                    names_.append(n.name == BVNetworkingOperationDidStartNotification
                                      ? QStringLiteral("start")
                                      : QStringLiteral("finish"));
                    if (QThread::currentThread() != QCoreApplication::instance()->thread())
                        offMain_ = true;
                }));
        }
    }
    ~NotificationLog() {
        for (auto token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
    }
    QStringList names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }
    bool postedOffMain() const {
        std::lock_guard lock(mutex_);
        return offMain_;
    }

private:
    mutable std::mutex mutex_;
    QStringList names_;
    bool offMain_ = false;
    QList<NotificationCenter::Token> tokens_;
};
