#pragma once

#include "http/BVURLSessionManager.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/OperationQueue.h"

#include <QCoreApplication>
#include <QList>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <atomic>

#include <memory>
#include <mutex>
#include <optional>

// What one task's completion handler saw.
struct TaskOutcome {
    int calls = 0;
    bool onMain = false;
    std::optional<HTTPURLResponse> response;
    QVariant responseObject;
    std::optional<Error> error;
};

// Records the completion handler's calls (from any thread).
class CompletionRecorder {
public:
    BVURLSessionManager::CompletionHandler handler() const {
        return [state = state_](const std::optional<HTTPURLResponse>& response,
                                const QVariant& object, const std::optional<Error>& error) {
            std::lock_guard lock(state->mutex);
            ++state->outcome.calls;
            state->outcome.onMain =
                QThread::currentThread() == QCoreApplication::instance()->thread();
            state->outcome.response = response;
            state->outcome.responseObject = object;
            state->outcome.error = error;
        };
    }
    TaskOutcome outcome() const {
        std::lock_guard lock(state_->mutex);
        return state_->outcome;
    }
    bool wait(int ms = 20000) const {
        return QTest::qWaitFor([this] { return outcome().calls > 0; }, ms);
    }

private:
    struct State {
        std::mutex mutex;
        TaskOutcome outcome;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Waits until the work queued so far on the manager's operation queue (the session's events)
// and then on the main queue has run, so that a check after it sees every call and post that
// work made.
inline bool queuesCaughtUp(const std::shared_ptr<BVURLSessionManager>& manager, int ms = 20000) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    manager->operationQueue()->addOperationWithBlock(
        [done] { DispatchQueue::mainQueue()->async([done] { *done = true; }); });
    return QTest::qWaitFor([&] { return done->load(); }, ms);
}

// Cancels and invalidates a manager's session at the end of a test and waits for the session's
// last event (the manager's invalidation notification) and the main-queue work it left, so
// that nothing of the session outlives the test or reaches a gone application object.
class SessionGuard {
public:
    explicit SessionGuard(std::shared_ptr<BVURLSessionManager> manager)
        : manager_(std::move(manager)) {}
    ~SessionGuard() {
        if (!manager_) return;
        const auto session = manager_->session();
        auto invalid = std::make_shared<std::atomic<bool>>(false);
        const auto token = NotificationCenter::defaultCenter().addObserver(
            BVURLSessionDidInvalidateNotification, session.get(),
            [invalid](const Notification&) { *invalid = true; });
        session->invalidateAndCancel();
        // A session invalidated earlier has posted its notification already.
        EXPECT_TRUE(QTest::qWaitFor([&] { return invalid->load() || !session->delegate(); }, 20000))
            << "the session never reported itself invalid";
        NotificationCenter::defaultCenter().removeObserver(token);
        QCoreApplication::processEvents();
    }
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;

private:
    std::shared_ptr<BVURLSessionManager> manager_;
};
