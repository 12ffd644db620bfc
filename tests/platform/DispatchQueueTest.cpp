/*
 * Tests the dispatch queue and dispatch group. Serial queues must run blocks one at a time in the
 * order they were submitted, and concurrent queues must let blocks overlap. Main-queue blocks must
 * run on the application thread, even from inside a nested event loop. A group counts its members
 * through enter/leave, fires notify blocks when the count reaches zero, and releases wait() at
 * that point. Every wait uses QTest::qWaitFor, which keeps the event loop turning so main-queue
 * blocks can run on the test thread.
 */
#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

TEST(DispatchQueueTest, SerialQueueRunsBlocksOneAtATimeInOrder) {
    auto queue = DispatchQueue::create(QStringLiteral("serial"));
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
        queue->async([&, i] {
            // fetch_add returns the count from before this block entered, so any nonzero value
            // means another block of this queue was still running.
            if (running.fetch_add(1) != 0) overlapped = true;
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            running.fetch_sub(1);
        });
    }
    // This drops the test's only handle while up to 200 blocks are pending. The wait below
    // succeeds only if the queue stays alive until every block has run.
    queue.reset();  // queued work keeps the queue alive
    ASSERT_TRUE(QTest::qWaitFor([&] {
        std::lock_guard lock(mutex);
        return order.size() == 200;
    }));
    EXPECT_FALSE(overlapped);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(DispatchQueueTest, ConcurrentQueueRunsBlocksSideBySide) {
    auto queue =
        DispatchQueue::create(QStringLiteral("concurrent"), DispatchQueue::Attribute::Concurrent);
    // Two blocks that each wait for the other can only both finish when they overlap.
    std::atomic<int> arrived{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 2; ++i) {
        queue->async([&] {
            arrived.fetch_add(1);
            while (arrived.load() < 2) QThread::yieldCurrentThread();
            done.fetch_add(1);
        });
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load() == 2; }));
}

TEST(DispatchQueueTest, MainQueueRunsOnTheApplicationThreadInOrder) {
    std::vector<int> order;
    std::vector<QThread*> threads;
    auto worker = DispatchQueue::create(QStringLiteral("poster"));
    // The blocks are posted from a worker thread, so the test checks that they cross to the
    // application thread and keep their posting order, 0, 1, 2.
    worker->async([&] {
        for (int i = 0; i < 3; ++i)
            DispatchQueue::mainQueue()->async([&, i] {
                order.push_back(i);
                threads.push_back(QThread::currentThread());
            });
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    for (QThread* thread : threads) EXPECT_EQ(thread, QCoreApplication::instance()->thread());
    // The test body itself runs on the application thread.
    EXPECT_TRUE(DispatchQueue::isMainThread());
}

TEST(DispatchGroupTest, NotifyRunsOnceTheLastMemberLeaves) {
    auto group = DispatchGroup::create();
    auto queue =
        DispatchQueue::create(QStringLiteral("work"), DispatchQueue::Attribute::Concurrent);
    std::atomic<int> finished{0};
    std::atomic<int> seenAtNotify{-1};
    std::atomic<int> notified{0};
    for (int i = 0; i < 5; ++i)
        group->async(queue, [&] {
            QThread::msleep(5);
            finished.fetch_add(1);
        });
    // This is registered after all five async calls joined the group, so it can only fire once
    // finished has reached 5.
    group->notify(DispatchQueue::mainQueue(), [&] {
        seenAtNotify = finished.load();
        notified.fetch_add(1);
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return notified.load() == 1; }));
    EXPECT_EQ(seenAtNotify.load(), 5);

    // An empty group notifies at once; an unmatched leave() is ignored.
    group->leave();
    group->notify(queue, [&] { notified.fetch_add(1); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return notified.load() == 2; }));
    // wait(0) checks that the group is empty without blocking.
    EXPECT_TRUE(group->wait(0));
}

TEST(DispatchGroupTest, WaitBlocksUntilEmptyOrTimeout) {
    auto group = DispatchGroup::create();
    group->enter();
    // One member has entered and none has left, so a 20 ms wait times out and returns false.
    EXPECT_FALSE(group->wait(20));
    auto queue = DispatchQueue::create(QStringLiteral("leaver"));
    // The leave comes from another thread about 10 ms later, and wait(-1) blocks with no timeout
    // until then.
    queue->async([group] {
        QThread::msleep(10);
        group->leave();
    });
    EXPECT_TRUE(group->wait(-1));
}

TEST(DispatchQueueTest, MainQueueBlockRunsWhileAnEarlierBlockSpinsANestedLoop) {
    // A block that opens a modal dialog runs a nested event loop; blocks queued before and
    // while it is open must run inside that loop, in order, not after it closes.
    auto main = DispatchQueue::mainQueue();
    std::vector<QString> order;
    bool nestedOpen = false;
    main->async([&] {
        order.push_back(QStringLiteral("modal opens"));
        nestedOpen = true;
        main->async([&] {
            order.push_back(nestedOpen ? QStringLiteral("queued in the loop, ran in it")
                                       : QStringLiteral("queued in the loop, ran after it"));
        });
        QEventLoop loop;
        // The quit block is queued after the inner block, so the loop quits only after the inner
        // block has had its turn.
        main->async([&] { loop.quit(); });
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);  // a stalled queue fails, not hangs
        loop.exec();
        nestedOpen = false;
        order.push_back(QStringLiteral("modal closed"));
    });
    main->async([&] {
        order.push_back(nestedOpen ? QStringLiteral("queued before, ran in the loop")
                                   : QStringLiteral("queued before, ran after it"));
    });
    // The 60 s limit matches the single-shot timer, so a stalled queue shows up as a failure here
    // too.
    ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == 4; }, 60000));
    EXPECT_EQ(order, (std::vector<QString>{
                         QStringLiteral("modal opens"),
                         QStringLiteral("queued before, ran in the loop"),
                         QStringLiteral("queued in the loop, ran in it"),
                         QStringLiteral("modal closed"),
                     }));
}
