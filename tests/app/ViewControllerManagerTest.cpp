#include <gtest/gtest.h>

#include <QTest>

#include "app/ViewControllerManager.h"
#include "app/ZuvoPlayerAppController.h"
#include "platform/DispatchQueue.h"
#include "tests/app/LibraryFixture.h"
#include "tests/support/DemoSite.h"

namespace {

constexpr int kWaitMs = 20000;

class AlertTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        spinning_ = std::make_shared<SpinningPresenter>();
        ViewControllerManager::setPresenter(spinning_);
    }
    std::shared_ptr<SpinningPresenter> spinning_;
};

TEST_F(AlertTest, MainQueueBlocksQueuedBeforeAndDuringAnOpenAlertRunWhileItIsOpen) {
    // The alert is raised by a main-queue block, as the answer handlers of requests are.
    auto main = DispatchQueue::mainQueue();
    std::vector<QString> ran;
    spinning_->whenOpen = [&] {
        main->async([&] { ran.push_back(QStringLiteral("queued while open")); });
    };
    spinning_->closeWhen = [&] { return ran.size() == 2; };
    main->async([] { ViewControllerManager::showOneButtonAlertWithMessage(QStringLiteral("x")); });
    main->async([&] { ran.push_back(QStringLiteral("queued before")); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !spinning_->closedByCondition.empty(); }, kWaitMs));
    EXPECT_TRUE(spinning_->closedByCondition.front()) << "the queue stalled behind the alert";
    EXPECT_EQ(ran, (std::vector<QString>{QStringLiteral("queued before"),
                                         QStringLiteral("queued while open")}));
}

TEST_F(AlertTest, LaunchUrlHandedOverDuringAnAlertCompletesItsExchanges) {
    // The first launch's set-up is refused (both of its set-up requests), which shows the
    // refusal in an alert; while it is open a second launch URL arrives as the running program
    // receives one, and its whole road must run inside the alert's loop.
    QJsonObject config = support::DemoSite::defaultConfig("DEMO1", "AES");
    config["faults"] =
        QJsonObject{{"setup", QJsonObject{{"count", 2},
                                          {"refuse", QJsonObject{{"resultCode", "301"},
                                                                 {"errorMsg", "no such site"}}}}}};
    support::DemoSite site(config);
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    setSetupUrl(site.setupUrl());

    ZuvoPlayerAppController* controller = ZuvoPlayerAppController::instance();
    spinning_->whenOpen = [controller] {
        QMetaObject::invokeMethod(
            controller,
            [controller] { controller->startWithEventURL(support::DemoSite::launchUrl()); },
            Qt::QueuedConnection);
    };
    spinning_->closeWhen = [] { return SiteManager::instance()->lectureListArray().size() == 3; };
    ASSERT_TRUE(controller->startWithEventURL(support::DemoSite::launchUrl()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !spinning_->closedByCondition.empty(); }, kWaitMs));
    ASSERT_EQ(spinning_->shown.front(), QStringLiteral("no such site"));
    EXPECT_TRUE(spinning_->closedByCondition.front())
        << "the second launch's exchanges did not complete while the alert was open";
    const auto lectures = site.records("lecture");
    ASSERT_EQ(lectures.size(), 1u);
    EXPECT_EQ(lectures.front().value("answer").toString(), "array");
}

}  // namespace
