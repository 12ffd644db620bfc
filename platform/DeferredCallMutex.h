#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A recursive mutex that can hold calls back until its owner lets go of it: a call handed to
// defer() while the calling thread holds the mutex runs on that thread right after its
// outermost unlock(), with the mutex released. Objects that announce changes to outside code
// (observers, completion blocks) from inside their own locked sections use it so that no
// outside code ever runs under their lock.
//
// Usable with std::lock_guard and std::unique_lock. Threads: any; the deferred calls of one
// thread run in the order they were deferred. Leaf lock for its own bookkeeping.
class DeferredCallMutex {
public:
    DeferredCallMutex() = default;
    DeferredCallMutex(const DeferredCallMutex&) = delete;
    DeferredCallMutex& operator=(const DeferredCallMutex&) = delete;

    void lock();
    bool try_lock();
    // The outermost unlock runs the calls deferred meanwhile, after releasing the mutex.
    void unlock();

    // True when the calling thread holds the mutex.
    bool isHeldByCurrentThread() const;
    // Runs `call` after the calling thread's outermost unlock() when it holds the mutex, else
    // at once.
    void defer(std::function<void()> call);

private:
    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;                             // guarded by mutex_
    std::vector<std::function<void()>> calls_;  // guarded by mutex_
};
