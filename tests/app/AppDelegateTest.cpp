/*
 * Drives the application delegate through two launches, the built-in sample and a launch URL for a
 * second lecture, against a local demo site. After each launch it compares the launch parameters
 * that SiteManager parsed with the expected ones, then waits until the site records a new set-up
 * request naming the launched site.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTest>

#include "app/AppDelegate.h"
#include "app/SiteManager.h"
#include "tests/app/LibraryFixture.h"
#include "tests/support/DemoSite.h"

namespace {

class AppDelegateTest : public LibraryTest {};

TEST_F(AppDelegateTest, EachLaunchUrlRunsTheLaunchAndTheSampleReachesTheDemoSite) {
    support::DemoSite site;
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    // Points set-up at the local demo site, so launches go to it rather than to a real site.
    setSetupUrl(site.setupUrl());
    AppDelegate delegate;
    EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed());

    struct Case {
        std::function<void()> launch;
        QVariantMap expected;
    };
    const Case cases[] = {
        {[&] { delegate.sampeURLRun(); },
         {{"siteId", "DEMO1"},
          {"userId", "test01"},
          {"courseId", "266"},
          {"payId", "110053"},
          {"linkType", "stream"},
          {"lectureId", "4502"},
          {"saleId", "high"},
          {"extraId", "__0"},
          {"lmsDomain", "127.0.0.1"}}},
        {[&] { delegate.handleURLEvent(support::DemoSite::launchUrl("DEMO1", "4503")); },
         {{"siteId", "DEMO1"},
          {"userId", "test01"},
          {"courseId", "266"},
          {"payId", "110053"},
          {"linkType", "stream"},
          {"lectureId", "4503"},
          {"saleId", "high"},
          {"extraId", "__0"},
          {"lmsDomain", "127.0.0.1"}}},
    };
    // Number of set-up records already seen, so each case must add a request of its own rather
    // than match an earlier one.
    size_t setups = 0;
    for (const Case& c : cases) {
        c.launch();
        // Only the listed keys are compared; any other key in the parsed query is ignored.
        QVariantMap query = SiteManager::instance()->queryDict();
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
            EXPECT_EQ(query.value(it.key()), it.value()) << it.key().toStdString();
        // The launch goes on to the site: its set-up request names the launched site.
        ASSERT_TRUE(site.waitForRecords(
            [&](const std::vector<QJsonObject>& lines) {
                size_t n = 0;
                for (const QJsonObject& line : lines)
                    n += line.value("endpoint") == "setup" &&
                         line.value("request").toObject().value("siteId") == "DEMO1";
                // The count covers only set-up requests naming DEMO1. Exceeding the earlier total
                // means this launch sent one; the first case needs just one.
                return n > setups;
            },
            20000));
        // Raised to the site's full set-up count, the bound the next case must exceed.
        setups = site.records("setup").size();
    }
}

}  // namespace
