/*
 * Exercises an operation queue and its block operations from the outside: dependency order, width
 * limits, suspension, cancellation, lifetime after the queue object is gone, completion blocks,
 * observers, racing starts and refused additions. Each test wraps lambdas in BlockOperation
 * objects and either hands them to an OperationQueue or starts them directly. The lambdas record
 * into shared atomics or a mutex-guarded Recorder. The test then waits with QTest::qWaitFor or
 * waitUntilAllOperationsAreFinished before it checks what was recorded. The lambdas capture locals
 * by reference, so every test waits for its work before those locals go out of scope.
 */
#include "platform/OperationQueue.h"

#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Collects event names from whatever threads the operations run on; the mutex guards each push and
// each copy.
struct Recorder {
    std::mutex mutex;
    std::vector<QString> events;
    void add(const QString& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    // Returns a copy made under the lock, so a caller polling inside qWaitFor never reads the
    // vector while another thread grows it.
    std::vector<QString> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
};

}  // namespace

TEST(OperationQueueTest, DependenciesOrderTheWork) {
    Recorder recorder;
    OperationQueue queue;
    // The 20 ms sleep means that "second" and "third" would likely be recorded first if
    // dependencies were ignored, and the order check would then fail.
    auto first = BlockOperation::blockOperationWithBlock([&] {
        QThread::msleep(20);
        recorder.add(QStringLiteral("first"));
    });
    auto second =
        BlockOperation::blockOperationWithBlock([&] { recorder.add(QStringLiteral("second")); });
    auto third =
        BlockOperation::blockOperationWithBlock([&] { recorder.add(QStringLiteral("third")); });
    third->addDependency(second);
    second->addDependency(first);
    // third has an unfinished dependency, so it is expected not to be ready even before any queue
    // holds it.
    EXPECT_FALSE(third->isReady());
    queue.addOperations({third, second, first}, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.snapshot().size() == 3; }));
    EXPECT_EQ(recorder.snapshot(),
              (std::vector<QString>{QStringLiteral("first"), QStringLiteral("second"),
                                    QStringLiteral("third")}));
    // Polled rather than checked at once, since removal of a finished operation may trail its last
    // recorded event.
    EXPECT_TRUE(QTest::qWaitFor([&] { return queue.operationCount() == 0; }));
}

TEST(OperationQueueTest, OperationsOutliveTheQueueObjectAndAreReleasedAfterwards) {
    std::atomic<int> ran{0};
    std::weak_ptr<Operation> watched;
    {
        auto queue = std::make_unique<OperationQueue>();
        // Suspended so that none of the ten starts while being added; the queue object is then
        // destroyed right after it resumes, with work still pending.
        queue->setSuspended(true);
        for (int i = 0; i < 10; ++i) {
            auto op = BlockOperation::blockOperationWithBlock([&] { ran.fetch_add(1); });
            // A weak_ptr keeps nothing alive; the local op is dropped each iteration, so watched
            // expires only once the queue's side lets go of it too.
            if (i == 0) watched = op;
            queue->addOperation(op);
        }
        queue->setSuspended(false);
    }  // the owner lets go at once
    // ran and watched live outside the block, so the lambdas' references stay valid after the
    // queue object is destroyed.
    EXPECT_TRUE(QTest::qWaitFor([&] { return ran.load() == 10; }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return watched.expired(); }));
}

TEST(OperationQueueTest, WidthOneRunsOneAtATimeAndCancelledWorkIsSkipped) {
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(1);
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> ran{0};
    queue.setSuspended(true);
    QList<std::shared_ptr<Operation>> operations;
    for (int i = 0; i < 8; ++i) {
        operations.append(BlockOperation::blockOperationWithBlock([&] {
            // fetch_add returns the count before this block, so a non-zero value means another
            // block is mid-run and the width of one was exceeded.
            if (running.fetch_add(1) != 0) overlapped = true;
            // The 2 ms sleep widens the window in which an overlap would be caught.
            QThread::msleep(2);
            running.fetch_sub(1);
            ran.fetch_add(1);
        }));
    }
    queue.addOperations(operations, false);
    // Cancelled while the queue is still suspended, so it has not started; 8 operations minus this
    // one gives the expected 7 runs.
    operations[3]->cancel();
    queue.setSuspended(false);
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(ran.load(), 7);
    // A cancelled operation still reaches finished, which is what lets
    // waitUntilAllOperationsAreFinished return.
    EXPECT_TRUE(operations[3]->isFinished());
}

TEST(OperationQueueTest, BlocksKeepTheWidthTheOrderAndTheSuspension) {
    for (const int width : {1, 2}) {
        OperationQueue queue;
        queue.setMaxConcurrentOperationCount(width);
        std::atomic<int> running{0};
        std::atomic<int> widest{0};
        std::mutex mutex;
        QList<int> order;
        auto add = [&](int i) {
            queue.addOperationWithBlock([&, i] {
                // now counts this block; the loop raises widest to the largest now seen.
                // compare_exchange_weak reloads seen on failure, so the loop ends once now is no
                // larger or the swap succeeds. For example, with widest 1 and now 2 it swaps 1 for
                // 2.
                const int now = running.fetch_add(1) + 1;
                for (int seen = widest.load();
                     now > seen && !widest.compare_exchange_weak(seen, now);) {
                }
                {
                    std::lock_guard lock(mutex);
                    order.append(i);
                }
                QThread::msleep(1);
                running.fetch_sub(1);
            });
        };
        // The first 40 are added while the queue runs and are waited on, so all 40 are recorded
        // before the queue is suspended.
        for (int i = 0; i < 40; ++i) add(i);
        queue.waitUntilAllOperationsAreFinished();
        queue.setSuspended(true);
        // Added while suspended: nothing starts until the queue goes on.
        for (int i = 40; i < 50; ++i) add(i);
        // Gives any block that started wrongly 20 ms to append, so an order size still at 40 shows
        // the suspension held.
        QThread::msleep(20);
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(order.size(), 40) << width;
        }
        queue.setSuspended(false);
        queue.waitUntilAllOperationsAreFinished();
        EXPECT_LE(widest.load(), width);
        std::lock_guard lock(mutex);
        ASSERT_EQ(order.size(), 50);
        // Only a width of one gives strict insertion order; with two running at once, appends may
        // interleave.
        if (width == 1) {
            for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
        }
    }
}

TEST(OperationTest, CompletionBlockRunsOnceAfterFinishAndObserversSeeTheKeys) {
    auto op = BlockOperation::blockOperationWithBlock([] {});
    Recorder recorder;
    std::atomic<int> completions{0};
    std::atomic<bool> finishedAtCompletion{false};
    // Records every key the operation reports; the expected list pins the exact sequence
    // isExecuting, isFinished, isExecuting.
    op->addObserver([&](Operation&, const QString& key) { recorder.add(key); });
    op->setCompletionBlock([&] {
        // Reading isFinished inside the completion block shows that the block runs only after the
        // finished state is set.
        finishedAtCompletion = op->isFinished();
        completions.fetch_add(1);
    });
    op->start();
    op->start();  // a second start does nothing
    ASSERT_TRUE(QTest::qWaitFor([&] { return completions.load() == 1; }));
    // The extra 20 ms gives a duplicate completion time to show up before the count is checked
    // again.
    QTest::qWait(20);
    EXPECT_EQ(completions.load(), 1);
    EXPECT_TRUE(finishedAtCompletion);
    EXPECT_EQ(recorder.snapshot(),
              (std::vector<QString>{QStringLiteral("isExecuting"), QStringLiteral("isFinished"),
                                    QStringLiteral("isExecuting")}));
}

TEST(OperationTest, RacingStartsRunTheWorkOnce) {
    // Four threads start the same operation at the same moment, 300 times over.
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::vector<std::shared_ptr<BlockOperation>> operations;
    // Sized in the constructor because atomics cannot be moved; each round has its own counter.
    std::vector<std::atomic<int>> runs(kRounds);
    for (int i = 0; i < kRounds; ++i)
        operations.push_back(BlockOperation::blockOperationWithBlock([&runs, i] { ++runs[i]; }));
    std::barrier sync(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Every thread waits here for the other three, so all four call start on
                // operations[i] at nearly the same moment.
                sync.arrive_and_wait();
                operations[i]->start();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    int twice = 0;
    for (int i = 0; i < kRounds; ++i) {
        if (runs[i].load() != 1) ++twice;
        // After the join the operations are expected to be finished without further waiting.
        EXPECT_TRUE(operations[i]->isFinished());
    }
    EXPECT_EQ(twice, 0);
}

TEST(OperationQueueTest, RefusesFinishedAndDoublyQueuedOperations) {
    OperationQueue first;
    OperationQueue second;
    auto done = BlockOperation::blockOperationWithBlock([] {});
    // Started directly, so done is already finished; adding it to first is expected to leave the
    // count at 0.
    done->start();
    first.addOperation(done);
    EXPECT_EQ(first.operationCount(), 0);

    // Suspension keeps op waiting in first, so the counts of 1 and 0 show that second refused an
    // operation already queued elsewhere.
    first.setSuspended(true);
    auto op = BlockOperation::blockOperationWithBlock([] {});
    first.addOperation(op);
    second.addOperation(op);
    EXPECT_EQ(first.operationCount(), 1);
    EXPECT_EQ(second.operationCount(), 0);
    // Resumes and waits so that op runs before both queues are destroyed.
    first.setSuspended(false);
    first.waitUntilAllOperationsAreFinished();
}
