#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

TEST(NotificationCenterTest, FiltersByNameAndObject) {
    NotificationCenter center;
    auto sender = std::make_shared<int>(1);
    auto other = std::make_shared<int>(2);
    int any = 0, named = 0, fromSender = 0;
    QVariantMap seenInfo;
    center.addObserver({}, nullptr, [&](const Notification&) { ++any; });
    center.addObserver(QStringLiteral("a"), nullptr, [&](const Notification& n) {
        ++named;
        seenInfo = n.userInfo;
    });
    center.addObserver(QStringLiteral("a"), sender.get(), [&](const Notification& n) {
        ++fromSender;
        EXPECT_EQ(n.object.get(), sender.get());
    });

    center.post(QStringLiteral("a"), sender, {{QStringLiteral("k"), 1}});
    center.post(QStringLiteral("a"), other);
    center.post(QStringLiteral("b"));
    EXPECT_EQ(any, 3);
    EXPECT_EQ(named, 2);
    EXPECT_EQ(fromSender, 1);
    EXPECT_EQ(seenInfo.value(QStringLiteral("k")), QVariant());  // last was without info
}

TEST(NotificationCenterTest, RemovedObserversAreNotCalledAndMayRemoveThemselves) {
    NotificationCenter center;
    int calls = 0;
    NotificationCenter::Token self = 0;
    self = center.addObserver(QStringLiteral("n"), nullptr, [&](const Notification&) {
        ++calls;
        center.removeObserver(self);
    });
    int kept = 0;
    const auto keptToken =
        center.addObserver(QStringLiteral("n"), nullptr, [&](const Notification&) { ++kept; });
    center.post(QStringLiteral("n"));
    center.post(QStringLiteral("n"));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(kept, 2);
    center.removeObserver(keptToken);
    center.removeObserver(keptToken);  // twice is harmless
    center.post(QStringLiteral("n"));
    EXPECT_EQ(kept, 2);
}

TEST(NotificationCenterTest, QueuedObserversRunOnTheirQueueAndPostingIsThreadSafe) {
    NotificationCenter& center = NotificationCenter::defaultCenter();
    std::atomic<int> onMain{0};
    std::atomic<int> total{0};
    const auto token = center.addObserver(
        QStringLiteral("threads"), nullptr, DispatchQueue::mainQueue(), [&](const Notification&) {
            if (QThread::currentThread() == QCoreApplication::instance()->thread()) ++onMain;
            ++total;
        });
    auto queue =
        DispatchQueue::create(QStringLiteral("posters"), DispatchQueue::Attribute::Concurrent);
    for (int i = 0; i < 50; ++i) queue->async([&] { center.post(QStringLiteral("threads")); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return total.load() == 50; }));
    EXPECT_EQ(onMain.load(), 50);
    center.removeObserver(token);
}

// postOnMainQueue() delivers later from the main queue, object and user information kept,
// and decides at the call whether anyone listens: an observer added afterwards gets nothing.
TEST(NotificationCenterTest, PostOnMainQueueReachesObserversOnTheMainThreadOnly) {
    NotificationCenter center;
    const auto name = QStringLiteral("main");
    auto object = std::make_shared<int>(7);
    center.postOnMainQueue(name, object);  // nobody listens yet
    std::atomic<int> calls{0};
    std::atomic<bool> onMain{false};
    std::shared_ptr<void> seenObject;
    QVariantMap seenInfo;
    const auto token = center.addObserver(name, nullptr, [&](const Notification& n) {
        onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
        seenObject = n.object;
        seenInfo = n.userInfo;
        ++calls;
    });
    std::thread poster([&] {
        center.postOnMainQueue(name, object, {{QStringLiteral("k"), QStringLiteral("v")}});
    });
    poster.join();
    EXPECT_EQ(calls.load(), 0);  // not delivered on the posting thread
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.load() == 1; }));
    // The main queue runs in order: once this marker ran, any earlier post ran too.
    std::atomic<bool> drained{false};
    DispatchQueue::mainQueue()->async([&] { drained = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return drained.load(); }));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(onMain.load());
    EXPECT_EQ(seenObject, object);
    EXPECT_EQ(seenInfo, QVariantMap({{QStringLiteral("k"), QStringLiteral("v")}}));
    center.removeObserver(token);
}

TEST(NotificationCenterTest, ObserversRemovingEachOtherOnTwoThreadsGoOn) {
    // Each observer, running on its own thread, waits until the other one runs too and then
    // removes it. Blocks must run without any lock of the center or of an observer held, or
    // the two removals wait on each other for ever.
    NotificationCenter center;
    std::latch bothRunning(2);
    NotificationCenter::Token first = 0, second = 0;
    std::atomic<int> firstCalls{0}, secondCalls{0};
    first = center.addObserver(QStringLiteral("first"), nullptr, [&](const Notification&) {
        ++firstCalls;
        bothRunning.arrive_and_wait();
        center.removeObserver(second);
    });
    second = center.addObserver(QStringLiteral("second"), nullptr, [&](const Notification&) {
        ++secondCalls;
        bothRunning.arrive_and_wait();
        center.removeObserver(first);
    });
    std::thread a([&] { center.post(QStringLiteral("first")); });
    std::thread b([&] { center.post(QStringLiteral("second")); });
    a.join();
    b.join();
    // Both are gone afterwards.
    center.post(QStringLiteral("first"));
    center.post(QStringLiteral("second"));
    EXPECT_EQ(firstCalls.load(), 1);
    EXPECT_EQ(secondCalls.load(), 1);
    EXPECT_FALSE(center.hasObservers(QStringLiteral("first")));
}
