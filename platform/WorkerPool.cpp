#include "platform/WorkerPool.h"

#include "platform/LogCategories.h"
#include "platform/VectorState.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <QtDebug>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

struct State {
    // Guards `accepting` and `applicationAlive`, and is held while posting to the application
    // object so that it cannot be destroyed mid-post. Leaf lock.
    std::mutex mutex;
    bool accepting = true;
    bool applicationAlive = false;
    bool postRoutineAdded = false;
    std::atomic<int> pending{0};
    QThreadPool* pool = nullptr;
};

State& state() {
    static State* shared = [] {
        auto* s = new State;  // lives until the process ends: workers may outlive statics
        s->pool = new QThreadPool;
        // Crypto is CPU-bound; the blocking set-up request waits. Room for both.
        s->pool->setMaxThreadCount(qMax(4, QThread::idealThreadCount()) + 2);
        s->pool->setExpiryTimeout(30000);
        return s;
    }();
    return *shared;
}

void stopAtApplicationExit() {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.applicationAlive = false;
    }
    WorkerPool::join();
}

// Notes the application object the first time work is queued while one exists.
void watchApplication(State& s) {
    if (s.postRoutineAdded || !QCoreApplication::instance()) return;
    s.postRoutineAdded = true;
    s.applicationAlive = true;
    qAddPostRoutine(stopAtApplicationExit);
}

// Workers yield to the GUI thread when the CPUs are busy: each worker thread runs a few nice
// levels below the rest of the program (Linux keeps a nice value per thread).
void lowerThreadPriority() {
    thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
    const int current = ::getpriority(PRIO_PROCESS, 0);
    ::setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), qMin(current + 4, 19));
}

}  // namespace

bool WorkerPool::run(std::function<void()> work) {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (!s.accepting) {
            qCWarning(zuvoPlatform, "WorkerPool: work refused after the pool was joined");
            return false;
        }
        watchApplication(s);
        ++s.pending;
    }
    s.pool->start([work = std::move(work), &s] {
        lowerThreadPriority();
        VectorState::clearUpper();
        work();
        --s.pending;
    });
    return true;
}

bool WorkerPool::toGuiThread(std::function<void()> block) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    watchApplication(s);
    QCoreApplication* app = QCoreApplication::instance();
    if (!s.applicationAlive || !app) return false;
    QMetaObject::invokeMethod(app, std::move(block), Qt::QueuedConnection);
    return true;
}

void WorkerPool::join() {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.accepting = false;
    }
    s.pool->waitForDone();
}

int WorkerPool::pending() {
    return state().pending.load();
}
