#pragma once

#include "platform/Operation.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

// A queue of operations in the manner of NSOperationQueue: each added operation is started
// on a worker thread once it is ready, with at most maxConcurrentOperationCount() running at
// a time, and is let go once it has finished.
//
// Ownership: the queue's state lives on while it holds unfinished operations, so dropping
// the OperationQueue object (for example with the manager that made it) neither cancels nor
// frees the operations in flight; they run to their end and are released then.
//
// Threads: every method may be called from any thread. start() is called on a worker thread.
class OperationQueue {
public:
    // The default width: no limit beyond the worker pool's.
    static constexpr int DefaultMaxConcurrentOperationCount = -1;

    OperationQueue();
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    // Adds an operation; adding one that is finished, executing or already in a queue is
    // refused with a warning (NSOperationQueue raises in those cases). Null is ignored.
    void addOperation(const std::shared_ptr<Operation>& operation);
    // Adds each; with `waitUntilFinished` blocks the calling thread until they have finished
    // (never do that on a thread the operations need).
    void addOperations(const QList<std::shared_ptr<Operation>>& operations, bool waitUntilFinished);
    void addOperationWithBlock(std::function<void()> block);

    // The operations not yet finished, in the order they were added.
    QList<std::shared_ptr<Operation>> operations() const;
    qsizetype operationCount() const;

    int maxConcurrentOperationCount() const;
    void setMaxConcurrentOperationCount(int count);  // <= 0: no limit

    bool isSuspended() const;
    // A suspended queue starts no further operation; running ones go on.
    void setSuspended(bool suspended);

    QString name() const;
    void setName(const QString& name);

    // Cancels every operation in the queue.
    void cancelAllOperations();
    // Blocks the calling thread until the queue is empty.
    void waitUntilAllOperationsAreFinished();

    // "<OperationQueue: 0x...>{name = '...'}"
    QString description() const;

private:
    struct State;
    // `knownReady`: the caller knows the operation is ready (it may then start at once).
    void addOperation(const std::shared_ptr<Operation>& operation, bool knownReady);

    std::shared_ptr<State> state_;
};
