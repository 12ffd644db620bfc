#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <chrono>
#include <map>
#include <set>

#include "app/PayloadTransport.h"
#include "app/SiteListManager.h"
#include "native/ZuvoHTTPClient.h"
#include "platform/URLConnection.h"
#include "tests/app/LibraryFixture.h"
#include "tests/support/DemoSite.h"
#include "tests/support/LoopbackServer.h"

namespace {

constexpr int kWaitMs = 60000;

QStringList endpoints(const std::vector<QJsonObject>& records) {
    QStringList names;
    for (const auto& record : records) names << record.value("endpoint").toString();
    return names;
}

std::set<QString> keysOf(const QJsonObject& object) {
    const QStringList keys = object.keys();
    return {keys.begin(), keys.end()};
}

// The target of the marker requests of settled().
constexpr char kMarkerPath[] = "/marker";

// The requests `server` got, the markers of settled() left out.
size_t requestsBesideMarkers(const support::LoopbackServer& server) {
    size_t count = 0;
    for (const auto& request : server.requests()) count += request.target != kMarkerPath;
    return count;
}

bool isOwnerOnlyFile(const QString& path) {
    const auto mode = QFileInfo(path).permissions();
    return QFileInfo(path).isFile() && (mode & QFileDevice::ReadOwner) &&
           !(mode & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                     QFileDevice::WriteOther));
}

class SiteSetupTest : public LibraryTest {
protected:
    // Runs one launch of the demo catalogue and waits for its lecture list.
    bool launchAndWaitForLectures(const support::DemoSite& site, const QString& siteId) {
        setSetupUrl(site.setupUrl());
        if (!SiteManager::instance()->parseUrl(support::DemoSite::launchUrl(siteId))) return false;
        return QTest::qWaitFor(
            [] { return SiteManager::instance()->lectureListArray().size() == 3; }, kWaitMs);
    }
    // Waits until what the program has started so far has run its course: twice over, the workers
    // run dry and a marker request sent to `baseUrl` through the transport every site request takes
    // is answered. A request the program started before a marker goes out before it, and one that
    // an answer that came before a marker starts goes out before the next marker.
    static bool settled(const QString& baseUrl) {
        for (int round = 0; round < 2; ++round) {
            if (!waitForWorkers()) return false;
            auto answered = std::make_shared<bool>(false);
            PayloadTransport::exchange(
                baseUrl + kMarkerPath, {}, {"AES", std::nullopt},
                [answered](PayloadTransport::ExchangeResult&&) { *answered = true; });
            if (!QTest::qWaitFor([&] { return *answered; }, kWaitMs)) return false;
        }
        return waitForWorkers();
    }
};

// Every file of the library folder below `root`, by relative path, with its bytes.
std::map<QString, QByteArray> libraryFiles(const QString& root) {
    std::map<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        files[QDir(root).relativeFilePath(path)] =
            file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    return files;
}

// Sets the whole-request time limit of both clients for the life of the object.
class ShortTimeLimits {
public:
    explicit ShortTimeLimits(std::chrono::milliseconds limit) {
        ZuvoHTTPClient::setTimeLimit(limit);
        URLConnection::setTimeLimit(limit);
    }
    ~ShortTimeLimits() {
        ZuvoHTTPClient::setTimeLimit({});
        URLConnection::setTimeLimit({});
    }
};

class SiteSetupRoadTest : public SiteSetupTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(SiteSetupRoadTest, WholeRoadAgainstTheDemoSite) {
    const QString method = GetParam();
    QJsonObject config = support::DemoSite::defaultConfig("DEMO1", method);
    // A value only the set-up answer holds: the blocking and the asynchronous set-up both
    // read that answer, and neither may log it.
    config["setupAnswer"] = QJsonObject{{"notice", "set-up answer only: 7Q2-notice"}};
    support::DemoSite site(config);
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    LogCapture log;
    ASSERT_TRUE(launchAndWaitForLectures(site, "DEMO1"));
    ASSERT_TRUE(site.waitForRecords(
        [](const auto& records) {
            const QStringList names = endpoints(records);
            return names.contains("icon") && names.contains("splash") && names.contains("course");
        },
        kWaitMs));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // The course answer is stored off the GUI thread, maybe after the lecture list.
            return QFileInfo::exists(rootPath() + "/DEMO1/splash.png") &&
                   QFileInfo::exists(rootPath() + "/DEMO1/icon.png") &&
                   QFileInfo::exists(rootPath() + "/DEMO1/266/266.json");
        },
        kWaitMs));

    // Wire order: the blocking set-up call, the asynchronous one, then the site option.
    const auto records = site.records();
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(endpoints(records).mid(0, 3), (QStringList{"setup", "setup", "manager"}));
    const std::set<QString> setupKeys{"type",      "siteId", "deviceId",  "appVersion",
                                      "osVersion", "osType", "lmsDomain", "extraId"};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].value("cipher").toString(), "AES");
        EXPECT_EQ(records[i].value("key").toString(), "builtin");
        const QJsonObject request = records[i].value("request").toObject();
        EXPECT_EQ(keysOf(request), setupKeys);
        EXPECT_EQ(request.value("type").toString(), "siteInfo");
        EXPECT_EQ(request.value("osType").toString(), "Mac");
        EXPECT_EQ(request.value("deviceId").toString().size(), 64);
    }
    const QJsonObject option = records[2].value("request").toObject();
    EXPECT_EQ(records[2].value("cipher").toString(), method);
    EXPECT_EQ(option.value("type").toString(), "boolOpt");
    for (const char* key : {"resultCode", "managerUrl", "encryptMethod", "osVersion", "lmsDomain"})
        EXPECT_TRUE(option.contains(key)) << key;
    for (const auto& record : site.records()) {
        const QString endpoint = record.value("endpoint").toString();
        if (endpoint == "course" || endpoint == "lecture") {
            EXPECT_EQ(record.value("cipher").toString(), method) << endpoint.toStdString();
            EXPECT_FALSE(record.contains("error"))
                << record.value("error").toString().toStdString();
        }
    }

    // The launch parameters gained the four keys of the answers.
    const QVariantMap query = SiteManager::instance()->queryDict();
    for (const char* key : {"subtitleType", "enableOffline", "lectureUrl", "courseUrl"})
        EXPECT_TRUE(query.contains(key)) << key;
    EXPECT_TRUE(query.value("lectureUrl").toString().startsWith(site.baseUrl()));

    // The library holds both site records and the catalogue, owner-only, deciphering.
    ASSERT_TRUE(QTest::qWaitFor([] { return SiteManager::instance()->courseInfoDic().isValid(); },
                                kWaitMs));
    ASSERT_TRUE(waitForWorkers());
    for (const QString& file :
         {QString("DEMO1/DEMO1_s.json"), QString("DEMO1/DEMO1.json"), QString("DEMO1/266/266.json"),
          QString("DEMO1/266/lecture.json"), QString("DEMO1/icon.png")})
        EXPECT_TRUE(isOwnerOnlyFile(rootPath() + "/" + file)) << file.toStdString();
    EXPECT_EQ(readLibraryJson("PravikPlayer/DEMO1", "DEMO1_s.json").toMap().value("encryptMethod"),
              method);
    const QVariantMap info = readLibraryJson("PravikPlayer/DEMO1", "DEMO1.json").toMap();
    EXPECT_EQ(info.value("resultCode").toString(), "101");
    EXPECT_EQ(readLibraryJson("PravikPlayer/DEMO1/266", "lecture.json").toList().size(), 3);

    // Logs hold neither the site's key nor answer bodies.
    const QString secret = info.value("secretKey").toString();
    ASSERT_FALSE(secret.isEmpty());
    EXPECT_FALSE(log.joined().contains(secret));
    EXPECT_FALSE(log.joined().contains("counting tones"));
    EXPECT_EQ(readLibraryJson("PravikPlayer/DEMO1", "DEMO1_s.json").toMap().value("notice"),
              "set-up answer only: 7Q2-notice");
    EXPECT_FALSE(log.joined().contains("7Q2-notice"));
    const QString managerUrl = readLibraryJson("PravikPlayer/DEMO1", "DEMO1_s.json")
                                   .toMap()
                                   .value("managerUrl")
                                   .toString();
    ASSERT_FALSE(managerUrl.isEmpty());
    EXPECT_FALSE(log.joined().contains(managerUrl));
    EXPECT_TRUE(log.joined().contains("result code : 101"));
    EXPECT_TRUE(alerts().isEmpty()) << alerts().join("|").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SiteSetupRoadTest, ::testing::Values("AES", "NONE"));

// The two set-up values the launch parameters take over keep the JSON type the site sent, in
// the launch parameters and in the lecture request they are passed on in.
TEST_F(SiteSetupTest, SetupValuesKeepTheirJsonType) {
    struct Case {
        QJsonValue subtitleType, enableOffline;
        QMetaType::Type subtitleMeta, offlineMeta;
    } cases[] = {
        {QJsonValue(2), QJsonValue(true), QMetaType::LongLong, QMetaType::Bool},
        {QJsonValue("N"), QJsonValue("false"), QMetaType::QString, QMetaType::QString},
        {QJsonValue(1.5), QJsonValue(false), QMetaType::Double, QMetaType::Bool},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subtitleType.toVariant().toString().toStdString());
        QJsonObject config = support::DemoSite::defaultConfig("DEMO1", "AES");
        config["setupAnswer"] =
            QJsonObject{{"subtitleType", c.subtitleType}, {"enableOffline", c.enableOffline}};
        support::DemoSite site(config);
        ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
        SiteManager::instance()->setLectureListArray({});
        ASSERT_TRUE(launchAndWaitForLectures(site, "DEMO1"));
        const QVariantMap query = SiteManager::instance()->queryDict();
        EXPECT_EQ(query.value("subtitleType").typeId(), c.subtitleMeta);
        EXPECT_EQ(query.value("enableOffline").typeId(), c.offlineMeta);
        EXPECT_EQ(QJsonValue::fromVariant(query.value("subtitleType")), c.subtitleType);
        EXPECT_EQ(QJsonValue::fromVariant(query.value("enableOffline")), c.enableOffline);
        bool sawLecture = false;
        for (const auto& record : site.records()) {
            if (record.value("endpoint").toString() != "lecture") continue;
            sawLecture = true;
            const QJsonObject request = record.value("request").toObject();
            EXPECT_EQ(request.value("subtitleType"), c.subtitleType);
            EXPECT_EQ(request.value("enableOffline"), c.enableOffline);
        }
        EXPECT_TRUE(sawLecture);
    }
}

// Faults of the demo site: what the user is told and what the library keeps.
TEST_F(SiteSetupTest, RefusalsAndFailuresEndTheLaunch) {
    struct Case {
        const char* name;
        QJsonObject faults;
        QString alert;
        bool secuStored;
        bool optionSent;
        QJsonObject siteOption = {};  // laid over the site-option answer
    };
    const QJsonObject refuseSetup{
        {"setup", QJsonObject{{"refuse", QJsonObject{{"resultCode", "301"},
                                                     {"errorMsg", "등록되지 않은 사이트"}}}}}};
    const QJsonObject refuseOption{
        {"manager",
         QJsonObject{{"refuse", QJsonObject{{"resultCode", "500"}, {"errorMsg", "closed"}}}}}};
    const Case cases[] = {
        {"setup refused", refuseSetup, "등록되지 않은 사이트", false, false},
        {"setup garbage", QJsonObject{{"setup", QJsonObject{{"garbage", true}}}},
         SiteListManager::SetupFailedMessage, false, false},
        {"setup status", QJsonObject{{"setup", QJsonObject{{"status", 500}}}},
         SiteListManager::SetupFailedMessage, false, false},
        {"setup dropped", QJsonObject{{"setup", QJsonObject{{"drop", true}}}},
         SiteListManager::SetupFailedMessage, false, false},
        {"option refused", refuseOption, "closed", true, true},
        {"option garbage", QJsonObject{{"manager", QJsonObject{{"garbage", "not*base64"}}}},
         SiteListManager::SiteOptionFailedMessage, true, true},
        {"option status", QJsonObject{{"manager", QJsonObject{{"status", 404}}}},
         SiteListManager::SiteOptionFailedMessage, true, true},
        {"option without lectureUrl",
         {},
         SiteListManager::SiteOptionFailedMessage,
         true,
         true,
         QJsonObject{{"lectureUrl", QJsonValue::Null}}},
        {"option with a file lectureUrl",
         {},
         SiteListManager::SiteOptionFailedMessage,
         true,
         true,
         QJsonObject{{"lectureUrl", "file:///etc/passwd"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject config = support::DemoSite::defaultConfig("DEMO1", "AES");
        config["faults"] = c.faults;
        if (!c.siteOption.isEmpty()) config["siteOption"] = c.siteOption;
        support::DemoSite site(config);
        ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
        setSetupUrl(site.setupUrl());
        presenter_->shown.clear();
        QDir(rootPath()).removeRecursively();
        ASSERT_TRUE(SiteManager::instance()->parseUrl(support::DemoSite::launchUrl("DEMO1")));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !presenter_->shown.empty(); }, kWaitMs));
        ASSERT_TRUE(settled(site.baseUrl()));  // nothing further may follow
        EXPECT_EQ(alerts(), QStringList{c.alert});
        EXPECT_EQ(QFileInfo::exists(rootPath() + "/DEMO1/DEMO1_s.json"), c.secuStored);
        EXPECT_FALSE(QFileInfo::exists(rootPath() + "/DEMO1/DEMO1.json"));
        const QStringList names = endpoints(site.records());
        // A dropped connection may be tried again by the transport; every other answer is
        // asked for exactly twice (blocking, then asynchronous).
        if (QString(c.name) == "setup dropped") {
            EXPECT_GE(names.count("setup"), 2);
        } else {
            EXPECT_EQ(names.count("setup"), 2);
        }
        EXPECT_EQ(names.contains("manager"), c.optionSent);
        EXPECT_FALSE(names.contains("course") || names.contains("lecture"));
    }
}

// Answers a loopback server gives: set-up answers that decode but must not be used.
TEST_F(SiteSetupTest, UnusableSetupAnswersAreFailures) {
    const QVariantMap good{{"resultCode", "101"},
                           {"errorMsg", ""},
                           {"encryptMethod", "AES"},
                           {"subtitleType", "N"},
                           {"enableOffline", "false"}};
    struct Case {
        const char* name;
        QVariantMap answer;
        QString alert;
    };
    QVariantMap noManager = good;
    QVariantMap fileManager = good;
    fileManager["managerUrl"] = "file:///etc/passwd";
    QVariantMap unknownCipher = good;
    unknownCipher["managerUrl"] = "http://127.0.0.1:9/manager";
    unknownCipher["encryptMethod"] = "DES";
    QVariantMap numericCode = unknownCipher;
    numericCode["encryptMethod"] = "AES";
    numericCode["resultCode"] = 101;
    numericCode["errorMsg"] = "numeric";
    const Case cases[] = {
        {"no managerUrl", noManager, SiteListManager::SetupFailedMessage},
        {"file managerUrl", fileManager, SiteListManager::SetupFailedMessage},
        {"unknown cipher", unknownCipher, SiteListManager::SetupFailedMessage},
        {"numeric result code", numericCode, "numeric"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray body = seal(c.answer, "AES");
        support::LoopbackServer server([body](const support::HttpRequestRecord&) {
            support::HttpReply reply;
            reply.body = body;
            return reply;
        });
        setSetupUrl(server.baseUrl() + "/setup_mobile.php");
        presenter_->shown.clear();
        ASSERT_TRUE(SiteManager::instance()->parseUrl(
            "zuvoplayer://lms.example?s=S9&u=u&c=1&p=2&t=stream&l=3&sid=x&e=y"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !presenter_->shown.empty(); }, kWaitMs));
        ASSERT_TRUE(settled(server.baseUrl()));
        EXPECT_EQ(alerts(), QStringList{c.alert});
        EXPECT_EQ(requestsBesideMarkers(server), 2u);  // the two set-up calls, nothing more
        EXPECT_FALSE(QFileInfo::exists(rootPath() + "/S9/S9_s.json"));
    }
}

TEST_F(SiteSetupTest, UnreachableServiceShowsTheSetupAlertOnce) {
    QString url;
    {
        support::LoopbackServer closed(
            [](const support::HttpRequestRecord&) { return support::HttpReply{}; });
        url = closed.baseUrl() + "/setup_mobile.php";
    }
    setSetupUrl(url);
    LogCapture log;
    ASSERT_TRUE(SiteManager::instance()->parseUrl(
        "zuvoplayer://lms.example?s=S9&u=u&c=1&p=2&t=stream&l=3&sid=x&e=y"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !presenter_->shown.empty(); }, kWaitMs));
    const support::LoopbackServer marker(
        [](const support::HttpRequestRecord&) { return support::HttpReply{}; });
    ASSERT_TRUE(settled(marker.baseUrl()));
    EXPECT_EQ(alerts(), QStringList{SiteListManager::SetupFailedMessage});
    EXPECT_TRUE(log.joined().contains("Error: "));
}

// A launch superseded while its set-up answer is on its way sends nothing further and stores
// nothing; the newer launch runs to its site option.
TEST_F(SiteSetupTest, SupersededLaunchIsDropped) {
    const QVariantMap answer{{"resultCode", "101"},
                             {"encryptMethod", "NONE"},
                             {"subtitleType", "N"},
                             {"enableOffline", "false"},
                             {"managerUrl", "http://127.0.0.1:9/never"}};
    // The old launch's set-up answers are sent late; they are counted as they come and go.
    std::atomic<int> oldReceived{0};
    std::atomic<int> oldAnswered{0};
    support::LoopbackServer server([&](const support::HttpRequestRecord& request) {
        support::HttpReply reply;
        const QVariantMap opened = open(request.body, "AES");
        if (request.target.startsWith("/setup")) {
            QVariantMap mine = answer;
            mine["managerUrl"] = QStringLiteral("http://127.0.0.1:%1/manager/%2")
                                     .arg(request.header("Host").split(':').value(1).toInt())
                                     .arg(opened.value("siteId").toString());
            reply.body = seal(mine, "AES");
            if (opened.value("siteId") == "OLD" && ++oldReceived)
                reply.raw = [&oldAnswered, body = reply.body](const support::RawWriter& out) {
                    if (out.pause(400))
                        out.send("HTTP/1.1 200 OK\r\nContent-Length: " +
                                 QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    ++oldAnswered;
                };
        } else {
            reply.body = seal(QVariantMap{{"resultCode", "900"}, {"errorMsg", "stop"}}, "NONE");
        }
        return reply;
    });
    setSetupUrl(server.baseUrl() + "/setup_mobile.php");
    ASSERT_TRUE(SiteManager::instance()->parseUrl(
        "zuvoplayer://lms.example?s=OLD&u=u&c=1&p=2&t=stream&l=3&sid=x&e=y"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() >= 1; }, kWaitMs));
    ASSERT_TRUE(SiteManager::instance()->parseUrl(
        "zuvoplayer://lms.example?s=NEW&u=u&c=1&p=2&t=stream&l=3&sid=x&e=y"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !presenter_->shown.empty(); }, kWaitMs));
    // The old launch's answers have come, and what they started has gone out (its set-up
    // requests go one after the other).
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return oldAnswered > 0 && oldAnswered == oldReceived; },
                                    kWaitMs));
        ASSERT_TRUE(settled(server.baseUrl()));
    }
    QStringList targets;
    for (const auto& request : server.requests()) targets << QString::fromLatin1(request.target);
    EXPECT_FALSE(targets.contains("/manager/OLD"));
    EXPECT_TRUE(targets.contains("/manager/NEW"));
    EXPECT_FALSE(QFileInfo::exists(rootPath() + "/OLD/OLD_s.json"));
    EXPECT_TRUE(QFileInfo::exists(rootPath() + "/NEW/NEW_s.json"));
    EXPECT_EQ(alerts(), QStringList{"stop"});
    EXPECT_EQ(SiteManager::instance()->queryDict().value("siteId").toString(), "NEW");
}

}  // namespace

namespace {

// Site images: only web URLs, at most 10 MB, and a failed fetch leaves the former file whole.
TEST_F(SiteSetupTest, SiteImagesAreCappedAndReplacedWhole) {
    const QByteArray small(3000, 'p');
    const QByteArray huge(SiteListManager::MaximumImageSize + 1, 'h');
    support::LoopbackServer server([&](const support::HttpRequestRecord& request) {
        support::HttpReply reply;
        if (request.target == "/small.png")
            reply.body = small;
        else if (request.target == "/huge.png")
            reply.body = huge;
        else if (request.target == "/huge-chunked.png") {
            reply.body = huge;
            reply.chunked = true;
            reply.chunkSize = 1 << 20;
        } else
            reply.status = 404, reply.body = "missing";
        return reply;
    });
    const QString file = rootPath() + "/S1/icon.png";
    const auto fileBytes = [&] {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
    };
    SiteListManager().downloadImageWithUrl(server.baseUrl() + "/small.png",
                                           "PravikPlayer/S1/icon.png");
    ASSERT_TRUE(QTest::qWaitFor([&] { return fileBytes() == small; }, kWaitMs));
    EXPECT_TRUE(isOwnerOnlyFile(file));

    struct Case {
        const char* name;
        QString url;
        QString path;
        bool fetched;
    };
    const Case cases[] = {
        {"too large", server.baseUrl() + "/huge.png", "PravikPlayer/S1/icon.png", true},
        {"too large, chunked", server.baseUrl() + "/huge-chunked.png", "PravikPlayer/S1/icon.png",
         true},
        {"not found", server.baseUrl() + "/absent.png", "PravikPlayer/S1/icon.png", true},
        {"file URL", "file://" + file, "PravikPlayer/S1/icon.png", false},
        {"outside the root", server.baseUrl() + "/small.png", "PravikPlayer/../icon.png", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const size_t before = server.requests().size();
        SiteListManager().downloadImageWithUrl(c.url, c.path);
        if (c.fetched) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return log.joined().contains("ERR: "); }, kWaitMs));
        } else {
            // Refused before anything is sent; a fetch started after it is the next request.
            EXPECT_TRUE(log.joined().contains("image not fetched"));
            SiteListManager().downloadImageWithUrl(server.baseUrl() + "/small.png",
                                                   "PravikPlayer/S1/icon.png");
            ASSERT_TRUE(server.waitForRequests(before + 1, kWaitMs));
            ASSERT_TRUE(QTest::qWaitFor([&] { return log.joined().contains("RES: "); }, kWaitMs));
            ASSERT_TRUE(waitForWorkers());
            ASSERT_EQ(server.requests().size(), before + 1);
            EXPECT_EQ(server.requests().back().target, "/small.png");
        }
        EXPECT_EQ(fileBytes(), small);
        EXPECT_EQ(QDir(rootPath() + "/S1").entryList(QDir::Files | QDir::Hidden),
                  QStringList{"icon.png"});
    }
    EXPECT_FALSE(QFileInfo::exists(dataPath() + "/icon.png"));
}

// An image that cannot be put in place is reported with the reason and leaves no partial file;
// a link planted as the image is replaced, never written through.
TEST_F(SiteSetupTest, SiteImageWritesFollowNoLinkAndReportTheirFailure) {
    const QByteArray image(2000, 'i');
    support::LoopbackServer server([&](const support::HttpRequestRecord&) {
        support::HttpReply reply;
        reply.body = image;
        return reply;
    });
    const QString folder = rootPath() + "/S2";
    ASSERT_TRUE(QDir().mkpath(folder + "/icon.png/kept"));
    const QString outside = dataPath() + "/outside.png";
    {
        QFile file(outside);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("outside");
    }
    ASSERT_TRUE(QFile::link(outside, folder + "/splash.png"));

    LogCapture log;
    SiteListManager().downloadImageWithUrl(server.baseUrl() + "/icon.png",
                                           "PravikPlayer/S2/icon.png");
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.joined().contains("ERR: "); }, kWaitMs));
    EXPECT_TRUE(log.joined().contains(folder + "/icon.png could not be put in place"))
        << log.joined().toStdString();
    EXPECT_TRUE(QFileInfo(folder + "/icon.png/kept").isDir());

    SiteListManager().downloadImageWithUrl(server.baseUrl() + "/splash.png",
                                           "PravikPlayer/S2/splash.png");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QFileInfo splash(folder + "/splash.png");
            return !splash.isSymLink() && splash.size() == image.size();
        },
        kWaitMs));
    QFile outsideFile(outside);
    ASSERT_TRUE(outsideFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(outsideFile.readAll(), "outside");
    EXPECT_TRUE(isOwnerOnlyFile(folder + "/splash.png"));
    ASSERT_TRUE(waitForWorkers());
    EXPECT_EQ(
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
        (QStringList{"icon.png", "splash.png"}));
}

}  // namespace

// A set-up service that feeds its answer a byte at a time never lets the request end: both
// set-up calls fail at the time limit and the launch ends with the set-up alert.
TEST_F(SiteSetupTest, SetupAtTheTimeLimitShowsTheSetupAlert) {
    const ShortTimeLimits limits(std::chrono::milliseconds(1500));
    support::LoopbackServer server([](const support::HttpRequestRecord& r) {
        support::HttpReply reply;
        if (r.target == kMarkerPath) return reply;
        reply.raw = support::drip("HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n",
                                  QByteArray(400, 'Q'), 100);
        return reply;
    });
    setSetupUrl(server.baseUrl() + "/setup_mobile.php");
    LogCapture log;
    ASSERT_TRUE(SiteManager::instance()->parseUrl(
        "zuvoplayer://lms.example?s=S9&u=u&c=1&p=2&t=stream&l=3&sid=x&e=y"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !presenter_->shown.empty(); }, kWaitMs));
    ASSERT_TRUE(settled(server.baseUrl()));  // nothing further may follow
    EXPECT_EQ(alerts(), QStringList{SiteListManager::SetupFailedMessage});
    EXPECT_TRUE(log.joined().contains("Error: "));
    // The blocking call, then the asynchronous one.
    EXPECT_EQ(requestsBesideMarkers(server), 2u);
    ASSERT_TRUE(waitForWorkers());
    EXPECT_FALSE(QFileInfo::exists(rootPath() + "/S9/S9_s.json"));
}

// The blocking and the asynchronous set-up request share one time limit: a set-up service that
// never answers ends the launch with the set-up alert once that limit has run out, however
// long each client would wait on its own (60 s here).
TEST_F(SiteSetupTest, BothSetupRequestsShareOneTimeLimit) {
    struct Case {
        const char* name;
        bool blockingFailsAtOnce;  // the blocking call is refused at once; only the other hangs
    };
    for (const Case& c : {Case{"nothing is ever answered", false},
                          Case{"the blocking call fails, the other is never answered", true}}) {
        SCOPED_TRACE(c.name);
        presenter_->shown.clear();
        SiteListManager::setSetupTimeLimit(std::chrono::milliseconds(2000));
        auto gate = std::make_shared<support::ReplyGate>();  // never opened
        auto seen = std::make_shared<std::atomic<int>>(0);
        support::LoopbackServer server([gate, seen, c](const support::HttpRequestRecord& r) {
            support::HttpReply reply;
            if (r.target == kMarkerPath) return reply;
            if (seen->fetch_add(1) == 0 && c.blockingFailsAtOnce) {
                reply.status = 500;
                return reply;
            }
            reply.gate = gate;
            return reply;
        });
        setSetupUrl(server.baseUrl() + "/setup_mobile.php");
        LogCapture log;
        ASSERT_TRUE(SiteManager::instance()->parseUrl(
            "zuvoplayer://lms.example?s=S9&u=u&c=1&p=2&t=stream&l=3&sid=x&e=y"));
        // Well inside either client's own 60 s.
        const bool shown = QTest::qWaitFor([&] { return !presenter_->shown.empty(); }, 30000);
        SiteListManager::setSetupTimeLimit({});
        ASSERT_TRUE(shown);
        ASSERT_TRUE(settled(server.baseUrl()));  // nothing further may follow
        EXPECT_EQ(alerts(), QStringList{SiteListManager::SetupFailedMessage});
        EXPECT_TRUE(log.joined().contains("Error: the site set-up took longer than 2000 ms"))
            << log.joined().toStdString();
        EXPECT_GE(seen->load(), c.blockingFailsAtOnce ? 2 : 1);
        EXPECT_LE(seen->load(), 2);
        // A new launch's set-up has the whole limit again.
        EXPECT_EQ(SiteListManager::setupTimeLimit(), std::chrono::milliseconds(60000));
    }
}

// An answer over the in-memory cap to the set-up, course or lecture request of a second launch
// is refused; the record that answer would have replaced stays as it was, byte for byte.
TEST_F(SiteSetupTest, AnswersOverTheCapLeaveTheStoredRecordsAsTheyWere) {
    const QString oversized(17 * 1024 * 1024, QLatin1Char('Q'));  // base64 alphabet throughout
    const struct {
        const char* endpoint;
        int after;         // requests of the endpoint in the first launch
        QStringList kept;  // the files that must not change (empty: the whole library)
    } cases[] = {
        {"setup", 2, {}},
        {"course", 1, {"DEMO1/266/266.json"}},
        {"lecture", 1, {"DEMO1/266/lecture.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        QJsonObject config = support::DemoSite::defaultConfig("DEMO1", "AES");
        config["faults"] =
            QJsonObject{{c.endpoint, QJsonObject{{"garbage", oversized}, {"after", c.after}}}};
        support::DemoSite site(config);
        ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
        QDir(rootPath()).removeRecursively();
        presenter_->shown.clear();
        ASSERT_TRUE(launchAndWaitForLectures(site, "DEMO1"));
        // The course and lecture answers are stored off the GUI thread.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return QFileInfo::exists(rootPath() + "/DEMO1/266/266.json") &&
                       QFileInfo::exists(rootPath() + "/DEMO1/266/lecture.json");
            },
            kWaitMs));
        ASSERT_TRUE(waitForWorkers());
        const std::map<QString, QByteArray> before = libraryFiles(rootPath());

        LogCapture log;
        ASSERT_TRUE(SiteManager::instance()->parseUrl(support::DemoSite::launchUrl("DEMO1")));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return log.joined().contains("larger than the accepted size"); }, kWaitMs));
        ASSERT_TRUE(settled(site.baseUrl()));  // whatever follows the refusal has run
        const std::map<QString, QByteArray> after = libraryFiles(rootPath());
        if (c.kept.isEmpty()) {
            EXPECT_TRUE(after == before);
            EXPECT_EQ(alerts(), QStringList{SiteListManager::SetupFailedMessage});
        }
        for (const QString& kept : c.kept) {
            ASSERT_TRUE(after.count(kept)) << kept.toStdString();
            EXPECT_TRUE(after.at(kept) == before.at(kept)) << kept.toStdString();
        }
    }
}

namespace {

// The time limit of the set-up, and the whole-request limit of both clients, for the life of
// the object.
class SetupLimits {
public:
    SetupLimits(std::chrono::milliseconds setup, std::chrono::milliseconds clients) {
        SiteListManager::setSetupTimeLimit(setup);
        ZuvoHTTPClient::setTimeLimit(clients);
        URLConnection::setTimeLimit(clients);
    }
    ~SetupLimits() {
        SiteListManager::setSetupTimeLimit({});
        ZuvoHTTPClient::setTimeLimit({});
        URLConnection::setTimeLimit({});
    }
};

// An answer that never ends: the head of an answer, a byte at a time, for as long as its
// client stays. `left` counts the requests whose client went away.
support::HttpReply heldAnswer(const std::shared_ptr<std::atomic<int>>& left) {
    support::HttpReply reply;
    reply.raw = [left](const support::RawWriter& out) {
        if (!out.send("HTTP/1.1 200 OK\r\nX-Held: ")) {
            ++*left;
            return;
        }
        while (out.pause(50)) {
            if (!out.send("w")) {
                ++*left;
                return;
            }
        }
    };
    return reply;
}

QString heldLaunchUrl(const QString& siteId) {
    return "zuvoplayer://lms.example?s=" + siteId + "&u=u&c=1&p=2&t=stream&l=3&sid=x&e=y";
}

// Ten launches whose set-up the service never answers, each replaced by the next, then one that
// it answers: that one runs its whole road while the ten stay unanswered, and each of the ten
// has ended its blocking call (its connection closed) without sending anything after it. Every
// limit is ten minutes here, so only the replacement can end them.
TEST_F(SiteSetupTest, ReplacedLaunchesHoldUpNoLaterLaunch) {
    const SetupLimits limits(std::chrono::minutes(10), std::chrono::minutes(10));
    auto left = std::make_shared<std::atomic<int>>(0);
    support::LoopbackServer held(
        [left](const support::HttpRequestRecord&) { return heldAnswer(left); });
    support::DemoSite site;
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    setSetupUrl(held.baseUrl() + "/setup_mobile.php");
    constexpr int kHeld = 10;
    for (int i = 0; i < kHeld; ++i) {
        ASSERT_TRUE(SiteManager::instance()->parseUrl(heldLaunchUrl("HELD" + QString::number(i))));
        // Its blocking call is out before the next launch replaces it.
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return held.requests().size() == size_t(i + 1); }, kWaitMs));
    }
    ASSERT_TRUE(launchAndWaitForLectures(site, "DEMO1"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return left->load() == kHeld; }, kWaitMs))
        << left->load() << " of the held calls ended";
    ASSERT_TRUE(waitForWorkers());
    EXPECT_EQ(held.requests().size(), size_t(kHeld));  // no asynchronous set-up followed them
    EXPECT_EQ(site.records("setup").size(), 2u);
    EXPECT_TRUE(alerts().isEmpty()) << alerts().join("|").toStdString();
}

// A launch whose asynchronous set-up hangs, replaced by one that runs its whole road: the hung
// request is cancelled (its connection closed; the clients' own limits are ten minutes), and
// when the replaced launch's set-up time limit runs out later, nothing is shown over the launch
// that replaced it.
TEST_F(SiteSetupTest, AReplacedLaunchWhoseSetupHangedEndsWithoutAnAlert) {
    const SetupLimits limits(std::chrono::seconds(8), std::chrono::minutes(10));
    auto left = std::make_shared<std::atomic<int>>(0);
    auto seen = std::make_shared<std::atomic<int>>(0);
    // The blocking call fails at once, so the set-up's time limit is all that ends the other.
    support::LoopbackServer server([left, seen](const support::HttpRequestRecord&) {
        if (seen->fetch_add(1) > 0) return heldAnswer(left);
        support::HttpReply reply;
        reply.status = 500;
        return reply;
    });
    support::DemoSite site;
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    setSetupUrl(server.baseUrl() + "/setup_mobile.php");
    LogCapture log;
    ASSERT_TRUE(SiteManager::instance()->parseUrl(heldLaunchUrl("OLD")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 2; }, kWaitMs));

    ASSERT_TRUE(launchAndWaitForLectures(site, "DEMO1"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return left->load() == 1; }, kWaitMs));
    // The replaced launch's time limit runs out: its set-up is found superseded.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return log.joined().contains("site OLD: answer of a superseded launch dropped") ||
                   !presenter_->shown.empty();
        },
        kWaitMs));
    EXPECT_TRUE(alerts().isEmpty()) << alerts().join("|").toStdString();
    EXPECT_EQ(SiteManager::instance()->queryDict().value("siteId").toString(), "DEMO1");
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
