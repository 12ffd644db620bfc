/*
 * Orders blocks by ticket: a map of delivered blocks, a next-to-run counter and a running flag
 * share one mutex.
 */
#include "platform/InOrderRunner.h"

quint64 InOrderRunner::take() {
    std::lock_guard lock(mutex_);
    return nextTicket_++;
}

void InOrderRunner::deliver(quint64 ticket, std::function<void()> block) {
    {
        std::lock_guard lock(mutex_);
        ready_[ticket] = std::move(block);
        if (running_) return;
        running_ = true;
    }
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            const auto found = ready_.find(nextToRun_);
            // Clearing running_ under the same lock as the map lookup means a concurrent deliver()
            // is either found here or sees running_ false and drains the map itself.
            if (found == ready_.end()) {
                running_ = false;
                return;
            }
            next = std::move(found->second);
            ready_.erase(found);
            ++nextToRun_;
        }
        if (next) next();
    }
}
