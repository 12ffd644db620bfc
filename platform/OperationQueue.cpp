/*
 * Implements OperationQueue on a shared State that outlives the OperationQueue object while
 * operations remain. addOperation() appends an entry and registers an observer on the operation
 * that holds the State. Starting is done by schedule() on a dispatch queue of its own;
 * requestSchedule() folds repeated requests into one pending pass. A pass walks unstarted entries
 * in insertion order, marks each ready one started and submits its start() to the global queue
 * until the width is reached. An isFinished announcement drops the entry, wakes waiters on
 * `emptied` and requests a pass, as does an isReady announcement; a process-wide set keeps an
 * operation out of two queues.
 */
#include "platform/OperationQueue.h"

#include "platform/DispatchQueue.h"
#include "platform/LogCategories.h"

#include <QtGlobal>

#include <condition_variable>
#include <mutex>
#include <set>

namespace {
const QString kIsReady = QStringLiteral("isReady");
const QString kIsFinished = QStringLiteral("isFinished");
}  // namespace

// shared_from_this() in requestSchedule() needs State to be owned by a shared_ptr, which the
// OperationQueue constructor makes.
struct OperationQueue::State : std::enable_shared_from_this<OperationQueue::State> {
    struct Entry {
        std::shared_ptr<Operation> operation;
        qint64 token = 0;
        // Set once start() has been submitted. Entries stay until isFinished is announced, so
        // started entries are the ones counted as running.
        bool started = false;
    };

    mutable std::mutex mutex;
    std::condition_variable emptied;
    QList<Entry> entries;
    // Any value <= 0 means no limit.
    int maxConcurrent = DefaultMaxConcurrentOperationCount;
    bool suspended = false;
    // True from a request until schedule() begins, so a burst of announcements submits a single
    // pass.
    bool schedulePending = false;
    QString name;
    // Scheduling runs here, never inside an operation's announcement, so no operation lock is
    // held while the queue asks other operations whether they are ready.
    std::shared_ptr<DispatchQueue> scheduler =
        DispatchQueue::create(QStringLiteral("operation-queue.scheduler"));

    void requestSchedule() {
        {
            std::lock_guard lock(mutex);
            if (schedulePending) return;
            schedulePending = true;
        }
        // The closure holds State strongly, so a pending pass keeps it alive after the
        // OperationQueue is gone.
        auto self = shared_from_this();
        scheduler->async([self] { self->schedule(); });
    }

    void schedule() {
        QList<std::shared_ptr<Operation>> candidates;
        int running = 0;
        int limit = 0;
        {
            std::lock_guard lock(mutex);
            // Cleared first, so a request made while this pass runs submits another pass instead
            // of being lost.
            schedulePending = false;
            // A suspended queue starts nothing; setSuspended(false) requests a new pass.
            if (suspended) return;
            limit = maxConcurrent;
            for (const auto& entry : entries) {
                if (entry.started)
                    ++running;
                else
                    candidates.append(entry.operation);
            }
        }
        // Candidates are asked in the order they were added; an unready one is skipped, not waited
        // on. Example: limit 2, one running, A not ready, B and C ready: B starts, running becomes
        // 2 and the loop stops before C.
        for (const auto& operation : candidates) {
            if (limit > 0 && running >= limit) break;
            // Asked without the queue mutex, since isReady() takes locks of this and other
            // operations.
            if (!operation->isReady()) continue;
            {
                std::lock_guard lock(mutex);
                bool found = false;
                for (auto& entry : entries) {
                    // Checked again under the lock: since the snapshot the entry may have been
                    // removed or already started.
                    if (entry.operation == operation && !entry.started) {
                        entry.started = found = true;
                        break;
                    }
                }
                if (!found) continue;
            }
            ++running;
            // The closure holds the operation strongly until start() returns.
            DispatchQueue::globalQueue()->async([operation] { operation->start(); });
        }
    }

    void changed(Operation& operation, const QString& key) {
        // The flag is checked too, so an isFinished announcement with the flag still false does
        // not remove the entry.
        if (key == kIsFinished && operation.isFinished()) {
            std::shared_ptr<Operation> removed;
            qint64 token = 0;
            {
                std::lock_guard lock(mutex);
                for (qsizetype i = 0; i < entries.size(); ++i) {
                    if (entries[i].operation.get() == &operation) {
                        removed = entries[i].operation;
                        token = entries[i].token;
                        entries.removeAt(i);
                        break;
                    }
                }
                // Waiters are woken on every finish; each checks its own condition again.
                emptied.notify_all();
            }
            if (removed) {
                removed->removeObserver(token);
                // The last reference may be this one; let it go on a worker thread, not inside
                // the operation's own announcement.
                DispatchQueue::globalQueue()->async([removed] {});
            }
            // A finish frees a slot and may make dependents ready, so a new pass is requested.
            requestSchedule();
        } else if (key == kIsReady) {
            requestSchedule();
        }
    }
};

namespace {
// Operations that already sit in some queue.
// Worker threads outlive static destruction (the pool is never destroyed), and an operation
// finishing then still leaves its queue: the record is made once and never destroyed.
struct Queued {
    std::mutex mutex;
    std::set<const Operation*> operations;
};

Queued& queued() {
    // A function-local static: initialized once on first use, and the object it points to is never
    // deleted.
    static Queued* record = new Queued;
    return *record;
}
}  // namespace

OperationQueue::OperationQueue() : state_(std::make_shared<State>()) {}

// Drops only this reference to State; observers on unfinished operations hold it too.
OperationQueue::~OperationQueue() = default;

void OperationQueue::addOperation(const std::shared_ptr<Operation>& operation) {
    addOperation(operation, false);
}

void OperationQueue::addOperation(const std::shared_ptr<Operation>& operation, bool knownReady) {
    if (!operation) return;
    if (operation->isFinished() || operation->isExecuting()) {
        qCWarning(zuvoPlatform,
                  "OperationQueue: an operation that is finished or executing cannot be added");
        return;
    }
    {
        std::lock_guard lock(queued().mutex);
        // insert().second is false when the address is already present, that is, the operation is
        // in some queue, this one included.
        if (!queued().operations.insert(operation.get()).second) {
            qCWarning(zuvoPlatform, "OperationQueue: the operation is already in a queue");
            return;
        }
    }
    // The observer captures the raw address, not the shared_ptr, so the operation does not keep
    // itself alive through its own observer list.
    const Operation* raw = operation.get();
    // The observer holds the queue state, so the state lives while it has operations.
    auto state = state_;
    const qint64 token = operation->addObserver([state, raw](Operation& op, const QString& key) {
        // Erased on finish, so the set holds only operations that have not finished.
        if (key == kIsFinished && op.isFinished()) {
            std::lock_guard lock(queued().mutex);
            queued().operations.erase(raw);
        }
        state->changed(op, key);
    });
    bool startNow = false;
    {
        std::lock_guard lock(state_->mutex);
        // A ready operation that overtakes nobody starts at once, without a turn of the
        // scheduler.
        if (knownReady && !state_->suspended) {
            int running = 0;
            bool waiting = false;
            for (const auto& entry : state_->entries) {
                if (entry.started)
                    ++running;
                else
                    waiting = true;
            }
            // Example: limit 2, one started entry and no unstarted one: starts now. Any unstarted
            // entry sends it through the scheduler, so it never overtakes that entry.
            startNow = !waiting && (state_->maxConcurrent <= 0 || running < state_->maxConcurrent);
        }
        // `started` takes startNow, so schedule() never submits this operation a second time.
        state_->entries.append({operation, token, startNow});
    }
    if (startNow)
        DispatchQueue::globalQueue()->async([operation] { operation->start(); });
    else
        state_->requestSchedule();
}

void OperationQueue::addOperations(const QList<std::shared_ptr<Operation>>& operations,
                                   bool waitUntilFinished) {
    for (const auto& operation : operations) addOperation(operation);
    if (!waitUntilFinished) return;
    std::unique_lock lock(state_->mutex);
    // Waits until none of the given operations is still in entries; one that was refused never
    // entered and does not hold up the wait.
    state_->emptied.wait(lock, [&] {
        for (const auto& entry : state_->entries)
            if (operations.contains(entry.operation)) return false;
        return true;
    });
}

void OperationQueue::addOperationWithBlock(std::function<void()> block) {
    // A new block operation has no dependencies and nobody else can cancel it: it is ready.
    addOperation(BlockOperation::blockOperationWithBlock(std::move(block)), true);
}

QList<std::shared_ptr<Operation>> OperationQueue::operations() const {
    std::lock_guard lock(state_->mutex);
    QList<std::shared_ptr<Operation>> result;
    for (const auto& entry : state_->entries) result.append(entry.operation);
    return result;
}

qsizetype OperationQueue::operationCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
}

int OperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->maxConcurrent;
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
    {
        std::lock_guard lock(state_->mutex);
        // Any count <= 0 is stored as -1.
        state_->maxConcurrent = count > 0 ? count : DefaultMaxConcurrentOperationCount;
    }
    state_->requestSchedule();
}

bool OperationQueue::isSuspended() const {
    std::lock_guard lock(state_->mutex);
    return state_->suspended;
}

void OperationQueue::setSuspended(bool suspended) {
    {
        std::lock_guard lock(state_->mutex);
        state_->suspended = suspended;
    }
    if (!suspended) state_->requestSchedule();
}

QString OperationQueue::name() const {
    std::lock_guard lock(state_->mutex);
    return state_->name;
}

void OperationQueue::setName(const QString& name) {
    std::lock_guard lock(state_->mutex);
    state_->name = name;
}

void OperationQueue::cancelAllOperations() {
    // Cancels a snapshot; operations added afterwards are not cancelled. Each cancel announces
    // isReady, which requests a pass; start() then finishes the operation without running main().
    for (const auto& operation : operations()) operation->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock lock(state_->mutex);
    state_->emptied.wait(lock, [&] { return state_->entries.isEmpty(); });
}

QString OperationQueue::description() const {
    // The State's address, in hex, identifies the queue.
    return QStringLiteral("<OperationQueue: 0x%1>{name = '%2'}")
        .arg(quintptr(state_.get()), 0, 16)
        .arg(name());
}
