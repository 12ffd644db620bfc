/*
 * Implements the lock beside a recursive mutex, tracking depth and owner thread, and queues
 * deferred calls until the outermost unlock releases the mutex and runs them.
 */
#include "platform/DeferredCallMutex.h"

void DeferredCallMutex::lock() {
    mutex_.lock();
    if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool DeferredCallMutex::try_lock() {
    if (!mutex_.try_lock()) return false;
    if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void DeferredCallMutex::unlock() {
    // Inner unlocks, and outermost ones with nothing queued, only release; the owner is cleared at
    // depth zero.
    if (--depth_ > 0 || calls_.empty()) {
        if (depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
        return;
    }
    std::vector<std::function<void()>> calls;
    // Taken out before unlocking, so calls these calls defer find the mutex unheld and run at
    // once.
    calls.swap(calls_);
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
    for (auto& call : calls) call();
}

bool DeferredCallMutex::isHeldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void DeferredCallMutex::defer(std::function<void()> call) {
    if (!isHeldByCurrentThread()) {
        call();
        return;
    }
    calls_.push_back(std::move(call));
}
