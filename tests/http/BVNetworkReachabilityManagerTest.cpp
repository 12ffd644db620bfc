/*
 * Drives BVNetworkReachabilityManager through a scripted FakeSource whose overrides only record
 * into a shared FakeLog, so each test hands the manager platform change events and first readings
 * by hand at chosen moments. The fixture observes the default NotificationCenter for the
 * reachability notification and keeps each posted status. drainMainQueue lets queued main-thread
 * deliveries run before checks. The tests cover the flag-to-status rule, start, stop and restart
 * with stale reports, block delivery, that monitoring keeps no strong reference to the manager,
 * and a real netlink source on loopback.
 */
#include "http/BVNetworkReachabilityManager.h"

#include "platform/NotificationCenter.h"
#include "platform/ReachabilityNetlinkSource.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Flag = ReachabilityFlagSource::Flag;
using State = BVReachabilityState;

// What a scripted source saw; outlives the source so that tests can play a late platform.
struct FakeLog {
    // The change callback the manager handed to its source; it stays here after the source is
    // destroyed, so a test can call it as a late platform would.
    ReachabilityFlagSource::ChangeCallback callback;
    // Callbacks of readings asked for through readFlags, oldest first; none completes until
    // completeRead is called.
    std::vector<ReachabilityFlagSource::ReadCallback> pendingReads;
    // Set by schedule and cleared by unschedule; change() delivers only while it is set.
    bool scheduled = false;
    int schedules = 0;
    int unschedules = 0;

    // A change event from the platform, delivered only while scheduled (as the real one is).
    void change(quint32 flags) {
        if (scheduled && callback) callback(flags);
    }
    // Completes the oldest pending reading.
    void completeRead(std::optional<quint32> flags) {
        // A fatal assertion in this void helper only leaves the helper, so the calling test goes
        // on after recording the failure.
        ASSERT_FALSE(pendingReads.empty());
        // The callback is copied and removed before it runs, so a reading it starts in turn is
        // appended without disturbing the one being run, and the next call completes the next
        // oldest.
        auto done = pendingReads.front();
        pendingReads.erase(pendingReads.begin());
        done(flags);
    }
};

class FakeSource : public ReachabilityFlagSource {
public:
    // Shared ownership of the log lets a test keep inspecting and replaying it after the manager
    // and this source are gone.
    explicit FakeSource(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {}
    void setCallback(ChangeCallback callback) override { log_->callback = std::move(callback); }
    void schedule() override {
        log_->scheduled = true;
        ++log_->schedules;
    }
    void unschedule() override {
        log_->scheduled = false;
        ++log_->unschedules;
    }
    void readFlags(ReadCallback done) override { log_->pendingReads.push_back(std::move(done)); }

private:
    std::shared_ptr<FakeLog> log_;
};

class ReachabilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler requires each notification on the application's thread, with a null object
        // and exactly one userInfo entry, and stores that entry so tests can compare it with the
        // status as an int.
        token_ = NotificationCenter::defaultCenter().addObserver(
            BVNetworkingReachabilityDidChangeNotification, nullptr, [this](const Notification& n) {
                EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
                EXPECT_EQ(n.object, nullptr);
                EXPECT_EQ(n.userInfo.size(), 1);
                posted_.push_back(n.userInfo.value(BVNetworkingReachabilityNotificationStatusItem));
            });
    }
    // The handler captures this fixture, so it is removed before the fixture is destroyed and
    // notifications from later tests cannot reach it.
    void TearDown() override { NotificationCenter::defaultCenter().removeObserver(token_); }

    // Each manager gets a new FakeSource writing into the current log_, so a test that replaces
    // log_ first gets a clean record for the next manager.
    std::shared_ptr<BVNetworkReachabilityManager> makeManager(
        BVReachabilityAssociation association = BVReachabilityAssociation::ForAddress) {
        return BVNetworkReachabilityManager::initWithReachability(
            std::make_unique<FakeSource>(log_), association);
    }
    // Lets the main queue run what was posted to it so far.
    static void drainMainQueue() {
        // The flag is set by a call queued on the application object behind whatever was already
        // queued, so once qWaitFor sees it, earlier queued deliveries have run; the 60-second
        // limit fails the helper instead of hanging.
        bool reached = false;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&] { reached = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(QTest::qWaitFor([&] { return reached; }, 60000));
    }

    std::shared_ptr<FakeLog> log_ = std::make_shared<FakeLog>();
    std::vector<QVariant> posted_;
    NotificationCenter::Token token_ = 0;
};

// The table encodes the expected rule: Reachable is required, and ConnectionRequired is tolerated
// only with ConnectionOnDemand or ConnectionOnTraffic and without InterventionRequired, while
// InterventionRequired alone changes nothing; no case yields WWAN.
TEST_F(ReachabilityTest, FlagsToStatus) {
    struct Case {
        quint32 flags;
        State status;
        const char* text;
    } cases[] = {
        {0, State::NotReachable, "Not Reachable"},
        {Flag::Reachable, State::ReachableViaWiFi, "Reachable via WiFi"},
        {Flag::Reachable | Flag::InterventionRequired, State::ReachableViaWiFi,
         "Reachable via WiFi"},
        {Flag::Reachable | Flag::ConnectionRequired, State::NotReachable, "Not Reachable"},
        {Flag::Reachable | Flag::ConnectionRequired | Flag::ConnectionOnDemand,
         State::ReachableViaWiFi, "Reachable via WiFi"},
        {Flag::Reachable | Flag::ConnectionRequired | Flag::ConnectionOnTraffic,
         State::ReachableViaWiFi, "Reachable via WiFi"},
        {Flag::Reachable | Flag::ConnectionRequired | Flag::ConnectionOnDemand |
             Flag::InterventionRequired,
         State::NotReachable, "Not Reachable"},
        {Flag::ConnectionRequired, State::NotReachable, "Not Reachable"},
        {Flag::ConnectionRequired | Flag::ConnectionOnTraffic, State::NotReachable,
         "Not Reachable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // First report (read away from the main thread) and change event take the same rule.
        for (bool viaChange : {false, true}) {
            // A fresh log and an empty posted_ for every run, so pending readings and counts from
            // the previous case do not leak in.
            log_ = std::make_shared<FakeLog>();
            posted_.clear();
            const auto manager = makeManager();
            std::vector<State> blockCalls;
            manager->setReachabilityStatusChangeBlock([&](State s) { blockCalls.push_back(s); });
            QSignalSpy changed(manager.get(),
                               &BVNetworkReachabilityManager::networkReachabilityStatusChanged);
            manager->startMonitoring();
            // A change event is delivered through the main queue and is drained first, while a
            // completed reading is checked at once, so its status, block call, signal and
            // notification all exist when completeRead returns.
            if (viaChange) {
                log_->change(c.flags);
                drainMainQueue();
            } else {
                log_->completeRead(c.flags);
            }
            EXPECT_EQ(manager->networkReachabilityStatus(), c.status);
            EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), c.text);
            EXPECT_EQ(manager->isReachable(), c.status == State::ReachableViaWiFi);
            EXPECT_EQ(manager->property("reachableViaWiFi").toBool(),
                      c.status == State::ReachableViaWiFi);
            EXPECT_FALSE(manager->isReachableViaWWAN());
            // Exactly one report reaches each listener: the block, the signal and the
            // notification, whose value is the status as an int.
            EXPECT_EQ(blockCalls, std::vector<State>{c.status});
            EXPECT_EQ(changed.count(), 1);
            ASSERT_EQ(posted_.size(), 1u);
            EXPECT_EQ(posted_[0], QVariant(static_cast<int>(c.status)));
        }
    }
}

TEST_F(ReachabilityTest, NewManagerAndStatusTexts) {
    const auto manager = makeManager();
    EXPECT_EQ(manager->networkReachabilityStatus(), State::Unknown);
    EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), "Unknown");
    EXPECT_FALSE(manager->isReachable());
    // Construction neither schedules the source nor asks for a reading; that waits for
    // startMonitoring.
    EXPECT_EQ(log_->schedules, 0);
    EXPECT_TRUE(log_->pendingReads.empty());

    EXPECT_EQ(BVNetworkReachabilityManager::localizedStringForStatus(State::ReachableViaWWAN),
              "Reachable via WWAN");
    // Values with no named state give the same text as Unknown.
    for (qint64 value : {-1, 3, 7, -2}) {
        EXPECT_EQ(BVNetworkReachabilityManager::localizedStringForStatus(State(value)), "Unknown");
    }

    const auto shared = BVNetworkReachabilityManager::sharedManager();
    EXPECT_EQ(shared, BVNetworkReachabilityManager::sharedManager());
    EXPECT_EQ(shared->networkReachabilityAssociation(), BVReachabilityAssociation::ForAddress);
    EXPECT_EQ(shared->networkReachabilityStatus(), State::Unknown);

    // Without a source, starting does nothing.
    const auto empty = BVNetworkReachabilityManager::managerForDomain(QString());
    empty->startMonitoring();
    drainMainQueue();
    EXPECT_EQ(empty->networkReachabilityStatus(), State::Unknown);
    EXPECT_TRUE(posted_.empty());
}

TEST_F(ReachabilityTest, AddressReportsOnStartEvenWithoutChangeDomainWaitsForTheSource) {
    const auto address = makeManager();
    address->startMonitoring();
    // Each start asks for its own first reading, hence two pending; the first completion belongs
    // to a replaced run and is dropped, so only one notification, 2, is posted.
    address->startMonitoring();  // a restart reports again
    ASSERT_EQ(log_->pendingReads.size(), 2u);
    log_->completeRead(Flag::Reachable);  // stale: the first run is over
    log_->completeRead(Flag::Reachable);
    EXPECT_EQ(posted_, std::vector<QVariant>{QVariant(2)});

    posted_.clear();
    log_ = std::make_shared<FakeLog>();
    // A domain manager only schedules the source on start and asks for no first reading, so its
    // status stays Unknown until the platform sends a change.
    const auto domain = makeManager(BVReachabilityAssociation::ForDomain);
    EXPECT_EQ(domain->networkReachabilityAssociation(), BVReachabilityAssociation::ForDomain);
    domain->startMonitoring();
    drainMainQueue();
    EXPECT_TRUE(log_->pendingReads.empty());
    EXPECT_TRUE(log_->scheduled);
    EXPECT_TRUE(posted_.empty());
    EXPECT_EQ(domain->networkReachabilityStatus(), State::Unknown);

    // The status changes as soon as the change arrives, but the notification is seen only after
    // the main queue is drained.
    log_->change(Flag::Reachable);
    EXPECT_EQ(domain->networkReachabilityStatus(), State::ReachableViaWiFi);
    drainMainQueue();
    EXPECT_EQ(posted_, std::vector<QVariant>{QVariant(2)});
}

// A block installed after start hears later reports, and the same flags reported twice reach it
// twice; posted_ also holds the earlier first reading of 0.
TEST_F(ReachabilityTest, BlockSetWhileMonitoringHearsTheNextReport) {
    const auto manager = makeManager();
    manager->startMonitoring();
    log_->completeRead(0);
    std::vector<State> heard;
    manager->setReachabilityStatusChangeBlock([&](State s) { heard.push_back(s); });
    log_->change(Flag::Reachable);
    log_->change(Flag::Reachable);  // every report reaches the block, changed or not
    EXPECT_EQ(heard, (std::vector<State>{State::ReachableViaWiFi, State::ReachableViaWiFi}));
    drainMainQueue();
    EXPECT_EQ(posted_, (std::vector<QVariant>{QVariant(0), QVariant(2), QVariant(2)}));
}

TEST_F(ReachabilityTest, StopAndRestartDropStaleReports) {
    const auto manager = makeManager();
    std::vector<State> heard;
    manager->setReachabilityStatusChangeBlock([&](State s) { heard.push_back(s); });

    // A first report still under way when monitoring stops is dropped.
    manager->startMonitoring();
    // Kept before stopping so the manager's callback can be called after unschedule, as a late
    // platform might.
    const auto lateCallback = log_->callback;
    manager->stopMonitoring();
    EXPECT_FALSE(log_->scheduled);
    log_->completeRead(Flag::Reachable);
    lateCallback(Flag::Reachable);  // a platform that calls once more after unscheduling
    drainMainQueue();
    EXPECT_EQ(manager->networkReachabilityStatus(), State::Unknown);
    EXPECT_TRUE(heard.empty());
    EXPECT_TRUE(posted_.empty());

    // The newest run wins even when an older reading arrives after it.
    manager->startMonitoring();
    manager->startMonitoring();
    // Readings complete oldest first: the first run's 0 arrives before the second run's reading
    // and must not reach the block, which hears only ReachableViaWiFi.
    log_->completeRead(0);  // first run, stale
    log_->completeRead(Flag::Reachable);
    EXPECT_EQ(manager->networkReachabilityStatus(), State::ReachableViaWiFi);

    // Stopping keeps the last status readable and ends delivery.
    manager->stopMonitoring();
    // With the source unscheduled, FakeLog::change drops this event, so nothing reaches the
    // manager and the stopped status stays ReachableViaWiFi.
    log_->change(0);
    drainMainQueue();
    EXPECT_EQ(manager->networkReachabilityStatus(), State::ReachableViaWiFi);
    EXPECT_EQ(heard, std::vector<State>{State::ReachableViaWiFi});
    EXPECT_EQ(posted_, std::vector<QVariant>{QVariant(2)});

    // A reading that cannot be made leaves the status alone.
    manager->startMonitoring();
    // A failed reading, nullopt, keeps the previous status and posts nothing.
    log_->completeRead(std::nullopt);
    EXPECT_EQ(manager->networkReachabilityStatus(), State::ReachableViaWiFi);
    EXPECT_EQ(posted_.size(), 1u);
}

TEST_F(ReachabilityTest, MonitoringDoesNotKeepTheManagerAlive) {
    auto manager = makeManager();
    bool called = false;
    manager->setReachabilityStatusChangeBlock([&](State) { called = true; });
    manager->startMonitoring();
    // Releasing the only strong pointer destroys the manager despite a pending reading and an
    // installed callback, and destruction unschedules the source at least once.
    const std::weak_ptr<BVNetworkReachabilityManager> weak = manager;
    const auto callback = log_->callback;
    manager.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_GE(log_->unschedules, 1);

    // Both the stale reading and the stored change callback run after destruction and must do
    // nothing: no block call, no notification.
    log_->completeRead(Flag::Reachable);
    callback(Flag::Reachable);
    drainMainQueue();
    EXPECT_FALSE(called);
    EXPECT_TRUE(posted_.empty());
}

TEST_F(ReachabilityTest, LoopbackIsReachable) {
    // The real netlink source reads Reachable for loopback, 0 for a name in the .invalid domain,
    // and gives no source at all for a null address.
    const auto source = ReachabilityNetlinkSource::forAddress(QHostAddress::LocalHost);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->currentFlags(), std::optional<quint32>(Flag::Reachable));
    EXPECT_EQ(ReachabilityNetlinkSource::forName("nonexistent.invalid")->currentFlags(),
              std::optional<quint32>(0));
    EXPECT_FALSE(ReachabilityNetlinkSource::forAddress(QHostAddress()));

    const auto byAddress = BVNetworkReachabilityManager::managerForAddress(QHostAddress::LocalHost);
    const auto byName = BVNetworkReachabilityManager::managerForDomain("localhost");
    int onMainThread = 0;
    // Counts only calls made on the main thread; two means both managers' reports reached their
    // blocks there.
    const auto block = [&](State) {
        onMainThread += QThread::currentThread() == QCoreApplication::instance()->thread();
    };
    byAddress->setReachabilityStatusChangeBlock(block);
    byName->setReachabilityStatusChangeBlock(block);
    byAddress->startMonitoring();
    byName->startMonitoring();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return byAddress->networkReachabilityStatus() != State::Unknown &&
                   byName->networkReachabilityStatus() != State::Unknown;
        },
        60000));
    EXPECT_EQ(byAddress->networkReachabilityStatus(), State::ReachableViaWiFi);
    EXPECT_EQ(byName->networkReachabilityStatus(), State::ReachableViaWiFi);
    EXPECT_EQ(onMainThread, 2);
    // Stopped so the real sources report nothing after the test ends.
    byAddress->stopMonitoring();
    byName->stopMonitoring();
}

}  // namespace
