#pragma once

#include <functional>
#include <memory>
#include <utility>

// The worker threads that keep container crypto, blocking requests and file work off the GUI
// thread, and the way back to the GUI thread.
//
// Work runs side by side on a few threads of our own (QThreadPool), a few nice levels below the
// rest of the program so that the GUI thread goes first when the CPUs are busy; each work starts
// with a clean vector state (VectorState::clearUpper). join() waits for everything queued or
// running; the program calls it when its event loop has ended, and it runs by itself when the
// application object is destroyed. After join() new work is refused.
//
// Thread: every function may be called from any thread.
class WorkerPool {
public:
    // Queues `work` on a worker thread. False (and the work dropped) after join().
    static bool run(std::function<void()> work);

    // Queues `work` on a worker thread, then hands its result to `then` on the GUI thread (the
    // application object's thread) through its event loop. `then` is dropped when the
    // application object is gone or being destroyed by then. False (both dropped) after join().
    template <typename Result>
    static bool run(std::function<Result()> work, std::function<void(Result)> then) {
        auto shared = std::make_shared<std::function<void(Result)>>(std::move(then));
        return run([work = std::move(work), shared]() mutable {
            auto result = std::make_shared<Result>(work());
            toGuiThread([shared, result] { (*shared)(std::move(*result)); });
        });
    }

    // Drops `value` on a worker thread, so that freeing a large structure (a long list) never
    // holds the calling thread; it helps when the caller holds no other reference to what
    // `value` shares. Dropped in place when no worker takes it (after join()).
    template <typename Value>
    static void dispose(Value value) {
        run([held = std::make_shared<Value>(std::move(value))]() mutable { held.reset(); });
    }

    // Queues `block` on the GUI thread's event loop; blocks queued by one thread run in the order
    // they were queued. Dropped (false) without an application object or once it is being
    // destroyed.
    static bool toGuiThread(std::function<void()> block);

    // Waits until every queued and running work has ended, and refuses new work from then on.
    // Call on the GUI thread (work handing results back is not waited for on the GUI side:
    // those results are dropped). Safe to call more than once.
    static void join();

    // How many works are queued or running.
    static int pending();
};
