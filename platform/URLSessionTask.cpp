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

void URLSessionTask::resume() {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Suspended) return;
        state_ = State::Running;
    }
    NotificationCenter::defaultCenter().post(ResumeNotification, shared_from_this());
    resumeHook();
}

void URLSessionTask::suspend() {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Running) return;
        state_ = State::Suspended;
    }
    NotificationCenter::defaultCenter().post(SuspendNotification, shared_from_this());
    suspendHook();
}

void URLSessionTask::cancel() {
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Canceling || state_ == State::Completed) return;
        state_ = State::Canceling;
    }
    cancelHook();
}
