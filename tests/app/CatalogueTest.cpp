/*
 * Exercises the course and lecture exchanges with sites served by a loopback HTTP server: which
 * cipher is used, undecodable or oversized answers, a million-entry list reaching the player,
 * requests that must never go out, local reads, and deletes. FakeSite answers each path with a
 * preset body and deciphers what the server recorded. CatalogueTest installs a recording player
 * and its own play-data manager on the single app controller for each test and removes them
 * afterwards. A marker request sent through the same transport serves as a barrier that proves
 * earlier requests have gone out and their answers have been handled.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMutex>
#include <QSignalSpy>
#include <QTest>

#include "app/CourseListManager.h"
#include "app/EncryptedPayload.h"
#include "app/LectureList.h"
#include "app/LectureListManager.h"
#include "app/PayloadTransport.h"
#include "app/PlayDataManager.h"
#include "app/SiteListManager.h"
#include "app/SiteRecords.h"
#include "app/SystemInfoManager.h"
#include "app/ZuvoPlayerAppController.h"
#include "tests/app/LibraryFixture.h"
#include "tests/support/DemoSite.h"
#include "tests/support/LoopbackServer.h"

namespace {

// Upper bound in milliseconds for each wait on asynchronous exchanges.
constexpr int kWaitMs = 60000;
const QString kKey = QStringLiteral("site-key-1");

// A site on a loopback server: answers each endpoint with what the test sets, enciphered with
// the site's cipher; records each deciphered request.
class FakeSite {
public:
    // The cipher method named in the site's set-up record, such as "AES" or "NONE".
    explicit FakeSite(QString method) : method_(std::move(method)) {}

    QString method() const { return method_; }
    std::optional<QString> key() const {
        // Only "AES" has a key; any other method seals and deciphers without one.
        return method_ == "AES" ? std::optional<QString>(kKey) : std::nullopt;
    }
    void answer(const QString& path, const QByteArray& body) {
        // answers_ is locked in both answer and reply, so a test can change an answer while the
        // server reads one.
        QMutexLocker lock(&mutex_);
        answers_[path] = body;
    }
    support::HttpReply reply(const support::HttpRequestRecord& request) {
        QMutexLocker lock(&mutex_);
        support::HttpReply reply;
        // A path with no answer set gets an empty body.
        reply.body = answers_.value(QString::fromLatin1(request.target));
        return reply;
    }
    // The deciphered bodies of the requests to `path`, in order.
    std::vector<QVariantMap> bodies(const support::LoopbackServer& server, const QString& path) {
        std::vector<QVariantMap> result;
        for (const auto& request : server.requests()) {
            if (request.target != path.toLatin1()) continue;
            // Undoes the transport's wrapping: skips the body's first two bytes, then
            // percent-decodes and base64-decodes.
            QByteArray text = QByteArray::fromPercentEncoding(request.body.mid(2));
            const QByteArray raw = QByteArray::fromBase64(text);
            auto plain = key() ? QLCryptor().decryptToDataWithData(raw, method_, key())
                               : QLCryptor().decryptToDataWithData(raw, method_, QString());
            // An unreadable body still adds an empty map, so positions match the recorded
            // requests.
            result.push_back(plain ? QJsonDocument::fromJson(*plain).object().toVariantMap()
                                   : QVariantMap{});
        }
        return result;
    }

private:
    QString method_;
    QMutex mutex_;
    QMap<QString, QByteArray> answers_;
};

class CatalogueTest : public LibraryTest {
public:
    // The app controller is one per process and, once made, answers every stored lecture list
    // of every later test. So that no test depends on whether an earlier one made it, every
    // test has it, driving a player and a play list of the test's own.
    void SetUp() override {
        LibraryTest::SetUp();
        // The reply lambda reads site_ at the time of each request, so a site_ replaced by
        // storeSiteRecords answers every later request.
        server_ = std::make_unique<support::LoopbackServer>(
            [this](const support::HttpRequestRecord& request) { return site_->reply(request); });
        ZuvoPlayerAppController* controller = ZuvoPlayerAppController::instance();
        // Installed for every test, so no test depends on whether an earlier one created the
        // controller.
        controller->setPlayer(player_);
        controller->setPlayDataManager(&playData_);
    }
    void TearDown() override {
        ZuvoPlayerAppController* controller = ZuvoPlayerAppController::instance();
        // Cleared because playData_ goes away with the fixture, while the controller lasts for the
        // whole process.
        controller->setPlayer(nullptr);
        controller->setPlayDataManager(nullptr);
        LibraryTest::TearDown();
    }
    // Stores the site records of `siteId` as a finished set-up would.
    void storeSiteRecords(const QString& siteId, const QString& method) {
        // The fake site is replaced so that its cipher matches the method stored for the site.
        site_ = std::make_unique<FakeSite>(method);
        const FileManager files;
        const QByteArray secu = QJsonDocument(QJsonObject{{"encryptMethod", method}}).toJson();
        // The site information holds the key and a delete URL on this server, where the delete
        // tests set their answers.
        const QByteArray info =
            QJsonDocument(
                QJsonObject{{"secretKey", kKey}, {"fileDeleteUrl", server_->baseUrl() + "/delete"}})
                .toJson();
        ASSERT_TRUE(SiteRecords().saveSiteSecuInfo(secu, siteId));
        // Written with the built-in password under the site's own folder, as <siteId>.json.
        ASSERT_TRUE(files.saveDataToLibraryUsing(info, "PravikPlayer/" + siteId, siteId + ".json",
                                                 QString("AES")));
    }
    // Stores the site records of "S1" and a course record and lecture list of course 266 that a
    // refused answer must leave in place.
    void storeKeptCatalogue() {
        storeSiteRecords("S1", "AES");
        const FileManager files;
        // Course 266 gets a record and a one-entry lecture list, which a refused answer must leave
        // untouched.
        ASSERT_TRUE(files.saveDataToLibraryUsing(R"({"kept":"course"})", "PravikPlayer/S1/266",
                                                 "266.json", QString("AES")));
        ASSERT_TRUE(files.saveDataToLibraryUsing(R"([{"lectureId":"kept"}])", "PravikPlayer/S1/266",
                                                 "lecture.json", QString("AES")));
    }
    // Nothing was handed on (no list change seen by `changed`, no course record taken) and what
    // storeKeptCatalogue() stored is still there.
    void expectStoredCatalogueKept(const QSignalSpy& changed) {
        EXPECT_EQ(changed.count(), 0);
        // The course record is taken only from an accepted answer, so it is still invalid here.
        EXPECT_FALSE(SiteManager::instance()->courseInfoDic().isValid());
        EXPECT_EQ(readLibraryJson("PravikPlayer/S1/266", "266.json").toMap().value("kept"),
                  "course");
        EXPECT_EQ(readLibraryJson("PravikPlayer/S1/266", "lecture.json").toList().size(), 1);
    }
    // Sends a marker request to "/marker" through the transport every site request takes, after
    // everything asked for so far, and waits for its answer, then for the workers: a request
    // asked for before it has gone out by then, and an answer that came before it is dealt with.
    bool markerAnswered() const {
        // Shared, so the callback stays valid even if the wait times out and this call returns
        // first.
        auto answered = std::make_shared<bool>(false);
        PayloadTransport::exchange(
            server_->baseUrl() + "/marker", {}, {"AES", std::nullopt},
            [answered](PayloadTransport::ExchangeResult&&) { *answered = true; });
        // Answered only when the marker comes back, then the worker threads are drained as well.
        return QTest::qWaitFor([&] { return *answered; }, 60000) && waitForWorkers();
    }
    QVariantMap launch(const QString& siteId) const {
        // lectureId holds two ids, and the course and lecture URLs point at this server.
        return {{"siteId", siteId},
                {"userId", "u1"},
                {"courseId", "266"},
                {"payId", "p1"},
                {"linkType", "t"},
                {"lectureId", "4501,4502"},
                {"saleId", "s1"},
                {"extraId", "e1"},
                {"lmsDomain", "lms"},
                {"subtitleType", "N"},
                {"enableOffline", "false"},
                {"courseUrl", server_->baseUrl() + "/course"},
                {"lectureUrl", server_->baseUrl() + "/lecture"}};
    }
    QByteArray sealForSite(const QJsonDocument& document) const {
        // Sealed with the current site's method and key, as a real site would answer.
        return seal(document, site_->method(), site_->key());
    }
    bool waitForRequests(size_t count) {
        // True once the server has recorded at least count requests in all.
        return QTest::qWaitFor([&] { return server_->requests().size() >= count; }, kWaitMs);
    }

    // Starts as an "AES" site, so the server lambda has a site to ask before any storeSiteRecords.
    std::unique_ptr<FakeSite> site_ = std::make_unique<FakeSite>("AES");
    std::unique_ptr<support::LoopbackServer> server_;
    std::shared_ptr<RecordingPlayer> player_ = std::make_shared<RecordingPlayer>();
    PlayDataManager playData_;
};

class CatalogueCipherTest : public CatalogueTest,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(CatalogueCipherTest, CourseAndLectureExchangesUseTheSiteCipher) {
    storeSiteRecords("S1", GetParam());
    const QJsonObject course{{"courseId", "266"}, {"resultCode", "999"}, {"title", "T"}};
    const QJsonArray lectures{QJsonObject{{"lectureId", "4501"}, {"streamUrl", "http://m/1"}},
                              QJsonObject{{"lectureId", "4502"}, {"streamUrl", "http://m/2"}}};
    site_->answer("/course", sealForSite(QJsonDocument(course)));
    site_->answer("/lecture", sealForSite(QJsonDocument(lectures)));
    QSignalSpy changed(SiteManager::instance(), &SiteManager::lectureListArrayChanged);
    LogCapture log;

    CourseListManager().getCourse(launch("S1"));
    LectureListManager().getLecture(launch("S1"));
    // Exactly one list change and a valid course record show that both answers were deciphered and
    // accepted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() == 1; }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([] { return SiteManager::instance()->courseInfoDic().isValid(); },
                                kWaitMs));

    const auto courseBodies = site_->bodies(*server_, "/course");
    ASSERT_EQ(courseBodies.size(), 1u);
    const QVariantMap expectedCourse{
        {"type", "courseInfo"}, {"siteId", "S1"},
        {"courseId", "266"},    {"payId", "p1"},
        {"userId", "u1"},       {"saleId", "s1"},
        {"extraId", "e1"},      {"deviceId", *SystemInfoManager().getDeviceUniqueId()}};
    // The course request is compared whole: eight fields, the last being the device's unique id.
    EXPECT_EQ(courseBodies[0], expectedCourse);
    const auto lectureBodies = site_->bodies(*server_, "/lecture");
    ASSERT_EQ(lectureBodies.size(), 1u);
    EXPECT_EQ(lectureBodies[0].value("type"), "lectureInfo");
    EXPECT_EQ(lectureBodies[0].value("lectureId"), "4501,4502");
    EXPECT_EQ(lectureBodies[0].value("deviceDesc").toString(), SystemInfoManager().getDeviceDesc());
    // The lecture request carries twelve fields in all; only three are checked by value.
    EXPECT_EQ(lectureBodies[0].size(), 12);
    if (QString(GetParam()) == "AES") {
        // Enciphered with the site's key, not the built-in password.
        const QByteArray raw = QByteArray::fromBase64(
            QByteArray::fromPercentEncoding(server_->requests()[0].body.mid(2)));
        // Whichever request came first, a body sealed with the site's key must not open without a
        // key.
        EXPECT_FALSE(QLCryptor().decryptToDataWithData(raw, QString("AES")));
    }

    // A course answer is taken as it comes (no result test), stored with the built-in password.
    ASSERT_TRUE(waitForWorkers());
    EXPECT_EQ(readLibraryJson("PravikPlayer/S1/266", "266.json").toMap().value("resultCode"),
              "999");
    EXPECT_EQ(SiteManager::instance()->lectureListArray().size(), 2);
    EXPECT_EQ(readLibraryJson("PravikPlayer/S1/266", "lecture.json").toList().size(), 2);
    EXPECT_TRUE(log.joined().contains("course request JSON : "));
    // The key and the stream URLs must never reach the log, though the request heading does.
    EXPECT_FALSE(log.joined().contains(kKey));
    EXPECT_FALSE(log.joined().contains("http://m/1"));
}

// Every cipher test runs once with "AES" and once with "NONE".
INSTANTIATE_TEST_SUITE_P(Ciphers, CatalogueCipherTest, ::testing::Values("AES", "NONE"));

TEST_F(CatalogueTest, UndecodableAnswersKeepTheStoredFiles) {
    ASSERT_NO_FATAL_FAILURE(storeKeptCatalogue());
    struct Case {
        const char* name;
        QByteArray body;
    };
    // Sealed with a different key, so it deciphers to nothing for the site.
    const QByteArray wrongKey = seal(QJsonDocument(QJsonArray{1}), "AES", QString("another key"));
    const Case cases[] = {{"not base64", "%%%"},
                          {"line break", sealForSite(QJsonDocument(QJsonArray{})) + "\n"},
                          {"wrong key", wrongKey},
                          {"too short", QByteArray("AAAA")},
                          {"builtin password", seal(QJsonDocument(QJsonArray{}), "AES")}};
    QSignalSpy changed(SiteManager::instance(), &SiteManager::lectureListArrayChanged);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        site_->answer("/course", c.body);
        site_->answer("/lecture", c.body);
        // Each case waits for its own two new requests and then for the marker, so both answers
        // are handled before the next case replaces them.
        const size_t before = server_->requests().size();
        CourseListManager().getCourse(launch("S1"));
        LectureListManager().getLecture(launch("S1"));
        ASSERT_TRUE(waitForRequests(before + 2));
        ASSERT_TRUE(markerAnswered());
    }
    expectStoredCatalogueKept(changed);
}

// Answers whose reading would outgrow their text are refused as unreadable: a lecture list of
// more tiny records than its size allows, a course record of more values than a record may
// hold. Nothing is stored or handed on.
TEST_F(CatalogueTest, AnswersBeyondTheReadingBoundsKeepTheStoredFiles) {
    ASSERT_NO_FATAL_FAILURE(storeKeptCatalogue());
    QJsonArray tiny;
    // One more empty record than LectureList::MinRecordLimit, since the loop runs through the
    // limit itself.
    for (qsizetype i = 0; i <= LectureList::MinRecordLimit; ++i) tiny.append(QJsonObject{});
    QJsonObject course{{"courseId", "266"}};
    // With courseId, the course record holds EncryptedPayload::MaxRecordValues values in all.
    for (qsizetype i = 1; i < EncryptedPayload::MaxRecordValues; ++i)
        course.insert(QStringLiteral("k%1").arg(i), 0);
    site_->answer("/course", sealForSite(QJsonDocument(course)));
    site_->answer("/lecture", sealForSite(QJsonDocument(tiny)));
    QSignalSpy changed(SiteManager::instance(), &SiteManager::lectureListArrayChanged);
    LogCapture log;
    CourseListManager().getCourse(launch("S1"));
    LectureListManager().getLecture(launch("S1"));
    // Both answers' handlers have decided.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QString text = log.joined();
            return text.contains("course answer holds more than") &&
                   text.contains("the stored list is kept");
        },
        kWaitMs));
    ASSERT_TRUE(waitForWorkers());
    expectStoredCatalogueKept(changed);
}

TEST_F(CatalogueTest, ALectureAnswerThatIsNoListIsAnEmptyList) {
    storeSiteRecords("S1", "AES");
    // A single object where a list is expected.
    site_->answer("/lecture", sealForSite(QJsonDocument(QJsonObject{{"resultCode", "101"}})));
    QSignalSpy changed(SiteManager::instance(), &SiteManager::lectureListArrayChanged);
    LectureListManager().getLecture(launch("S1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() == 1; }, kWaitMs));
    EXPECT_TRUE(SiteManager::instance()->lectureListArray().isEmpty());
    ASSERT_TRUE(waitForWorkers());
    // The stored lecture file is still written as a list, now empty.
    EXPECT_EQ(readLibraryJson("PravikPlayer/S1/266", "lecture.json").typeId(),
              QMetaType::QVariantList);
}

// A lecture list of a million records, read off the GUI thread, reaches the player whole and
// in the site's order, with the launched lecture chosen and loaded.
TEST_F(CatalogueTest, AMillionEntryListReachesThePlayerWithTheLaunchedLecture) {
    constexpr qsizetype count = 1'000'000;
    // Index of the launched lecture, 4502, in the site's million-entry list.
    constexpr qsizetype launchedAt = 999'000;
    support::DemoSite demo(support::DemoSite::longListConfig(count, launchedAt));
    ASSERT_TRUE(demo.isRunning()) << demo.errorString().toStdString();
    const auto& player = player_;
    PlayDataManager& playData = playData_;
    setSetupUrl(demo.setupUrl());
    ASSERT_TRUE(SiteManager::instance()->parseUrl(support::DemoSite::launchUrl("DEMO1", "4502")));
    // Loaded, playback waits for the launch's preparation report, which the recording
    // play-log requests never send: an empty one is reported here.
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->calls.size() >= 1; }, 120000));
    // The empty report carries the current launch generation, so it counts for this launch.
    SiteManager::instance()->preparePlayLogCompleted({},
                                                     SiteManager::instance()->launchGeneration());
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->calls.size() >= 2; }, 120000));

    // Exactly one load, of the launched lecture's media, then play; nothing else was called.
    EXPECT_EQ(player->calls,
              (std::vector<QString>{"load " + demo.baseUrl() + "/media/lecture2.mp4", "play"}));
    EXPECT_EQ(playData.currentIndex(), quint64(launchedAt));
    const QStringList urls = playData.playURLArray();
    const QStringList names = playData.playNameArray();
    ASSERT_EQ(urls.size(), count);
    ASSERT_EQ(names.size(), count);
    EXPECT_EQ(urls.at(50), demo.baseUrl() + "/media/lecture1.mp4");
    EXPECT_EQ(names.at(50), "Lecture 50");
    EXPECT_EQ(urls.at(51), "");  // the small record keeps its place, empty
    EXPECT_EQ(names.at(launchedAt), "Lecture 2: middle tone");
    const QVariantList records = SiteManager::instance()->lectureListArray();
    ASSERT_EQ(records.size(), count);
    EXPECT_EQ(records.at(999'950).toMap().value("lectureId"), "L999950");
    EXPECT_TRUE(alerts().isEmpty()) << alerts().join("|").toStdString();
}

// Requests that must not go out at all.
TEST_F(CatalogueTest, NothingIsSentWithoutTheSiteOwnRecordsOrUrl) {
    struct Case {
        const char* name;
        std::function<void(CatalogueTest&)> prepare;
        QVariantMap launch;
    };
    // noUrls drops courseUrl entirely and empties lectureUrl.
    QVariantMap noUrls = launch("S1");
    noUrls.remove("courseUrl");
    noUrls["lectureUrl"] = "";
    // Only web URLs may be used; file and ftp must not be.
    QVariantMap fileUrls = launch("S1");
    fileUrls["courseUrl"] = "file:///etc/passwd";
    fileUrls["lectureUrl"] = "ftp://127.0.0.1/x";
    QVariantMap traversal = launch("S1");
    // A course id of ".." must not be used as a folder name.
    traversal["courseId"] = "..";
    const Case cases[] = {
        {"no records", [](CatalogueTest&) {}, launch("S2")},
        {"only the set-up record",
         [](CatalogueTest&) {
             SiteRecords().saveSiteSecuInfo(R"({"encryptMethod":"NONE"})", "S3");
         },
         launch("S3")},
        {"demo site without its set-up record", [](CatalogueTest&) {}, launch("QXDE")},
        {"unknown cipher",
         [](CatalogueTest& t) {
             t.storeSiteRecords("S4", "AES");
             SiteRecords().saveSiteSecuInfo(R"({"encryptMethod":"aes"})", "S4");
         },
         launch("S4")},
        {"no URLs", [](CatalogueTest& t) { t.storeSiteRecords("S1", "AES"); }, noUrls},
        {"not web URLs", [](CatalogueTest& t) { t.storeSiteRecords("S1", "AES"); }, fileUrls},
        {"path traversal", [](CatalogueTest& t) { t.storeSiteRecords("S1", "AES"); }, traversal},
    };
    // All cases run back to back with no wait between them; the marker afterwards must be the only
    // request the server saw.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(*this);
        CourseListManager().getCourse(c.launch);
        LectureListManager().getLecture(c.launch);
    }
    ASSERT_TRUE(markerAnswered());
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests().at(0).target, "/marker");
    // No course folder may have been made for S1.
    EXPECT_FALSE(QFileInfo::exists(rootPath() + "/S1/266"));
}

TEST_F(CatalogueTest, LocalReadsAndTheDemoFallback) {
    const LectureListManager lectures;
    const CourseListManager courses;
    // No stored list: the bundled lists stand in only for the demo site.
    EXPECT_FALSE(lectures.getLocalLectureWithSiteId("S1", "1"));
    ASSERT_TRUE(lectures.getLocalLectureWithSiteId("QXDE", "1"));
    // For demo site QXDE the bundled lists answer; asking for "7" gives a first record with
    // lectureId "3".
    EXPECT_EQ(lectures.getLocalLectureWithSiteId("QXDE", "1")->value(0).toMap().value("lectureId"),
              "1");
    EXPECT_EQ(lectures.getLocalLectureWithSiteId("QXDE", "7")->value(0).toMap().value("lectureId"),
              "3");
    EXPECT_EQ(courses.getLocalCourseWithSiteId("S1").size(), 0);
    const QVariantList demo = courses.getLocalCourseWithSiteId("QXDE");
    ASSERT_EQ(demo.size(), 2);
    EXPECT_EQ(demo[0].toMap().value("courseId"), "1");
    EXPECT_EQ(demo[1].toMap().value("courseId"), "2");
    EXPECT_EQ(courses.getLocalCourseWithSiteId("QXDE", "9")->value("courseId"), "2");
    EXPECT_FALSE(courses.getLocalCourseWithSiteId("S1", "9"));
    // A course id of ".." finds nothing, even on the demo site.
    EXPECT_FALSE(courses.getLocalCourseWithSiteId("QXDE", ".."));

    // Stored records: "json" folders are no courses; the last matching lecture wins.
    const FileManager files;
    ASSERT_TRUE(files.saveDataToLibraryUsing(R"({"courseId":"266"})", "PravikPlayer/S1/266",
                                             "266.json", QString("AES")));
    ASSERT_TRUE(files.saveDataToLibraryUsing(R"({"courseId":"json"})", "PravikPlayer/S1/json",
                                             "json.json", QString("AES")));
    // "7" as text, 7 as a number, then "8"; asking for "7" gives n 2, so the number matches too
    // and the last match wins.
    ASSERT_TRUE(files.saveDataToLibraryUsing(
        R"([{"lectureId":"7","n":1},{"lectureId":7,"n":2},{"lectureId":"8","n":3}])",
        "PravikPlayer/S1/266", "lecture.json", QString("AES")));
    // The "json" folder is not counted as a course, which leaves 1.
    EXPECT_EQ(courses.getLocalCourseWithSiteId("S1").size(), 1);
    EXPECT_EQ(lectures.getLocalLectureWithSiteId("S1", "266", "7")->value("n").toInt(), 2);
    EXPECT_FALSE(lectures.getLocalLectureWithSiteId("S1", "266", "9"));
    QFile media(rootPath() + "/S1/266/7.mp4");
    ASSERT_TRUE(media.open(QIODevice::WriteOnly));
    media.close();
    // An empty media file is enough to count as present.
    EXPECT_TRUE(lectures.checkLectureMediaWithSiteId("S1", "266", "7"));
    EXPECT_FALSE(lectures.checkLectureMediaWithSiteId("S1", "266", "8"));
    // An id that climbs out of the course folder is refused, even though it reaches the same file.
    EXPECT_FALSE(lectures.checkLectureMediaWithSiteId("S1", "266", "../266/7"));
}

// A site delete acts only on course folders holding their own record: a folder without one is
// not stood in for by the demo site's bundled courses, nor one whose record names another
// course.
TEST_F(CatalogueTest, SiteDeleteSkipsCourseFoldersWithoutTheirOwnRecord) {
    const QString demo = SiteRecords::DemoSiteId;
    storeSiteRecords(demo, "AES");
    const FileManager files;
    // junk has no record, 400 holds a record naming course 900, and only 266 holds its own record.
    ASSERT_TRUE(files.createLibraryPath("PravikPlayer/" + demo + "/junk"));
    ASSERT_TRUE(files.saveDataToLibraryUsing(
        QJsonDocument(QJsonObject{{"siteId", demo}, {"courseId", "900"}}).toJson(),
        "PravikPlayer/" + demo + "/400", "400.json", QString("AES")));
    ASSERT_TRUE(files.saveDataToLibraryUsing(
        QJsonDocument(QJsonObject{{"siteId", demo}, {"courseId", "266"}}).toJson(),
        "PravikPlayer/" + demo + "/266", "266.json", QString("AES")));
    site_->answer("/delete", sealForSite(QJsonDocument(QJsonObject{{"resultCode", "101"}})));

    SiteListManager().deleteSiteWithSiteInfo({{"siteId", demo}});
    ASSERT_TRUE(waitForRequests(1));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !QFileInfo::exists(rootPath() + "/" + demo); }, 60000));
    const auto bodies = site_->bodies(*server_, "/delete");
    ASSERT_EQ(bodies.size(), 1u);
    // Only course 266 sent a delete request; the other folders went with the site folder.
    EXPECT_EQ(bodies[0].value("courseId"), "266");
}

TEST_F(CatalogueTest, DeletesSendTheirFieldsAndStayInsideTheSite) {
    storeSiteRecords("S1", "AES");
    SiteManager::instance()->setUserInfo({{"userId", "u9"}});
    const FileManager files;
    ASSERT_TRUE(files.saveDataToLibraryUsing(R"({"siteId":"S1","courseId":"266","payId":"p"})",
                                             "PravikPlayer/S1/266", "266.json", QString("AES")));
    ASSERT_TRUE(files.saveDataToLibraryUsing(R"([{"lectureId":"a"},{"lectureId":"b"}])",
                                             "PravikPlayer/S1/266", "lecture.json",
                                             QString("AES")));
    // A course folder whose record names another site is left alone.
    ASSERT_TRUE(files.saveDataToLibraryUsing(R"({"siteId":"S2","courseId":"300"})",
                                             "PravikPlayer/S1/300", "300.json", QString("AES")));
    ASSERT_TRUE(files.saveDataToLibraryUsing(R"({"siteId":"S2","courseId":"300"})",
                                             "PravikPlayer/S2/300", "300.json", QString("AES")));
    // Both deletes get this refusal; the files are removed regardless, and its errorMsg is shown.
    site_->answer(
        "/delete",
        sealForSite(QJsonDocument(QJsonObject{{"resultCode", "201"}, {"errorMsg", "denied"}})));

    LectureListManager().deleteLectureUsingLectureInfo(
        {{"siteId", "S1"}, {"payId", "p"}, {"courseId", "266"}, {"lectureId", "a"}});
    ASSERT_TRUE(waitForRequests(1));
    SiteListManager().deleteSiteWithSiteInfo({{"siteId", "S1"}});
    ASSERT_TRUE(waitForRequests(2));
    EXPECT_FALSE(QFileInfo::exists(rootPath() + "/S1/266"));  // gone before the answer
    ASSERT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(rootPath() + "/S1"); }, 60000));
    // S2's course is untouched, though the record in S1/300 names it.
    EXPECT_TRUE(QFileInfo::exists(rootPath() + "/S2/300/300.json"));

    const auto bodies = site_->bodies(*server_, "/delete");
    ASSERT_EQ(bodies.size(), 2u);
    // The lecture delete sends a fixed device id, while the site delete sends the device's unique
    // id.
    EXPECT_EQ(bodies[0].value("deviceId"), "Mac");
    EXPECT_EQ(bodies[0].value("lectureId"), "a");
    EXPECT_EQ(bodies[0].value("userId"), "u9");
    EXPECT_EQ(bodies[1].value("type"), "deleteFile");
    EXPECT_EQ(bodies[1].value("deviceId"), *SystemInfoManager().getDeviceUniqueId());
    // The site delete lists every lecture of the course's stored list.
    EXPECT_EQ(bodies[1].value("lectureId").toList(), (QVariantList{"a", "b"}));
    EXPECT_EQ(bodies[1].value("courseId"), "266");
    ASSERT_TRUE(QTest::qWaitFor([&] { return presenter_->shown.size() == 2; }, kWaitMs));
    // Each refused delete shows its errorMsg once.
    EXPECT_EQ(alerts(), (QStringList{"denied", "denied"}));
}

}  // namespace
