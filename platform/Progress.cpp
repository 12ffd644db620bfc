/*
 * Implements the mutex-guarded progress counts and the once-only pause and cancel signals; every
 * accessor takes the one lock, and pause() and cancel() copy their handler under it and call the
 * copy after releasing it.
 */
#include "platform/Progress.h"

std::shared_ptr<Progress> Progress::progressWithTotalUnitCount(qint64 total) {
    // Built with new because the constructor is private, which std::make_shared cannot reach.
    return std::shared_ptr<Progress>(new Progress(total));
}

qint64 Progress::totalUnitCount() const {
    std::lock_guard lock(mutex_);
    return total_;
}

void Progress::setTotalUnitCount(qint64 total) {
    std::lock_guard lock(mutex_);
    total_ = total;
}

qint64 Progress::completedUnitCount() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

void Progress::setCompletedUnitCount(qint64 completed) {
    std::lock_guard lock(mutex_);
    completed_ = completed;
}

void Progress::setUnitCounts(qint64 total, qint64 completed) {
    std::lock_guard lock(mutex_);
    total_ = total;
    completed_ = completed;
}

double Progress::fractionCompleted() const {
    std::lock_guard lock(mutex_);
    // An unknown total (-1) or zero reads as 0.0 instead of dividing; 3 of 4 gives 0.75.
    if (total_ <= 0) return 0.0;
    return double(completed_) / double(total_);
}

void Progress::setPausingHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    pausingHandler_ = std::move(handler);
}

void Progress::setCancellationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    cancellationHandler_ = std::move(handler);
}

bool Progress::isPaused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}

bool Progress::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void Progress::pause() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (paused_) return;
        paused_ = true;
        handler = pausingHandler_;
    }
    // Called outside the lock so the handler can call back into this progress without deadlocking;
    // a handler replaced meanwhile still runs in its copied form.
    if (handler) handler();
}

void Progress::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        handler = cancellationHandler_;
    }
    if (handler) handler();
}
