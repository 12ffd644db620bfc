#include "platform/NetworkThread.h"

#include <QCoreApplication>

#include <deque>
#include <mutex>
#include <vector>

namespace {

// Work queued for the thread. One posted event drains everything queued meanwhile, so a
// burst of operations costs the thread one wake-up rather than one per item.
struct WorkQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> items;
    bool posted = false;
};

WorkQueue& workQueue() {
    static WorkQueue queue;
    return queue;
}

void drainWork() {
    WorkQueue& queue = workQueue();
    for (;;) {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.items.empty()) {
                queue.posted = false;
                return;
            }
            batch.swap(queue.items);
        }
        for (auto& item : batch) item();
    }
}

struct Holder {
    std::mutex mutex;
    std::vector<std::function<void()>> shutdownHandlers;
    QThread* thread = nullptr;
    QObject* context = nullptr;
    bool shutDown = false;

    ~Holder() { stop(); }

    void runShutdownHandlers() {
        std::vector<std::function<void()>> handlers;
        {
            std::lock_guard lock(mutex);
            handlers.swap(shutdownHandlers);
        }
        for (const auto& handler : handlers) handler();
    }

    void stop() {
        QThread* runningThread = nullptr;
        QObject* contextObject = nullptr;
        {
            std::lock_guard lock(mutex);
            if (shutDown) return;
            shutDown = true;
            runningThread = thread;
            contextObject = context;
            thread = nullptr;
            context = nullptr;
        }
        if (!runningThread) return;
        // Objects of the network thread must die there; a running QThread that is destroyed
        // aborts the process, so the loop is ended and the thread joined first.
        if (QThread::currentThread() == runningThread) {
            // Called from the thread itself: nothing can be joined from here.
            runShutdownHandlers();
            delete contextObject;
            runningThread->quit();
            return;
        }
        // Deleted on the thread before its loop ends (a queued deletion could be skipped by
        // quit()).
        QMetaObject::invokeMethod(
            contextObject,
            [this, contextObject] {
                runShutdownHandlers();
                delete contextObject;
            },
            Qt::BlockingQueuedConnection);
        runningThread->quit();
        runningThread->wait();
        delete runningThread;
        // Work that never ran is released now, while everything it may touch still exists.
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(workQueue().mutex);
            dropped.swap(workQueue().items);
        }
    }
};

Holder& holder() {
    workQueue();  // made first so that it outlives the holder, whose destructor empties it
    static Holder instance;
    return instance;
}

void shutdownAtExit() {
    holder().stop();
}

}  // namespace

QThread* NetworkThread::thread() {
    Holder& h = holder();
    std::lock_guard lock(h.mutex);
    if (h.shutDown) return nullptr;
    if (!h.thread) {
        h.thread = new QThread;
        h.thread->setObjectName(QStringLiteral("BVNetworking"));
        h.context = new QObject;
        h.context->setObjectName(QStringLiteral("BVNetworking.context"));
        h.context->moveToThread(h.thread);
        h.thread->start();
        if (QCoreApplication::instance()) qAddPostRoutine(shutdownAtExit);
    }
    return h.thread;
}

QObject* NetworkThread::context() {
    thread();
    Holder& h = holder();
    std::lock_guard lock(h.mutex);
    return h.context;
}

bool NetworkThread::perform(std::function<void()> work) {
    thread();  // started on first use
    Holder& h = holder();
    // Held while the event is posted: stop() cannot delete the context object in between.
    std::lock_guard lock(h.mutex);
    if (!h.context) return false;
    WorkQueue& queue = workQueue();
    bool post = false;
    {
        std::lock_guard queueLock(queue.mutex);
        queue.items.push_back(std::move(work));
        if (!queue.posted) queue.posted = post = true;
    }
    // Posting an event calls none of our code, so holding the lock here is safe.
    if (post) return QMetaObject::invokeMethod(h.context, &drainWork, Qt::QueuedConnection);
    return true;
}

void NetworkThread::addShutdownHandler(std::function<void()> handler) {
    Holder& h = holder();
    std::lock_guard lock(h.mutex);
    if (!h.shutDown) h.shutdownHandlers.push_back(std::move(handler));
}

bool NetworkThread::isCurrentThread() {
    Holder& h = holder();
    std::lock_guard lock(h.mutex);
    return h.thread && QThread::currentThread() == h.thread;
}

void NetworkThread::shutdown() {
    holder().stop();
}
