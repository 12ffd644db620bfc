#pragma once

#include "platform/DeferredCallMutex.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

// A unit of work in the manner of NSOperation: it can be started once, cancelled, made to
// wait for other operations, and observed. A subclass that runs asynchronously overrides
// start(), isExecuting(), isFinished() and isConcurrent(), and announces each change of those
// through willChangeValueForKey()/didChangeValueForKey() with the keys "isReady",
// "isExecuting", "isFinished" (and any of its own, such as "isPaused"). A plain subclass
// overrides main() only; the base start() then runs it on the calling thread.
//
// The completion block runs once, on a worker thread, after "isFinished" has been announced
// with isFinished() true.
//
// Threads: every method may be called from any thread. Observers and the completion block
// are called on the thread that announces the change, never while the operation holds one
// of its locks (a subclass that announces from inside its own locked sections names its lock
// with setAnnouncementMutex(), and the announcements wait until that lock is let go), so an
// observer may call back into the operation and wait on other threads that do.
//
// Ownership: operations live in std::shared_ptr. An operation holds its dependencies
// strongly, its dependents not at all.
class Operation : public std::enable_shared_from_this<Operation> {
public:
    // Called after each announced change with the operation and the key.
    using Observer = std::function<void(Operation& operation, const QString& key)>;

    Operation();
    virtual ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Runs the operation. The base version announces Executing, runs main() on the calling
    // thread and announces Finished; a cancelled operation is finished at once without main().
    // A second start(), also one racing the first on another thread, does nothing.
    virtual void start();
    // The work of a plain operation; empty in the base.
    virtual void main() {}

    // Sets the cancelled flag (announced as "isCancelled"). The base does nothing else; the
    // work itself has to look at isCancelled(). A cancelled operation counts as ready.
    virtual void cancel();
    bool isCancelled() const;

    // True when every dependency has finished (or the operation is cancelled).
    virtual bool isReady() const;
    virtual bool isExecuting() const;
    virtual bool isFinished() const;
    // True for an operation that runs asynchronously (start() returns before it finishes).
    virtual bool isConcurrent() const { return false; }

    // Makes this operation wait for `operation` to finish. Adding itself or a null pointer
    // is ignored.
    void addDependency(const std::shared_ptr<Operation>& operation);
    void removeDependency(const std::shared_ptr<Operation>& operation);
    QList<std::shared_ptr<Operation>> dependencies() const;

    // The block to run once the operation has finished; empty to clear.
    virtual void setCompletionBlock(std::function<void()> block);
    std::function<void()> completionBlock() const;

    QString name() const;
    void setName(const QString& name);

    // Registers an observer of every announced key; returns a token for removeObserver().
    qint64 addObserver(Observer observer);
    // After it returns, the observer is no longer called (unless a call is already running on
    // another thread).
    void removeObserver(qint64 token);

    // Announce a change of the value under `key`. Subclasses call them around each change of
    // their state; didChangeValueForKey() calls the observers.
    void willChangeValueForKey(const QString& key);
    void didChangeValueForKey(const QString& key);

protected:
    // Names the lock a subclass holds while it changes its state: announcements made while the
    // calling thread holds it reach the observers after that thread lets go of it. Call once,
    // before the operation is shared; `mutex` lives as long as the operation.
    void setAnnouncementMutex(DeferredCallMutex& mutex) { announcementMutex_ = &mutex; }

    // Runs the completion block once the operation has finished; the base submits it to the
    // global queue. A subclass whose completion block only dispatches elsewhere may run it
    // at once on the finishing thread.
    virtual void scheduleCompletionBlock(std::function<void()> block);

private:
    void dependencyChanged(Operation& dependency, const QString& key);
    void announce(const QString& key);

    DeferredCallMutex* announcementMutex_ = nullptr;
    mutable std::recursive_mutex mutex_;
    bool cancelled_ = false;
    bool started_ = false;
    bool executing_ = false;
    bool finished_ = false;
    bool completionRan_ = false;
    QString name_;
    std::function<void()> completionBlock_;
    struct Dependency {
        std::shared_ptr<Operation> operation;
        qint64 token;
    };
    QList<Dependency> dependencies_;
    QList<std::pair<qint64, std::shared_ptr<Observer>>> observers_;
    qint64 nextToken_ = 1;
};

// An operation that runs a list of blocks (one after the other on the calling thread of
// start()).
class BlockOperation : public Operation {
public:
    static std::shared_ptr<BlockOperation> blockOperationWithBlock(std::function<void()> block);
    void addExecutionBlock(std::function<void()> block);
    void main() override;

private:
    std::mutex blocksMutex_;
    QList<std::function<void()>> blocks_;
};
