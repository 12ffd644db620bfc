#pragma once

#include <QObject>
#include <QThread>

#include <functional>

// The one thread, named "BVNetworking", on which every connection of the HTTP framework runs
// its event loop. It is created and started on first use and lives until the application
// object is destroyed (or, without one, until the process exits), when the objects living
// on it are deleted on it and the thread is stopped and joined.
//
// Threads: every function may be called from any thread.
class NetworkThread {
public:
    // The thread, started on first use; nullptr after shutdown.
    static QThread* thread();
    // An object living on the thread: a parent and a context for work run there. Its children
    // are deleted on the thread at shutdown. nullptr after shutdown.
    static QObject* context();
    // Queues `work` to run on the thread's event loop and returns at once. Work queued from
    // the thread itself runs after the current event. False (and the work dropped) after
    // shutdown.
    static bool perform(std::function<void()> work);
    // Registers `handler` to run on the thread when it shuts down, before the objects living on
    // it are deleted (so that loads still in flight can end themselves). Dropped after shutdown.
    static void addShutdownHandler(std::function<void()> handler);
    // True on the network thread.
    static bool isCurrentThread();
    // Stops the thread: deletes the context object and its children on the thread, ends the
    // event loop and joins. Called automatically; safe to call more than once.
    static void shutdown();
};
