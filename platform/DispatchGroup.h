#pragma once

#include "platform/DispatchQueue.h"

#include <functional>
#include <memory>

// A small stand-in for a GCD dispatch group: a counter of outstanding work with blocks to
// run when it drops to zero.
//
// Threads: every method may be called from any thread.
class DispatchGroup : public std::enable_shared_from_this<DispatchGroup> {
public:
    static std::shared_ptr<DispatchGroup> create();

    ~DispatchGroup();
    DispatchGroup(const DispatchGroup&) = delete;
    DispatchGroup& operator=(const DispatchGroup&) = delete;

    // Counts one piece of work in; leave() counts it out. A leave() without a matching enter()
    // is ignored (with a warning) rather than corrupting the count.
    void enter();
    void leave();

    // Submits `block` to `queue` once the group is empty: at once when it is empty now,
    // otherwise when the last leave() comes. Each notification runs once. A null queue means
    // the main queue.
    void notify(std::shared_ptr<DispatchQueue> queue, std::function<void()> block);

    // Enters the group, runs `block` on `queue` (null: the main queue), then leaves.
    void async(std::shared_ptr<DispatchQueue> queue, std::function<void()> block);

    // Blocks the calling thread until the group is empty or `timeoutMs` passed (negative: no
    // limit). True when the group became empty. Never call it on a thread whose work the
    // group waits for.
    bool wait(int timeoutMs = -1);

private:
    DispatchGroup();
    struct State;
    std::unique_ptr<State> state_;
};
