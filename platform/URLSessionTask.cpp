/*
 * Implements the task's state changes and snapshot getters, each getter reading its field under
 * mutex_ and returning a copy. resume(), suspend() and cancel() change state under the lock,
 * release it, and only then post notifications and run the virtual hooks. A hook or notification
 * observer can therefore call back into the task without deadlocking on the non-recursive mutex.
 */
#include "platform/URLSessionTask.h"

#include "platform/NotificationCenter.h"
#include "platform/URLSession.h"

URLSessionTask::URLSessionTask(Key, Kind kind, quint64 identifier, const URLRequest& request)
    : kind_(kind), identifier_(identifier), originalRequest_(request), currentRequest_(request) {}

URLSessionTask::~URLSessionTask() = default;

QString URLSessionTask::taskDescription() const {
    std::lock_guard lock(mutex_);
    return description_;
}

void URLSessionTask::setTaskDescription(const QString& description) {
    std::lock_guard lock(mutex_);
    description_ = description;
}

URLSessionTask::State URLSessionTask::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

URLRequest URLSessionTask::originalRequest() const {
    std::lock_guard lock(mutex_);
    return originalRequest_;
}

URLRequest URLSessionTask::currentRequest() const {
    std::lock_guard lock(mutex_);
    return currentRequest_;
}

std::optional<HTTPURLResponse> URLSessionTask::response() const {
    std::lock_guard lock(mutex_);
    return response_;
}

std::optional<Error> URLSessionTask::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

qint64 URLSessionTask::countOfBytesExpectedToSend() const {
    std::lock_guard lock(mutex_);
    return expectedToSend_;
}

qint64 URLSessionTask::countOfBytesSent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

qint64 URLSessionTask::countOfBytesReceived() const {
    std::lock_guard lock(mutex_);
    return received_;
}

qint64 URLSessionTask::countOfBytesExpectedToReceive() const {
    std::lock_guard lock(mutex_);
    return expectedToReceive_;
}

bool URLSessionTask::switchState(State from, State to) {
    std::lock_guard lock(mutex_);
    // The test and the write share one lock, so of two racing resume() calls only one sees
    // Suspended and posts.
    if (state_ != from) return false;
    state_ = to;
    return true;
}

void URLSessionTask::resume() {
    if (!switchState(State::Suspended, State::Running)) return;
    // shared_from_this() requires the task to be owned by a std::shared_ptr, and throws
    // std::bad_weak_ptr otherwise.
    NotificationCenter::defaultCenter().post(ResumeNotification, shared_from_this());
    resumeHook();
}

void URLSessionTask::suspend() {
    if (!switchState(State::Running, State::Suspended)) return;
    NotificationCenter::defaultCenter().post(SuspendNotification, shared_from_this());
    suspendHook();
}

void URLSessionTask::cancel() {
    {
        std::lock_guard lock(mutex_);
        // A second cancel, or one after completion, returns here, so cancelHook runs at most once
        // per task.
        if (state_ == State::Canceling || state_ == State::Completed) return;
        state_ = State::Canceling;
    }
    // Runs outside the lock, so the hook may call the getters.
    cancelHook();
}
