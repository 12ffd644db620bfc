/*
 * Implements the Operation base and BlockOperation. Every state flag lives under one recursive
 * mutex, and each change goes out through didChangeValueForKey(); announce() then calls a copy of
 * the observer list taken under the lock but called without it. A dependency is watched through an
 * observer that holds the dependent only weakly. When that dependency announces isFinished, the
 * dependent re-announces isReady, so whoever schedules it asks again. announce() also hands the
 * completion block on, at most once, when isFinished is announced with the flag true.
 */
#include "platform/Operation.h"

#include "platform/DispatchQueue.h"

namespace {
// OperationQueue.cpp keeps its own equal copies of the isReady and isFinished texts and compares
// announced keys against them, so these strings must stay the same in both places.
const QString kIsReady = QStringLiteral("isReady");
const QString kIsExecuting = QStringLiteral("isExecuting");
const QString kIsFinished = QStringLiteral("isFinished");
const QString kIsCancelled = QStringLiteral("isCancelled");
}  // namespace

Operation::Operation() = default;

// The observers added in addDependency() stay in each dependency's list until removed here; every
// dependency is held strongly in dependencies_, so each one is still alive at this point.
Operation::~Operation() {
    for (const auto& dependency : dependencies_)
        dependency.operation->removeObserver(dependency.token);
}

void Operation::start() {
    {
        // Checked and taken in one step: of two racing calls only one runs the operation.
        std::lock_guard lock(mutex_);
        if (started_ || executing_ || finished_) return;
        started_ = true;
    }
    // A cancel before start skips main() and isExecuting entirely: only isFinished is announced,
    // which still lets the completion block run and lets a queue drop the operation.
    if (isCancelled()) {
        willChangeValueForKey(kIsFinished);
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        didChangeValueForKey(kIsFinished);
        return;
    }
    willChangeValueForKey(kIsExecuting);
    {
        std::lock_guard lock(mutex_);
        executing_ = true;
    }
    didChangeValueForKey(kIsExecuting);
    // main() runs with no lock of this operation held, so it may call back into the operation.
    main();
    // Both flags change in one locked step, so a reader sees executing or finished, never neither;
    // isFinished is announced first, so finish observers and the completion block react before the
    // isExecuting announcement.
    willChangeValueForKey(kIsExecuting);
    willChangeValueForKey(kIsFinished);
    {
        std::lock_guard lock(mutex_);
        executing_ = false;
        finished_ = true;
    }
    didChangeValueForKey(kIsFinished);
    didChangeValueForKey(kIsExecuting);
}

void Operation::cancel() {
    {
        std::lock_guard lock(mutex_);
        // A second cancel() announces nothing.
        if (cancelled_) return;
    }
    willChangeValueForKey(kIsCancelled);
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    didChangeValueForKey(kIsCancelled);
    // A cancelled operation no longer waits for its dependencies.
    willChangeValueForKey(kIsReady);
    didChangeValueForKey(kIsReady);
}

bool Operation::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool Operation::isReady() const {
    // Dependencies are copied under this lock and asked after it is let go, so this lock is never
    // held while another operation's lock is taken. Example: dependencies A (finished) and B (not)
    // give false at B; no dependencies give true.
    QList<std::shared_ptr<Operation>> pending;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return true;
        for (const auto& dependency : dependencies_) pending.append(dependency.operation);
    }
    for (const auto& operation : pending)
        if (!operation->isFinished()) return false;
    return true;
}

bool Operation::isExecuting() const {
    std::lock_guard lock(mutex_);
    return executing_;
}

bool Operation::isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void Operation::addDependency(const std::shared_ptr<Operation>& operation) {
    // Duplicates are found by pointer identity of the shared_ptr.
    if (!operation || operation.get() == this) return;
    {
        std::lock_guard lock(mutex_);
        for (const auto& dependency : dependencies_)
            if (dependency.operation == operation) return;
    }
    // weak_from_this() needs this operation to be owned by a std::shared_ptr. The observer holds
    // it weakly, so a dependency never keeps its dependent alive, and a call after the dependent
    // is gone does nothing.
    std::weak_ptr<Operation> weakSelf = weak_from_this();
    const qint64 token =
        operation->addObserver([weakSelf](Operation& dependency, const QString& key) {
            if (auto self = weakSelf.lock()) self->dependencyChanged(dependency, key);
        });
    // A new unfinished dependency can turn a ready operation not ready, hence the announcement.
    willChangeValueForKey(kIsReady);
    {
        std::lock_guard lock(mutex_);
        dependencies_.append({operation, token});
    }
    didChangeValueForKey(kIsReady);
}

void Operation::removeDependency(const std::shared_ptr<Operation>& operation) {
    std::optional<qint64> token;
    // The announcement brackets the change even when `operation` was not a dependency.
    willChangeValueForKey(kIsReady);
    {
        std::lock_guard lock(mutex_);
        for (qsizetype i = 0; i < dependencies_.size(); ++i) {
            if (dependencies_[i].operation == operation) {
                token = dependencies_[i].token;
                dependencies_.removeAt(i);
                break;
            }
        }
    }
    // Removed outside this operation's lock, since removeObserver() takes the dependency's lock.
    if (token) operation->removeObserver(*token);
    didChangeValueForKey(kIsReady);
}

QList<std::shared_ptr<Operation>> Operation::dependencies() const {
    std::lock_guard lock(mutex_);
    QList<std::shared_ptr<Operation>> result;
    for (const auto& dependency : dependencies_) result.append(dependency.operation);
    return result;
}

void Operation::dependencyChanged(Operation&, const QString& key) {
    // Only a dependency's finish can change readiness; every other key is ignored.
    if (key != kIsFinished) return;
    willChangeValueForKey(kIsReady);
    didChangeValueForKey(kIsReady);
}

void Operation::setCompletionBlock(std::function<void()> block) {
    std::lock_guard lock(mutex_);
    completionBlock_ = std::move(block);
}

std::function<void()> Operation::completionBlock() const {
    std::lock_guard lock(mutex_);
    return completionBlock_;
}

QString Operation::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

void Operation::setName(const QString& name) {
    std::lock_guard lock(mutex_);
    name_ = name;
}

qint64 Operation::addObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    // Tokens start at 1 and grow per operation, so they are unique within one operation only.
    const qint64 token = nextToken_++;
    // Each observer sits in a shared_ptr so announce() can copy the list and still call an
    // observer removed meanwhile.
    observers_.append({token, std::make_shared<Observer>(std::move(observer))});
    return token;
}

void Operation::removeObserver(qint64 token) {
    std::lock_guard lock(mutex_);
    for (qsizetype i = 0; i < observers_.size(); ++i) {
        if (observers_[i].first == token) {
            observers_.removeAt(i);
            return;
        }
    }
}

// Nothing is recorded before a change; all the work happens in didChangeValueForKey().
void Operation::willChangeValueForKey(const QString&) {}

void Operation::didChangeValueForKey(const QString& key) {
    // While the calling thread holds the subclass's announcement lock, the call is deferred until
    // it lets go, so observers never run under that lock; the deferred call captures `this`.
    if (announcementMutex_ && announcementMutex_->isHeldByCurrentThread()) {
        announcementMutex_->defer([this, key] { announce(key); });
        return;
    }
    announce(key);
}

void Operation::announce(const QString& key) {
    QList<std::shared_ptr<Observer>> observers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, observer] : observers_) observers.append(observer);
    }
    for (const auto& observer : observers) (*observer)(*this, key);

    // completionRan_ makes the block run at most once even if isFinished is announced again. The
    // block is read at this moment, so one set after the finish announcement never runs.
    if (key != kIsFinished || !isFinished()) return;
    std::function<void()> block;
    {
        std::lock_guard lock(mutex_);
        if (completionRan_) return;
        completionRan_ = true;
        block = completionBlock_;
    }
    if (block) scheduleCompletionBlock(std::move(block));
}

void Operation::scheduleCompletionBlock(std::function<void()> block) {
    DispatchQueue::globalQueue()->async(std::move(block));
}

std::shared_ptr<BlockOperation> BlockOperation::blockOperationWithBlock(
    std::function<void()> block) {
    auto operation = std::make_shared<BlockOperation>();
    operation->addExecutionBlock(std::move(block));
    return operation;
}

void BlockOperation::addExecutionBlock(std::function<void()> block) {
    // Empty blocks are dropped, so main() can call each stored block without a check.
    if (!block) return;
    std::lock_guard lock(blocksMutex_);
    blocks_.append(std::move(block));
}

void BlockOperation::main() {
    // The list is copied under blocksMutex_ and run without it, so a block may add blocks; those
    // do not run in this pass.
    QList<std::function<void()>> blocks;
    {
        std::lock_guard lock(blocksMutex_);
        blocks = blocks_;
    }
    for (const auto& block : blocks) block();
}
