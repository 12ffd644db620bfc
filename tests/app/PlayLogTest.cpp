// The play-log and bookmark requests, as the demo site on 127.0.0.1 receives and deciphers them.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <cmath>
#include <limits>
#include <mutex>

#include "app/BookMarkManager.h"
#include "app/LoginManager.h"
#include "app/PlayLogClient.h"
#include "app/PlayerLogManager.h"
#include "app/SiteRecords.h"
#include "app/SiteRequest.h"
#include "app/SystemInfoManager.h"
#include "http/BVURLConnectionOperation.h"
#include "platform/NotificationCenter.h"
#include "tests/app/LibraryFixture.h"
#include "tests/support/DemoSite.h"

namespace {

constexpr int kWaitMs = 15000;
// The lecture and item of the markers sent last, left out of what the tests read back.
const QString kMarker = QStringLiteral("MARK");
const QString kSite = QStringLiteral("DEMO1");

// Keeps no password: the records read back carry none.
class EmptySecretStore final : public SecretStore {
public:
    bool writePassword(const QString&, const QString&, const QString&) override { return true; }
    std::optional<QString> readPassword(const QString&, const QString&) override {
        return std::nullopt;
    }
    bool deletePassword(const QString&, const QString&) override { return true; }
};

class PlayLogTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        SecretStore::setDefaultStore(std::make_shared<EmptySecretStore>());
    }
    void TearDown() override {
        SiteRequest::setTimeLimitMs(0);
        SecretStore::setDefaultStore(nullptr);
        LibraryTest::TearDown();
    }

    // `base` with `changes` laid over it; an invalid value removes the key.
    static QVariantMap changed(QVariantMap base, const QVariantMap& changes) {
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            if (it.value().isValid())
                base.insert(it.key(), it.value());
            else
                base.remove(it.key());
        }
        return base;
    }
    // Runs the demo site with `faults` and stores the site records of DEMO1 as a finished set-up
    // would, with `siteInfoChanges` laid over the site options (an invalid value removes a key).
    void startSite(const QJsonObject& faults = {}, const QVariantMap& siteInfoChanges = {}) {
        QJsonObject config = support::DemoSite::defaultConfig(kSite, "AES");
        config["faults"] = faults;
        site_ = std::make_unique<support::DemoSite>(config);
        ASSERT_TRUE(site_->isRunning()) << site_->errorString().toStdString();
        QVariantMap info{{"resultCode", "101"},
                         {"secretKey", config.value("secretKey").toString()},
                         {"playLogUrl", site_->baseUrl() + "/playlog.php"},
                         {"bookMarkUrl", site_->baseUrl() + "/bookmark.php"},
                         {"playLogSave", "Y"},
                         {"overlapType", "N"},
                         {"subtitleType", "N"}};
        info = changed(info, siteInfoChanges);
        storeSiteRecords(kSite, info);
        siteInfo_ = info;
    }
    void storeSiteRecords(const QString& siteId, const QVariantMap& info) {
        const QByteArray secu =
            QJsonDocument(QJsonObject{{"resultCode", "101"}, {"encryptMethod", "AES"}}).toJson();
        ASSERT_TRUE(SiteRecords().saveSiteSecuInfo(secu, siteId));
        ASSERT_TRUE(FileManager().saveDataToLibraryUsing(
            QJsonDocument(QJsonObject::fromVariantMap(info)).toJson(), "PravikPlayer/" + siteId,
            siteId + ".json", QString("AES")));
    }
    static QVariantMap launch(const QString& lectureId, const QString& siteId = kSite) {
        return {{"siteId", siteId},  {"userId", "test01"},   {"courseId", "266"},
                {"payId", "110053"}, {"linkType", "stream"}, {"lectureId", lectureId},
                {"saleId", "high"},  {"extraId", "__0"},     {"lmsDomain", "127.0.0.1"}};
    }
    // An element of a downloaded-lecture preparation.
    static QVariantMap downloaded(const QString& lectureId) {
        return {{"siteId", kSite},
                {"payId", "110053"},
                {"courseId", "266"},
                {"lectureId", lectureId},
                {"extraId", "__0"}};
    }
    // A prepared record as a preparation of `lectureId` yields it.
    QVariantMap prepared(const QString& lectureId) const {
        QVariantMap record = launch(lectureId);
        record.remove("linkType");
        record.remove("saleId");
        record.remove("lmsDomain");
        record.insert("playLogSave", "Y");
        record.insert("overlapType", "N");
        record.insert("subtitleType", "N");
        record.insert("deviceDesc", SystemInfoManager().getDeviceDesc());
        record.insert("playLogUrl", site_->baseUrl() + "/playlog.php");
        return record;
    }

    // Runs one preparation; returns every report it made (waits for the first, then for a
    // marker preparation asked for after it, which sends and reports after it).
    std::vector<QVariantList> prepare(const QVariantMap& parameters) {
        auto reports = std::make_shared<std::vector<QVariantList>>();
        PlayerLogManager().sendPrepareLog(
            parameters, [reports](const QVariantList& records) { reports->push_back(records); });
        EXPECT_TRUE(QTest::qWaitFor([&] { return !reports->empty(); }, kWaitMs));
        auto marked = std::make_shared<bool>(false);
        PlayerLogManager().sendPrepareLog(changed(parameters, {{"lectureId", kMarker}}),
                                          [marked](const QVariantList&) { *marked = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return *marked; }, kWaitMs));
        return *reports;
    }

    // The deciphered requests the site got at `endpoint` (accepted or not), markers left out.
    std::vector<QJsonObject> requests(const QString& endpoint) const {
        std::vector<QJsonObject> result;
        for (const QJsonObject& line : site_->records(endpoint)) {
            const QJsonObject request = line.value("request").toObject();
            if (request.value("lectureId").toString() != kMarker &&
                request.value("studyId").toString() != kMarker)
                result.push_back(request);
        }
        return result;
    }
    bool waitForRequests(const QString& endpoint, size_t count) const {
        return site_->waitForRecords(
            [&](const std::vector<QJsonObject>& lines) {
                return std::count_if(lines.begin(), lines.end(), [&](const QJsonObject& line) {
                           return line.value("endpoint").toString() == endpoint;
                       }) >= qsizetype(count);
            },
            kWaitMs);
    }
    // Every record line must have been answered as the site answers a well-formed request.
    void expectWellFormed() const {
        for (const QJsonObject& line : site_->records()) {
            EXPECT_FALSE(line.contains("error")) << line.value("error").toString().toStdString();
            EXPECT_EQ(line.value("cipher").toString(), QString("AES"));
            EXPECT_EQ(line.value("key").toString(), QString("site"));
        }
    }

    std::unique_ptr<support::DemoSite> site_;
    QVariantMap siteInfo_;
};

TEST_F(PlayLogTest, PreparationOfTwoPiecesReportsOnceInPieceOrder) {
    // The first piece's answer is held back, so the second one's arrives first.
    startSite(QJsonObject{{"playlog:prepare:4501", QJsonObject{{"delayMs", 400}}}});
    const std::vector<QVariantList> reports = prepare(launch("4501,4502"));

    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].size(), 2);
    const QVariantMap first = reports[0][0].toMap();
    const QVariantMap second = reports[0][1].toMap();
    // The whole answer, with the request's context laid over it.
    QVariantMap expected = prepared("4501");
    expected.insert("resultCode", "101");
    expected.insert("errorMsg", "");
    expected.insert("movieLastTime", 0);
    EXPECT_EQ(QJsonObject::fromVariantMap(first), QJsonObject::fromVariantMap(expected));
    EXPECT_EQ(second.value("lectureId").toString(), QString("4502"));
    EXPECT_EQ(second.value("movieLastTime").toInt(), 2);

    const std::vector<QJsonObject> bodies = requests("playlog");
    ASSERT_EQ(bodies.size(), 2u);
    QStringList pieces;
    for (const QJsonObject& body : bodies) {
        pieces << body.value("lectureId").toString();
        EXPECT_EQ(body.value("action").toString(), QString("prepare"));
        EXPECT_EQ(body.value("studyId").toString(), QString("none"));
        EXPECT_FALSE(body.contains("osType"));
        EXPECT_EQ(body.value("playerInfo").toString(), QString("mxs"));
        EXPECT_EQ(body.value("version").toString(), QString("0.1"));
        EXPECT_EQ(body.value("playLog").toString(), QString("play log"));
        for (const char* key :
             {"playedTime", "playedMediaTime", "finalMediaTime", "lastMediaTime", "remainedTime"}) {
            EXPECT_TRUE(body.value(key).isDouble()) << key;
            EXPECT_EQ(body.value(key).toDouble(-1), 0.0) << key;
        }
        EXPECT_EQ(body.value("userId").toString(), QString("test01"));
        EXPECT_EQ(body.value("payId").toString(), QString("110053"));
        EXPECT_EQ(body.value("extraId").toString(), QString("__0"));
        EXPECT_EQ(body.value("playLogSave").toString(), QString("Y"));
    }
    pieces.sort();
    EXPECT_EQ(pieces, (QStringList{"4501", "4502"}));
    expectWellFormed();
}

TEST_F(PlayLogTest, PreparationReportsOnceWhenEveryPieceHasAnswered) {
    struct Case {
        const char* name;
        QJsonObject faults;
        QStringList reported;  // lecture ids of the reported records, in order
    };
    const QJsonObject refuse{{"refuse", QJsonObject{{"resultCode", "201"}}}};
    const Case cases[] = {
        {"first refused, second accepted", {{"playlog:prepare:4501", refuse}}, {"4502"}},
        {"first accepted, second refused", {{"playlog:prepare:4502", refuse}}, {"4501"}},
        {"both refused", {{"playlog:prepare", refuse}}, {}},
        {"first dropped", {{"playlog:prepare:4501", QJsonObject{{"drop", true}}}}, {"4502"}},
        {"second answered with HTTP 500",
         {{"playlog:prepare:4502", QJsonObject{{"status", 500}}}},
         {"4501"}},
        {"first answered with garbage",
         {{"playlog:prepare:4501", QJsonObject{{"garbage", true}}}},
         {"4502"}},
        {"none", {}, {"4501", "4502"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startSite(c.faults);
        const std::vector<QVariantList> reports = prepare(launch("4501,4502"));
        ASSERT_EQ(reports.size(), 1u);
        QStringList ids;
        for (const QVariant& record : reports[0])
            ids << record.toMap().value("lectureId").toString();
        EXPECT_EQ(ids, c.reported);
    }
}

TEST_F(PlayLogTest, UnsendablePiecesCountAsFailures) {
    struct Case {
        const char* name;
        QVariantMap siteInfoChanges;
        QVariantMap launchChanges;  // an invalid value removes the key
        int requestsSent;
        QStringList reported;
    };
    const Case cases[] = {
        {"site option without playLogSave", {{"playLogSave", QVariant()}}, {}, 0, {}},
        {"site option without playLogUrl", {{"playLogUrl", QVariant()}}, {}, 0, {}},
        {"playLogUrl not http", {{"playLogUrl", "file:///etc/passwd"}}, {}, 0, {}},
        {"launch without userId", {}, {{"userId", QVariant()}}, 0, {}},
        // Another site's request is never sent with DEMO1's records.
        {"site without stored records", {}, {{"siteId", "OTHER"}}, 0, {}},
        {"empty pieces count", {}, {{"lectureId", "4501,"}}, 2, {"4501", ""}},
        {"no lectureId", {}, {{"lectureId", QVariant()}}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startSite({}, c.siteInfoChanges);
        QVariantMap parameters = launch("4501,4502");
        parameters = changed(parameters, c.launchChanges);
        const std::vector<QVariantList> reports = prepare(parameters);
        ASSERT_EQ(reports.size(), 1u);
        QStringList ids;
        for (const QVariant& record : reports[0])
            ids << record.toMap().value("lectureId").toString();
        EXPECT_EQ(ids, c.reported);
        EXPECT_EQ(requests("playlog").size(), size_t(c.requestsSent));
    }
}

TEST_F(PlayLogTest, APreparationWhoseAnswerNeverComesReportsAtItsTimeLimit) {
    // The limit leaves the prompt answer time enough in a slow (sanitizer) build.
    startSite(QJsonObject{{"playlog:prepare:4502", QJsonObject{{"delayMs", 20000}}}});
    SiteRequest::setTimeLimitMs(4000);
    const std::vector<QVariantList> reports = prepare(launch("4501,4502"));
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].size(), 1);
    EXPECT_EQ(reports[0][0].toMap().value("lectureId").toString(), QString("4501"));
}

TEST_F(PlayLogTest, RunningLogCarriesTheEngineTimesAsFloats) {
    startSite();
    const PlayLogTimes times{0.1f, 20.5f, 3.3f, 3.25f};
    const QString studyId = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
    QVariantMap record = prepared("4502");
    record.insert("movieLastTime", 2);
    PlayerLogManager().sendPlayerLogWithAction("update", studyId, times, record);
    ASSERT_TRUE(waitForRequests("playlog", 1));

    const QJsonObject body = requests("playlog").at(0);
    EXPECT_EQ(body.value("action").toString(), QString("update"));
    EXPECT_EQ(body.value("studyId").toString(), studyId);
    EXPECT_EQ(body.value("osType").toString(), QString("Mac"));
    EXPECT_EQ(body.value("lectureId").toString(), QString("4502"));
    EXPECT_EQ(body.value("playerInfo").toString(), QString("mxs"));
    // The 32-bit values themselves: 0.1f is not 0.1.
    EXPECT_EQ(body.value("playedTime").toDouble(), double(0.1f));
    EXPECT_NE(body.value("playedTime").toDouble(), 0.1);
    EXPECT_EQ(body.value("playedMediaTime").toDouble(), 20.5);
    EXPECT_EQ(body.value("finalMediaTime").toDouble(), double(3.3f));
    EXPECT_EQ(body.value("lastMediaTime").toDouble(), 3.25);
    EXPECT_EQ(body.value("remainedTime").toDouble(-1), 0.0);
    EXPECT_EQ(site_->records("playlog").at(0).value("answer").toString(), QString("101"));
    expectWellFormed();
}

TEST_F(PlayLogTest, RunningLogsThatAreNotSent) {
    struct Case {
        const char* name;
        QVariantMap recordChanges;  // an invalid value removes the key
    };
    const Case cases[] = {
        {"demo site", {{"siteId", "QXDE"}}},
        {"empty playLogUrl", {{"playLogUrl", ""}}},
        {"no playLogUrl", {{"playLogUrl", QVariant()}}},
        {"no payId", {{"payId", QVariant()}}},
        {"another site's record", {{"siteId", "OTHER"}}},
    };
    startSite();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap record = prepared("4502");
        record = changed(record, c.recordChanges);
        PlayerLogManager().sendPlayerLogWithAction("start", "S", PlayLogTimes{}, record);
    }
    // Without any prepared record at all.
    PlayerLogManager().sendPlayerLogWithAction("start", "S", PlayLogTimes{}, QVariantMap{});
    // One log that is sent marks the end of what the site receives.
    PlayerLogManager().sendPlayerLogWithAction("finish", "LAST", PlayLogTimes{}, prepared("4502"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto bodies = requests("playlog");
            return std::any_of(bodies.begin(), bodies.end(), [](const QJsonObject& body) {
                return body.value("studyId").toString() == "LAST";
            });
        },
        kWaitMs));
    const std::vector<QJsonObject> bodies = requests("playlog");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].value("studyId").toString(), QString("LAST"));
}

TEST_F(PlayLogTest, MarktimeIsTruncatedAndClampedTo32Bits) {
    struct Case {
        float time;
        const char* text;
    };
    const Case cases[] = {
        {12.9f, "12"},
        {0.0f, "0"},
        {-0.5f, "0"},
        {-12.9f, "-12"},
        {2147483520.0f, "2147483520"},
        {3.0e9f, "2147483647"},
        {-3.0e9f, "-2147483648"},
        {std::numeric_limits<float>::infinity(), "2147483647"},
        {-std::numeric_limits<float>::infinity(), "-2147483648"},
        {std::numeric_limits<float>::quiet_NaN(), "0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BookMarkManager::marktimeText(c.time), QString(c.text)) << c.time;
}

TEST_F(PlayLogTest, BookmarkGoesToTheSiteAndItsAnswerIsKept) {
    startSite();
    SiteManager* session = SiteManager::instance();
    const QVariantMap parameters = launch("4502");
    for (auto it = parameters.begin(); it != parameters.end(); ++it)
        session->setQueryValue(it.key(), it.value(), session->launchGeneration());
    session->setSiteInfoDic(siteInfo_);

    BookMarkManager().bookMark(12.9f, "save");
    ASSERT_TRUE(waitForRequests("bookmark", 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !session->bookMarkInfo().isEmpty(); }, kWaitMs));
    const QJsonObject body = requests("bookmark").at(0);
    EXPECT_EQ(body.value("marktime"), QJsonValue("12"));
    EXPECT_EQ(body.value("bookmarkType").toString(), QString("save"));
    EXPECT_EQ(body.value("saleId").toString(), QString("high"));
    EXPECT_EQ(body.value("lectureId").toString(), QString("4502"));
    EXPECT_EQ(body.value("playerInfo").toString(), QString("mxs"));
    EXPECT_EQ(session->bookMarkInfo().value("resultCode").toString(), QString("101"));
    expectWellFormed();

    // Without a bookMarkUrl, or with a launch value missing, nothing goes out.
    QVariantMap withoutUrl = siteInfo_;
    withoutUrl.remove("bookMarkUrl");
    session->setSiteInfoDic(withoutUrl);
    BookMarkManager().bookMark(1.0f, "delete");
    session->setSiteInfoDic(siteInfo_);
    session->reset();  // no launch parameters at all
    session->setSiteInfoDic(siteInfo_);
    BookMarkManager().bookMark(1.0f, "delete");
    // A bookmark that is sent marks the end of what the site receives.
    for (auto it = parameters.begin(); it != parameters.end(); ++it)
        session->setQueryValue(it.key(), it.value(), session->launchGeneration());
    BookMarkManager().bookMark(2.0f, "marker");
    ASSERT_TRUE(waitForRequests("bookmark", 2));
    EXPECT_EQ(requests("bookmark").at(1).value("bookmarkType").toString(), QString("marker"));
    EXPECT_EQ(site_->records("bookmark").size(), 2u);
}

TEST_F(PlayLogTest, DownloadedPreparationUsesEachSitesUserRecord) {
    startSite();
    LoginManager().saveUserInfo({{"siteId", kSite}, {"userId", "offline-user"}});
    auto notified = std::make_shared<std::vector<QVariantList>>();
    const auto token = NotificationCenter::defaultCenter().addObserver(
        PlayerLogManager::PrepareCompleteDownloadNotification, nullptr,
        [notified](const Notification& note) {
            notified->push_back(*std::static_pointer_cast<QVariantList>(note.object));
        });
    PlayerLogManager().sendPrepareLogDownload({downloaded("4501"), downloaded("4503")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notified->empty(); }, kWaitMs));
    NotificationCenter::defaultCenter().removeObserver(token);

    ASSERT_EQ(notified->size(), 1u);
    ASSERT_EQ(notified->at(0).size(), 2);
    EXPECT_EQ(notified->at(0)[0].toMap().value("lectureId").toString(), QString("4501"));
    EXPECT_EQ(notified->at(0)[1].toMap().value("lectureId").toString(), QString("4503"));
    EXPECT_FALSE(notified->at(0)[0].toMap().contains("extraId"));
    for (const QJsonObject& body : requests("playlog")) {
        EXPECT_EQ(body.value("playerInfo").toString(), QString("mxl"));
        EXPECT_EQ(body.value("userId").toString(), QString("offline-user"));
    }
    EXPECT_EQ(SiteManager::instance()->userInfo().value("userId").toString(),
              QString("offline-user"));
    EXPECT_TRUE(alerts().isEmpty());
    expectWellFormed();
}

TEST_F(PlayLogTest, DownloadedPreparationShowsEachFailure) {
    startSite(QJsonObject{
        {"playlog:prepare:4501", QJsonObject{{"refuse", QJsonObject{{"errorMsg", "not yours"}}}}},
        {"playlog:prepare:4503", QJsonObject{{"status", 500}}}});
    LoginManager().saveUserInfo({{"siteId", kSite}, {"userId", "offline-user"}});
    bool notified = false;
    bool marked = false;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        PlayerLogManager::PrepareCompleteDownloadNotification, nullptr,
        [&](const Notification& note) {
            (std::static_pointer_cast<QVariantList>(note.object)->size() == 1 ? marked : notified) =
                true;
        });
    PlayerLogManager().sendPrepareLogDownload(
        {downloaded("4501"), downloaded("4502"), downloaded("4503")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return alerts().size() >= 2; }, kWaitMs));
    // A preparation of one lecture asked for now sends and reports after those three.
    PlayerLogManager().sendPrepareLogDownload({downloaded("4502")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return marked; }, kWaitMs));
    NotificationCenter::defaultCenter().removeObserver(token);
    QStringList shown = alerts();
    shown.sort();
    EXPECT_EQ(shown, (QStringList{"not yours", PlayerLogManager::PrepareDownloadFailedMessage}));
    EXPECT_FALSE(notified);
}

// The client between the session record and the engine: each item's logs are built from its
// own preparation.
class PlayLogClientTest : public PlayLogTest {
protected:
    void SetUp() override {
        PlayLogTest::SetUp();
        client_ = std::make_shared<PlayLogClient>();
    }
    // Asks for the running logs `actions` of the item `studyId`, in order.
    void play(const QString& studyId, std::initializer_list<const char*> actions) {
        for (const char* action : actions)
            client_->sendPlayerLogWithAction(action, studyId, PlayLogTimes{});
    }
    // The running logs the site received, as "<action> <studyId> <lectureId>", sorted: logs
    // sent one after another may overtake each other on the wire.
    QStringList sortedRunningLogs() const {
        QStringList logs = runningLogs();
        logs.sort();
        return logs;
    }
    // The running logs the site received, as "<action> <studyId> <lectureId>".
    QStringList runningLogs() const {
        QStringList logs;
        for (const QJsonObject& body : requests("playlog")) {
            if (body.value("action").toString() == "prepare") continue;
            logs << body.value("action").toString() + " " + body.value("studyId").toString() + " " +
                        body.value("lectureId").toString();
        }
        return logs;
    }
    // Waits until the site has received the running log "<action> <studyId>" (a marker too).
    bool waitForArrival(const QString& arrival) const {
        return QTest::qWaitFor(
            [&] {
                for (const QJsonObject& line : site_->records("playlog")) {
                    const QJsonObject body = line.value("request").toObject();
                    if (body.value("action").toString() + " " + body.value("studyId").toString() ==
                        arrival)
                        return true;
                }
                return false;
            },
            kWaitMs);
    }
    // The actions the site received, in arrival order ("prepare 4501", "start A", ...).
    QStringList arrivals() const {
        QStringList list;
        for (const QJsonObject& body : requests("playlog")) {
            const QString action = body.value("action").toString();
            list << action + " " +
                        (action == "prepare" ? body.value("lectureId").toString()
                                             : body.value("studyId").toString());
        }
        return list;
    }
    std::shared_ptr<PlayLogClient> client_;
};

TEST_F(PlayLogClientTest, AStartWaitsForItsItemsPreparation) {
    // Each preparation is answered late, so the engine's "start" is asked for first.
    startSite(QJsonObject{{"playlog:prepare", QJsonObject{{"delayMs", 300}}}});
    client_->sendPrepareLog(launch("4501"));
    play("A", {"start", "update"});
    ASSERT_TRUE(waitForRequests("playlog", 3));
    // Continuous play: the finished item's "finish", then the next lecture's preparation and
    // its "start".
    play("A", {"finish"});
    client_->sendPrepareLog(launch("4502"));
    play("B", {"start"});
    // A late log of the first item still carries its own lecture.
    play("A", {"update"});
    ASSERT_TRUE(waitForRequests("playlog", 7));
    // A log asked for last is sent last.
    play(kMarker, {"update"});
    ASSERT_TRUE(waitForArrival("update " + kMarker));

    EXPECT_EQ(sortedRunningLogs(), (QStringList{"finish A 4501", "start A 4501", "start B 4502",
                                                "update A 4501", "update A 4501"}));
    const QStringList order = arrivals();
    EXPECT_LT(order.indexOf("prepare 4501"), order.indexOf("start A"));
    EXPECT_LT(order.indexOf("prepare 4502"), order.indexOf("start B"));
    // The session record took each report and asked for the "delete" bookmark after each.
    EXPECT_EQ(SiteManager::instance()->playLogInfo().value("lectureId").toString(),
              QString("4502"));
    EXPECT_EQ(playLogs_->bookmarks.size(), 2u);
    expectWellFormed();
}

TEST_F(PlayLogClientTest, AnItemWithAnEmptyPreparationSendsNoLogs) {
    startSite(QJsonObject{
        {"playlog:prepare:4502", QJsonObject{{"refuse", QJsonObject{{"resultCode", "201"}}}}}});
    client_->sendPrepareLog(launch("4501"));
    play("A", {"start"});
    ASSERT_TRUE(waitForRequests("playlog", 2));
    client_->sendPrepareLog(launch("4502"));
    play("B", {"start", "update", "finish"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return playLogs_->bookmarks.size() == 2; }, kWaitMs));
    // After the refusal the session record holds no prepared record; a new item's log finds
    // none either.
    play("C", {"start"});
    play("A", {"finish"});
    ASSERT_TRUE(waitForArrival("finish A"));  // sent last
    EXPECT_EQ(sortedRunningLogs(), (QStringList{"finish A 4501", "start A 4501"}));
    EXPECT_TRUE(SiteManager::instance()->playLogInfo().isEmpty());
}

TEST_F(PlayLogClientTest, ALogWaitingForItsPreparationKeepsItsLectureWhenANewLaunchStarts) {
    startSite(QJsonObject{{"playlog:prepare", QJsonObject{{"delayMs", 300}}}});
    client_->sendPrepareLog(launch("4501"));
    play("A", {"start"});
    // A new launch begins before the preparation reports, and its set-up fails.
    setSetupUrl("http://127.0.0.1:9/setup_mobile.php");
    ASSERT_TRUE(SiteManager::instance()->parseUrl(support::DemoSite::launchUrl(kSite, "4503")));
    ASSERT_TRUE(waitForRequests("playlog", 2));
    play("A", {"finish"});
    ASSERT_TRUE(waitForArrival("finish A"));  // sent last
    EXPECT_EQ(sortedRunningLogs(), (QStringList{"finish A 4501", "start A 4501"}));
    // The replaced launch's record never becomes the new launch's.
    EXPECT_TRUE(SiteManager::instance()->playLogInfo().isEmpty());
}

// Each launch sends its course, play-log preparation and lecture requests in that order: they
// start on the network thread one after another as the session record makes them, however long
// each takes to encipher or to read what it needs.
TEST_F(PlayLogClientTest, ALaunchSendsItsCoursePreparationAndLectureInThatOrder) {
    SiteManager* session = SiteManager::instance();
    session->reset();
    session->setPlayLogRequests(client_);
    site_ = std::make_unique<support::DemoSite>(support::DemoSite::defaultConfig(kSite, "AES"));
    ASSERT_TRUE(site_->isRunning()) << site_->errorString().toStdString();
    setSetupUrl(site_->setupUrl());

    std::mutex mutex;
    QStringList started;
    const NotificationCenter::Token token = NotificationCenter::defaultCenter().addObserver(
        BVNetworkingOperationDidStartNotification, nullptr, [&](const Notification& n) {
            const auto* operation = static_cast<const BVURLConnectionOperation*>(n.object.get());
            const QString path = operation->request().url().path();
            if (path != "/course.php" && path != "/playlog.php" && path != "/lecture.php") return;
            std::lock_guard lock(mutex);
            started.append(path.section('.', 0, 0).mid(1));
        });
    const auto startedCount = [&] {
        std::lock_guard lock(mutex);
        return started.size();
    };
    constexpr int kLaunches = 8;
    for (int launch = 0; launch < kLaunches; ++launch) {
        ASSERT_TRUE(session->parseUrl(support::DemoSite::launchUrl(kSite, "4502")));
        ASSERT_TRUE(QTest::qWaitFor([&] { return startedCount() == 3 * (launch + 1); }, kWaitMs));
        ASSERT_TRUE(waitForRequests("lecture", launch + 1));
    }
    NotificationCenter::defaultCenter().removeObserver(token);
    QStringList expected;
    for (int launch = 0; launch < kLaunches; ++launch)
        expected << "course"
                 << "playlog"
                 << "lecture";
    std::lock_guard lock(mutex);
    EXPECT_EQ(started.join(' ').toStdString(), expected.join(' ').toStdString());
}

// The whole session: a first launch's list plays on after a second launch fails (its lecture
// request or its set-up), and continuous play moves on in the first list. Every log carries the
// lecture that plays, never the second launch's.
TEST_F(PlayLogClientTest, TheListThatPlaysOnAfterAFailedLaunchLogsItsOwnLectures) {
    struct Case {
        const char* name;
        QJsonObject faults;  // hit only the second launch's requests
        // The failure has been dealt with once a log line holds `logged` or an alert shows
        // `alerted` (whichever is set).
        const char* logged;
        const char* alerted;
    };
    const Case cases[] = {
        {"second lecture request fails",
         {{"lecture", QJsonObject{{"status", 500}, {"after", 1}}}},
         "Error:",
         nullptr},
        {"second set-up refused",
         {{"setup",
           QJsonObject{{"refuse", QJsonObject{{"resultCode", "301"}, {"errorMsg", "closed"}}},
                       {"after", 2}}}},
         nullptr,
         "closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SiteManager* session = SiteManager::instance();
        session->reset();
        client_ = std::make_shared<PlayLogClient>();
        session->setPlayLogRequests(client_);
        QJsonObject config = support::DemoSite::defaultConfig(kSite, "AES");
        config["faults"] = c.faults;
        site_ = std::make_unique<support::DemoSite>(config);
        ASSERT_TRUE(site_->isRunning()) << site_->errorString().toStdString();
        setSetupUrl(site_->setupUrl());

        // The first launch: its list (4501, 4502, 4503) is stored and 4502 starts.
        ASSERT_TRUE(session->parseUrl(support::DemoSite::launchUrl(kSite, "4502")));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return session->lectureListArray().size() == 3; }, kWaitMs));
        play("A", {"start"});
        ASSERT_TRUE(waitForRequests("playlog", 2));

        // The second launch, for 4501, fails after its start.
        const quint64 first = session->launchGeneration();
        const LogCapture log;
        ASSERT_TRUE(session->parseUrl(support::DemoSite::launchUrl(kSite, "4501")));
        ASSERT_TRUE(site_->waitForRecords(
            [](const std::vector<QJsonObject>& lines) {
                return std::any_of(lines.begin(), lines.end(), [](const QJsonObject& line) {
                    return line.value("fault").toString().size() > 0;
                });
            },
            kWaitMs));
        ASSERT_TRUE(waitForWorkers());
        // The program has dealt with the failure.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return c.logged ? log.joined().contains(QLatin1String(c.logged))
                                : alerts().contains(QString::fromUtf8(c.alerted));
            },
            kWaitMs))
            << log.joined().toStdString() << "\nalerts: " << alerts().join(", ").toStdString();
        EXPECT_EQ(session->playingLaunch(), first);

        // The first list plays on: 4502 ends, continuous play moves to 4503.
        play("A", {"update", "finish"});
        session->reloadPlayLoginfo(2);
        play("B", {"start", "update", "finish"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return runningLogs().size() == 6; }, kWaitMs))
            << runningLogs().join(", ").toStdString();
        // A log asked for last is sent last.
        play(kMarker, {"update"});
        ASSERT_TRUE(waitForArrival("update " + kMarker));
        EXPECT_EQ(sortedRunningLogs(),
                  (QStringList{"finish A 4502", "finish B 4503", "start A 4502", "start B 4503",
                               "update A 4502", "update B 4503"}));
        // The second launch's parameters and record were left alone.
        EXPECT_EQ(session->queryDict().value("lectureId").toString(), QString("4501"));
        EXPECT_NE(session->playLogInfo().value("lectureId").toString(), QString("4503"));
        for (const QJsonObject& line : site_->records("playlog"))
            EXPECT_FALSE(line.contains("error")) << line.value("error").toString().toStdString();
    }
}

}  // namespace
