/*
 * Keeps a count of outstanding work under one mutex. When leave() brings it to zero, waiters on
 * the condition variable wake and the stored notifications are handed to their queues after the
 * lock is released, so no queue code runs under the group's mutex.
 */
#include "platform/DispatchGroup.h"

#include "platform/LogCategories.h"

#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

struct DispatchGroup::State {
    std::mutex mutex;
    std::condition_variable empty;
    qint64 count = 0;
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> notifications;
};

DispatchGroup::DispatchGroup() : state_(std::make_unique<State>()) {}
DispatchGroup::~DispatchGroup() = default;

std::shared_ptr<DispatchGroup> DispatchGroup::create() {
    return std::shared_ptr<DispatchGroup>(new DispatchGroup);
}

void DispatchGroup::enter() {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
}

void DispatchGroup::leave() {
    decltype(state_->notifications) due;
    {
        std::lock_guard lock(state_->mutex);
        // A surplus leave() returns before touching the count, so the count never goes negative.
        if (state_->count <= 0) {
            qCWarning(zuvoPlatform, "DispatchGroup: leave() without enter() ignored");
            return;
        }
        if (--state_->count > 0) return;
        // Swapped out so each notification is submitted once; later notify() calls see a count of
        // zero and submit directly.
        due.swap(state_->notifications);
        state_->empty.notify_all();
    }
    for (auto& [queue, block] : due) queue->async(std::move(block));
}

void DispatchGroup::notify(std::shared_ptr<DispatchQueue> queue, std::function<void()> block) {
    if (!queue) queue = DispatchQueue::mainQueue();
    {
        std::lock_guard lock(state_->mutex);
        if (state_->count > 0) {
            state_->notifications.emplace_back(std::move(queue), std::move(block));
            return;
        }
    }
    queue->async(std::move(block));
}

void DispatchGroup::async(std::shared_ptr<DispatchQueue> queue, std::function<void()> block) {
    if (!queue) queue = DispatchQueue::mainQueue();
    enter();
    // The queued block holds the group, so its leave() reaches a live object after every other
    // holder lets go.
    auto self = shared_from_this();
    queue->async([self, block = std::move(block)] {
        if (block) block();
        self->leave();
    });
}

bool DispatchGroup::wait(int timeoutMs) {
    std::unique_lock lock(state_->mutex);
    // Both waits test the count under the lock, so a leave() that came before waiting is not
    // missed.
    if (timeoutMs < 0) {
        state_->empty.wait(lock, [this] { return state_->count == 0; });
        return true;
    }
    return state_->empty.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [this] { return state_->count == 0; });
}
