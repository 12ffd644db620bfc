/*
 * Checks that site records are read from their library files at most once per launch, with
 * SiteRecordCache::fileReads() as the counter each test compares before and after. A full launch
 * against the demo site reads no record file, since the road writes both records before its
 * requests use them. A library root that cannot be created still lets the launch reach its lecture
 * list with the records it received. A scripted run of cipher lookups fixes how many reads each
 * step adds, and SiteRecordCache::clear() begins a new launch.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTest>

#include "app/EncryptedPayload.h"
#include "app/SiteCipher.h"
#include "app/SiteRecordCache.h"
#include "app/SiteRecords.h"
#include "tests/app/LibraryFixture.h"
#include "tests/support/DemoSite.h"

namespace {

// Upper bound in milliseconds for every asynchronous wait in these tests.
constexpr int kWaitMs = 20000;

class SiteRecordCacheTest : public LibraryTest {};

TEST_F(SiteRecordCacheTest, TheLaunchRoadDeciphersNoStoredSiteRecord) {
    // The road writes both site records before its course and lecture requests read them:
    // those requests take what was written, for this launch and for a second one of the site.
    support::DemoSite site(support::DemoSite::defaultConfig("DEMO1", "AES"));
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    setSetupUrl(site.setupUrl());
    for (int launch = 0; launch < 2; ++launch) {
        // Emptying the list first makes the wait below see this launch's three lectures, not those
        // left by the previous launch.
        SiteManager::instance()->setLectureListArray({});
        const quint64 before = SiteRecordCache::fileReads();
        ASSERT_TRUE(SiteManager::instance()->parseUrl(support::DemoSite::launchUrl()));
        ASSERT_TRUE(QTest::qWaitFor(
            [] { return SiteManager::instance()->lectureListArray().size() == 3; }, kWaitMs))
            << launch;
        // The counter taken before parseUrl is unchanged once the lectures arrive, so the course
        // and lecture requests took both records from the cache.
        EXPECT_EQ(SiteRecordCache::fileReads(), before) << launch;
    }
    EXPECT_TRUE(alerts().isEmpty());
    // The files hold what the requests used.
    EXPECT_EQ(readLibraryJson("PravikPlayer/DEMO1", "DEMO1.json").toMap().value("secretKey"),
              SiteRecords().getSiteInfo("DEMO1").toMap().value("secretKey"));
}

TEST_F(SiteRecordCacheTest, AnUnwritableLibraryOnFirstUseGoesOnWithTheRecordsReceived) {
    // A file where the library root should be: no folder or file of the library can be made
    // (whoever runs the test, root included).
    ASSERT_TRUE(QDir().mkpath(dataPath()));
    // mkpath of dataPath makes the parent exist so this open can create a plain file in the root's
    // place.
    QFile blocker(rootPath());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    support::DemoSite site(support::DemoSite::defaultConfig("DEMO1", "AES"));
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    setSetupUrl(site.setupUrl());
    LogCapture log;
    ASSERT_TRUE(SiteManager::instance()->parseUrl(support::DemoSite::launchUrl()));
    ASSERT_TRUE(QTest::qWaitFor(
        [] { return SiteManager::instance()->lectureListArray().size() == 3; }, kWaitMs));
    // Both course and lecture requests reaching the site shows the launch went on although neither
    // record could be stored.
    ASSERT_TRUE(site.waitForRecords(
        [](const std::vector<QJsonObject>& records) {
            QStringList names;
            for (const QJsonObject& record : records) names << record.value("endpoint").toString();
            return names.contains("course") && names.contains("lecture");
        },
        kWaitMs));
    // Record writes run on workers, so the log is read only after they have drained.
    ASSERT_TRUE(waitForWorkers());
    const QString text = log.joined();
    EXPECT_TRUE(text.contains("DEMO1_s.json could not be written")) << text.toStdString();
    EXPECT_TRUE(text.contains("DEMO1.json could not be written")) << text.toStdString();
    EXPECT_FALSE(text.contains("request not sent")) << text.toStdString();
    EXPECT_TRUE(alerts().isEmpty());
    EXPECT_EQ(playLogs_->prepares.size(), 1u);
    // The blocker is still a plain file: no write replaced it with a folder.
    EXPECT_TRUE(QFileInfo(rootPath()).isFile());
}

TEST_F(SiteRecordCacheTest, StoredRecordsAreReadFromTheirFilesOncePerLaunch) {
    const SiteRecords sites;
    // Both record files of S1 are written through FileManager only, so the cache holds nothing of
    // S1 before the first step.
    ASSERT_TRUE(sites.saveSiteSecuInfo(R"({"encryptMethod":"AES"})", "S1"));
    ASSERT_TRUE(FileManager().saveDataToLibraryUsing(
        QByteArray(R"({"secretKey":"k1"})"), "PravikPlayer/S1", "S1.json", QStringLiteral("AES")));
    struct Step {
        const char* what;
        std::function<void()> action;
        quint64 reads;  // file reads the step adds
    };
    // Steps run in order against one shared cache, so each count depends on the steps before it;
    // the second step adds 0 only because the first loaded both records.
    const Step steps[] = {
        {"first cipher of the launch reads both records",
         [] { EXPECT_TRUE(SiteCipher::forSite("S1")); }, 2},
        {"later requests of the launch read none",
         [&] {
             for (int i = 0; i < 3; ++i) {
                 EXPECT_TRUE(SiteCipher::forSite("S1"));
                 EXPECT_EQ(sites.getSiteInfo("S1").toMap().value("secretKey"), "k1");
             }
         },
         0},
        {"a record the program stores is used as stored",
         [&] {
             // Storing through SiteRecords updates the cache, so the lookup sees k2 without a file
             // read.
             sites.storeSiteInfo(R"({"secretKey":"k2"})", {{"secretKey", "k2"}}, "S1");
             EXPECT_EQ(SiteCipher::forSite("S1")->key, "k2");
             // Written by a worker; read here past the cache.
             EXPECT_TRUE(QTest::qWaitFor(
                 [] {
                     return FileManager()
                                .getJsonDictFromLibrary("PravikPlayer/S1", "S1.json", "AES")
                                .toMap()
                                .value("secretKey") == "k2";
                 },
                 kWaitMs));
         },
         0},
        {"a record file rewritten by another writer is read again",
         [] {
             // This write goes round the cache; the first lookup after it reads S1.json once and
             // the second reads nothing, giving the step's count of 1.
             ASSERT_TRUE(FileManager().saveDataToLibraryUsing(QByteArray(R"({"secretKey":"k3"})"),
                                                              "PravikPlayer/S1", "S1.json",
                                                              QStringLiteral("AES")));
             EXPECT_EQ(SiteCipher::forSite("S1")->key, "k3");
             EXPECT_EQ(SiteCipher::forSite("S1")->key, "k3");
         },
         1},
        {"a site without records is looked for once",
         [&] {
             // S2 has no files: the first lookup tries both record files (2 reads), and the
             // missing result is remembered, so the second lookup adds none.
             EXPECT_FALSE(SiteCipher::forSite("S2"));
             EXPECT_FALSE(SiteCipher::forSite("S2"));
         },
         2},
        {"a new launch reads the files again",
         [] {
             // Clearing drops every cached record, so both S1 files are read again: 2 reads.
             SiteRecordCache::clear();
             EXPECT_EQ(SiteCipher::forSite("S1")->key, "k3");
         },
         2},
    };
    for (const Step& step : steps) {
        const quint64 before = SiteRecordCache::fileReads();
        step.action();
        // The step's description labels any count that differs.
        EXPECT_EQ(SiteRecordCache::fileReads() - before, step.reads) << step.what;
    }
}

}  // namespace
