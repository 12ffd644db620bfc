#include "platform/DispatchQueue.h"

#include "platform/LogCategories.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <QtGlobal>

#include <deque>
#include <mutex>

namespace {

// The worker threads behind every non-main queue. Blocks of this framework may block for a
// while (a file write, a semaphore), so the pool is wider than the core count.
QThreadPool& workerPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(qMax(32, QThread::idealThreadCount() * 4));
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *pool;
}

}  // namespace

struct DispatchQueue::Serial {
    std::mutex mutex;
    std::deque<std::function<void()>> blocks;
    bool draining = false;
};

DispatchQueue::DispatchQueue(QString label, Attribute attribute, bool main)
    : label_(std::move(label)), attribute_(attribute), main_(main) {
    if (attribute_ == Attribute::Serial) serial_ = std::make_unique<Serial>();
}

DispatchQueue::~DispatchQueue() = default;

std::shared_ptr<DispatchQueue> DispatchQueue::create(const QString& label, Attribute attribute) {
    return std::shared_ptr<DispatchQueue>(new DispatchQueue(label, attribute, false));
}

// The two process-wide queues are never destroyed: worker threads outlive static destruction
// and may still reach them while the process exits.
std::shared_ptr<DispatchQueue> DispatchQueue::mainQueue() {
    static const auto* queue = new std::shared_ptr<DispatchQueue>(
        new DispatchQueue(QStringLiteral("com.apple.main-thread"), Attribute::Serial, true));
    return *queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::globalQueue() {
    static const auto* queue = new std::shared_ptr<DispatchQueue>(
        new DispatchQueue(QStringLiteral("global"), Attribute::Concurrent, false));
    return *queue;
}

bool DispatchQueue::isMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void DispatchQueue::async(std::function<void()> block) {
    if (!block) return;
    if (main_) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) {
            qCWarning(zuvoPlatform,
                      "DispatchQueue: no application object; a main-queue block is dropped");
            return;
        }
        // One posted event drains every block queued meanwhile: a Qt event (and a wake-up of
        // the main loop) per block would cost more than most blocks themselves. `draining`
        // means a drain event is posted and has not started yet.
        bool post = false;
        {
            std::lock_guard lock(serial_->mutex);
            serial_->blocks.push_back(std::move(block));
            if (!serial_->draining) serial_->draining = post = true;
        }
        if (post) postMainDrain();
        return;
    }
    if (!serial_) {
        workerPool().start(std::move(block));
        return;
    }
    bool startDrain = false;
    {
        std::lock_guard lock(serial_->mutex);
        serial_->blocks.push_back(std::move(block));
        if (!serial_->draining) serial_->draining = startDrain = true;
    }
    if (startDrain) {
        // The drain job holds the queue so that queued work outlives the last other holder.
        auto self = shared_from_this();
        workerPool().start([self] { self->drain(); });
    }
}

void DispatchQueue::postMainDrain() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        qCWarning(zuvoPlatform,
                  "DispatchQueue: no application object; main-queue blocks are dropped");
        std::lock_guard lock(serial_->mutex);
        serial_->blocks.clear();
        serial_->draining = false;
        return;
    }
    auto self = shared_from_this();
    QMetaObject::invokeMethod(
        app, [self] { self->drainMain(); }, Qt::QueuedConnection);
}

void DispatchQueue::drainMain() {
    // A block that opens a modal dialog runs a nested event loop. For the blocks queued after it
    // to run inside that loop, blocks queued while a block runs post a drain event of their own
    // (`draining` is cleared as the drain starts), and the blocks already waiting get one
    // continuation event; without a nested loop this drain runs them all itself and the extra
    // events find the queue empty.
    {
        std::lock_guard lock(serial_->mutex);
        serial_->draining = false;
    }
    bool continued = false;
    for (;;) {
        std::function<void()> block;
        bool postContinuation = false;
        {
            std::lock_guard lock(serial_->mutex);
            if (serial_->blocks.empty()) return;
            block = std::move(serial_->blocks.front());
            serial_->blocks.pop_front();
            if (!continued && !serial_->blocks.empty()) continued = postContinuation = true;
        }
        if (postContinuation) postMainDrain();
        block();
    }
}

void DispatchQueue::drain() {
    for (;;) {
        std::function<void()> block;
        {
            std::lock_guard lock(serial_->mutex);
            if (serial_->blocks.empty()) {
                serial_->draining = false;
                return;
            }
            block = std::move(serial_->blocks.front());
            serial_->blocks.pop_front();
        }
        block();
    }
}
