/*
 * Tests InOrderRunner, which issues tickets with take() and runs a delivered block only after
 * every earlier ticket has been delivered. It also tests WorkerPool, which runs work off the GUI
 * thread and returns the result to it. Deliveries may arrive in any order, may be empty, or may
 * come side by side from pool threads, and blocks must still run in ticket order.
 */
#include "platform/InOrderRunner.h"
#include "platform/WorkerPool.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <random>
#include <vector>

namespace {

TEST(InOrderRunnerTest, BlocksRunInTicketOrderWhateverTheDeliveryOrder) {
    struct Case {
        const char* name;
        std::vector<int> deliveryOrder;  // ticket indices in the order they are delivered
        std::vector<int> empty;          // tickets delivered without a block
    };
    const Case cases[] = {
        {"in order", {0, 1, 2, 3}, {}},
        {"reversed", {3, 2, 1, 0}, {}},
        {"first last", {1, 2, 3, 0}, {}},
        {"an empty ticket in the middle", {2, 0, 3, 1}, {1}},
        {"only empty tickets but one", {0, 1, 3, 2}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        InOrderRunner runner;
        std::vector<quint64> tickets;
        // All tickets are taken before any delivery, so ticket index i is the i-th one issued,
        // whatever the delivery order.
        for (size_t i = 0; i < c.deliveryOrder.size(); ++i) tickets.push_back(runner.take());
        std::vector<int> ran;
        for (int index : c.deliveryOrder) {
            const bool empty = std::count(c.empty.begin(), c.empty.end(), index) > 0;
            runner.deliver(
                tickets[index],
                empty ? std::function<void()>() : [&ran, index] { ran.push_back(index); });
        }
        std::vector<int> expected;
        for (int i = 0; i < int(c.deliveryOrder.size()); ++i)
            if (std::count(c.empty.begin(), c.empty.end(), i) == 0) expected.push_back(i);
        EXPECT_EQ(ran, expected) << c.name;
    }
}

TEST(InOrderRunnerTest, WorkersDeliveringSideBySideRunBlocksOneAtATimeInOrder) {
    InOrderRunner runner;
    constexpr int kCount = 64;
    std::vector<quint64> tickets;
    for (int i = 0; i < kCount; ++i) tickets.push_back(runner.take());
    std::vector<int> indices(kCount);
    std::iota(indices.begin(), indices.end(), 0);
    // The fixed seed 7 gives the same shuffled delivery order on every run.
    std::shuffle(indices.begin(), indices.end(), std::mt19937(7));

    std::mutex mutex;
    std::vector<int> ran;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    for (int index : indices) {
        ASSERT_TRUE(WorkerPool::run([&, index] {
            runner.deliver(tickets[index], [&, index] {
                // A nonzero prior count means two blocks ran at the same time on different pool
                // threads.
                if (inside.fetch_add(1) != 0) overlapped = true;
                {
                    std::lock_guard lock(mutex);
                    ran.push_back(index);
                }
                inside.fetch_sub(1);
            });
        }));
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            std::lock_guard lock(mutex);
            return ran.size() == size_t(kCount);
        },
        60000));
    EXPECT_FALSE(overlapped);
    std::vector<int> expected(kCount);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(ran, expected);
}

TEST(WorkerPoolTest, WorkRunsOffTheGuiThreadAndItsResultComesBackOnIt) {
    QThread* workThread = nullptr;
    QThread* resultThread = nullptr;
    int result = 0;
    // The first lambda runs on a pool thread and returns 42. The second receives that value on the
    // application thread, which qWaitFor keeps pumping.
    ASSERT_TRUE(WorkerPool::run<int>(
        [&] {
            workThread = QThread::currentThread();
            return 42;
        },
        [&](int value) {
            resultThread = QThread::currentThread();
            result = value;
        }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return result == 42; }, 60000));
    EXPECT_NE(workThread, QCoreApplication::instance()->thread());
    EXPECT_EQ(resultThread, QCoreApplication::instance()->thread());
}

}  // namespace
