#include "platform/NetworkThread.h"

#include <QCoreApplication>

#include <mutex>

namespace {

struct Holder {
    std::mutex mutex;
    QThread* thread = nullptr;
    QObject* context = nullptr;
    bool shutDown = false;

    ~Holder() { stop(); }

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
        QMetaObject::invokeMethod(
            contextObject, [contextObject] { delete contextObject; }, Qt::QueuedConnection);
        runningThread->quit();
        runningThread->wait();
        delete runningThread;
    }
};

Holder& holder() {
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
    QObject* target = context();
    if (!target) return false;
    return QMetaObject::invokeMethod(target, std::move(work), Qt::QueuedConnection);
}

bool NetworkThread::isCurrentThread() {
    Holder& h = holder();
    std::lock_guard lock(h.mutex);
    return h.thread && QThread::currentThread() == h.thread;
}

void NetworkThread::shutdown() {
    holder().stop();
}
