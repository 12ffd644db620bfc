// The zuvoplayer program run against the demo site on 127.0.0.1, through its whole launch road.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "crypto/QLCryptor.h"
#include "tests/support/DemoSite.h"
#include "tests/support/PlayerRun.h"

#ifndef ZUVO_PLAYER_BIN
#define ZUVO_PLAYER_BIN ""
#endif

namespace {

const QString kSetupAlert = QStringLiteral("사이트 정보를 가져오는데 실패했습니다.");
const QString kRefusedLaunchAlert = QStringLiteral("실행 주소가 올바르지 않습니다.");
// The bound of a wait for something the program does: generous, as a loaded machine starts
// the program, its player and its worker threads late; a wait that sees its event ends at once.
constexpr int kEventWaitMs = support::PlayerRun::kDefaultWaitMs;

using support::PlayerRun;

// The credential the media endpoint asks for in the tests that play.
const QString kMediaCredential = QStringLiteral("lecturer:e2e-media-s3cret");

// The demo site "DEMO1" (AES) serving the sample clips behind kMediaCredential; nullopt when
// there are no sample clips.
std::optional<QJsonObject> mediaSiteConfig() {
    const QString clips = support::DemoSite::clipsDir();
    if (clips.isEmpty()) return std::nullopt;
    QJsonObject config = support::DemoSite::defaultConfig("DEMO1", "AES");
    config["mediaDir"] = clips;
    config["mediaCredential"] = kMediaCredential;
    return config;
}

QStringList endpoints(const std::vector<QJsonObject>& records) {
    QStringList names;
    for (const QJsonObject& record : records) names.append(record.value("endpoint").toString());
    return names;
}

QStringList sortedKeys(const QJsonObject& object) {
    QStringList keys = object.keys();
    keys.sort();
    return keys;
}

// A library file deciphered with the built-in password (or `password`) and parsed.
QJsonDocument libraryJson(const QString& path, const QString& password = {}) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const auto plain =
        password.isEmpty()
            ? QLCryptor().decryptToDataWithData(file.readAll(), QStringLiteral("AES"))
            : QLCryptor().decryptToDataWithData(file.readAll(), QStringLiteral("AES"), password);
    return plain ? QJsonDocument::fromJson(*plain) : QJsonDocument();
}

mode_t modeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The test's own connection to the X server the program shows its windows on ($DISPLAY).
class XDisplay {
public:
    XDisplay() : connection_(xcb_connect(nullptr, nullptr)) {}
    ~XDisplay() { xcb_disconnect(connection_); }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool isOpen() const { return !xcb_connection_has_error(connection_); }

    // The top-level windows of process `pid` that are on screen (Qt names its process in
    // _NET_WM_PID on each).
    std::vector<xcb_window_t> shownWindowsOf(qint64 pid) {
        std::vector<xcb_window_t> windows;
        const xcb_atom_t pidAtom = atom("_NET_WM_PID");
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        const Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root), nullptr));
        if (!tree) return windows;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            const Reply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(
                    connection_, xcb_get_window_attributes(connection_, children[i]), nullptr));
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
            const Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
                connection_,
                xcb_get_property(connection_, 0, children[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1),
                nullptr));
            if (!property || xcb_get_property_value_length(property.get()) != 4) continue;
            quint32 owner = 0;
            std::memcpy(&owner, xcb_get_property_value(property.get()), sizeof owner);
            if (owner == quint32(pid)) windows.push_back(children[i]);
        }
        return windows;
    }

    // Asks `window` to close, as a window manager's close button does.
    void askToClose(xcb_window_t window) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(connection_);
    }

    // Asks every shown window of process `pid` to close, again while any is still shown: under
    // Xvfb without a window manager, a request that comes just after a window shows is now and
    // then not acted on. False when windows are still shown after a few tries.
    bool closeWindowsOf(qint64 pid) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            for (const xcb_window_t window : shownWindowsOf(pid)) askToClose(window);
            if (QTest::qWaitFor([&] { return shownWindowsOf(pid).empty(); }, 2000)) return true;
        }
        return false;
    }

private:
    // xcb's replies are malloc'ed.
    struct FreeReply {
        void operator()(void* reply) const { std::free(reply); }
    };
    template <typename T>
    using Reply = std::unique_ptr<T, FreeReply>;

    xcb_atom_t atom(const char* name) {
        const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, uint16_t(std::strlen(name)), name),
            nullptr));
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    xcb_connection_t* connection_;
};

// Skips a test when the program or the demo site is not part of this build.
#define REQUIRE_PROGRAMS()                                                       \
    do {                                                                         \
        if (QString(ZUVO_PLAYER_BIN).isEmpty()) GTEST_SKIP() << "no zuvoplayer"; \
    } while (0)

class EndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(EndToEnd, LaunchRoadAgainstTheDemoSite) {
    REQUIRE_PROGRAMS();
    const QString cipher = QString::fromUtf8(GetParam());
    const QJsonObject config = support::DemoSite::defaultConfig("DEMO1", cipher);
    support::DemoSite site(config);
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    PlayerRun run(site.setupUrl());
    run.start(support::DemoSite::launchUrl("DEMO1", "4502"));

    ASSERT_TRUE(run.waitForLog("Selected lecture 1 lectureId 4502")) << run.log().toStdString();
    EXPECT_TRUE(run.log().contains("Play list built with 3 lectures"));
    // Logged just after the selection, so it may still be on its way through the pipe.
    EXPECT_TRUE(run.waitForLog("Player: load " + site.baseUrl() + "/media/lecture2.mp4"));
    ASSERT_TRUE(site.waitForRecords(
        [](const std::vector<QJsonObject>& records) {
            const QStringList names = endpoints(records);
            return names.contains("icon") && names.contains("splash") && names.contains("course") &&
                   names.contains("lecture") && names.contains("playlog") &&
                   names.contains("bookmark");
        },
        kEventWaitMs));

    // The wire: two identical set-up requests, then the site option, then the rest.
    const std::vector<QJsonObject> records = site.records();
    const QStringList names = endpoints(records);
    ASSERT_GE(names.size(), 7) << names.join(",").toStdString();
    EXPECT_EQ(names.mid(0, 3), (QStringList{"setup", "setup", "manager"}));
    QStringList rest = names.mid(3);
    // Playback of the launched lecture adds its media requests (checked by the playback test)
    // and its "start" beside the preparation.
    rest.removeAll("media");
    rest.removeDuplicates();
    rest.sort();
    // The preparation of the launched lecture, and the "delete" bookmark after its report.
    EXPECT_EQ(rest, (QStringList{"bookmark", "course", "icon", "lecture", "playlog", "splash"}));
    for (const QJsonObject& record : records) {
        if (record.value("endpoint").toString() == "media") continue;
        EXPECT_EQ(record.value("status").toInt(), 200)
            << record.value("endpoint").toString().toStdString();
        EXPECT_FALSE(record.contains("error")) << record.value("error").toString().toStdString();
    }
    const QJsonObject setup = records[0].value("request").toObject();
    EXPECT_EQ(sortedKeys(setup), (QStringList{"appVersion", "deviceId", "extraId", "lmsDomain",
                                              "osType", "osVersion", "siteId", "type"}));
    EXPECT_EQ(setup.value("type").toString(), QString("siteInfo"));
    EXPECT_EQ(setup.value("siteId").toString(), QString("DEMO1"));
    EXPECT_EQ(setup.value("lmsDomain").toString(), QString("127.0.0.1"));
    EXPECT_EQ(setup.value("osType").toString(), QString("Mac"));
    EXPECT_EQ(records[1].value("request").toObject(), setup);
    EXPECT_EQ(records[0].value("cipher").toString(), QString("AES"));
    EXPECT_EQ(records[0].value("key").toString(), QString("builtin"));
    EXPECT_EQ(records[2].value("cipher").toString(), cipher);
    EXPECT_EQ(records[2].value("key").toString(), QString("builtin"));
    EXPECT_EQ(records[2].value("request").toObject().value("type").toString(), QString("boolOpt"));
    for (const QJsonObject& record : records) {
        const QString endpoint = record.value("endpoint").toString();
        if (endpoint == "playlog" || endpoint == "bookmark") {
            EXPECT_EQ(record.value("cipher").toString(), cipher);
            EXPECT_EQ(record.value("key").toString(), QString("site"));
        }
        if (endpoint != "course" && endpoint != "lecture") continue;
        EXPECT_EQ(record.value("cipher").toString(), cipher);
        EXPECT_EQ(record.value("key").toString(), QString("site"));
        const QJsonObject request = record.value("request").toObject();
        EXPECT_EQ(request.value("type").toString(),
                  endpoint == "course" ? QString("courseInfo") : QString("lectureInfo"));
        EXPECT_EQ(request.value("courseId").toString(), QString("266"));
        EXPECT_EQ(request.value("payId").toString(), QString("110053"));
        EXPECT_EQ(request.value("userId").toString(), QString("test01"));
        EXPECT_EQ(request.value("saleId").toString(), QString("high"));
        EXPECT_EQ(request.value("extraId").toString(), QString("__0"));
        if (endpoint == "lecture") {
            EXPECT_EQ(request.value("lectureId").toString(), QString("4502"));
            EXPECT_EQ(request.value("subtitleType").toString(), QString("N"));
            EXPECT_EQ(request.value("enableOffline").toString(), QString("false"));
        }
    }

    // The library: both site records, the course record and the lecture list, 0600 in 0700.
    const QString siteDir = run.libraryRoot() + "/DEMO1";
    // Worker threads write the files; the lecture list may be in use before its file is.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return libraryJson(siteDir + "/266/lecture.json").isArray() &&
                   libraryJson(siteDir + "/266/266.json").isObject() &&
                   libraryJson(siteDir + "/DEMO1_s.json").isObject() &&
                   libraryJson(siteDir + "/DEMO1.json").isObject();
        },
        kEventWaitMs));
    const QJsonObject secu = libraryJson(siteDir + "/DEMO1_s.json").object();
    EXPECT_EQ(secu.value("resultCode").toString(), QString("101"));
    EXPECT_EQ(secu.value("encryptMethod").toString(), cipher);
    EXPECT_EQ(secu.value("managerUrl").toString(), site.baseUrl() + "/manager.php");
    const QJsonObject siteInfo = libraryJson(siteDir + "/DEMO1.json").object();
    EXPECT_EQ(siteInfo.value("resultCode").toString(), QString("101"));
    EXPECT_EQ(siteInfo.value("lectureUrl").toString(), site.baseUrl() + "/lecture.php");
    EXPECT_EQ(siteInfo.value("secretKey").toString(), config.value("secretKey").toString());
    const QJsonObject course = libraryJson(siteDir + "/266/266.json").object();
    const QJsonObject configured = config.value("courses").toArray().at(0).toObject();
    for (const QString& key : configured.value("info").toObject().keys())
        EXPECT_EQ(course.value(key), configured.value("info").toObject().value(key))
            << key.toStdString();
    const QJsonArray lectures = libraryJson(siteDir + "/266/lecture.json").array();
    const QJsonArray sent = configured.value("lectures").toArray();
    ASSERT_EQ(lectures.size(), sent.size());
    for (qsizetype i = 0; i < sent.size(); ++i) {
        QJsonObject expected = sent.at(i).toObject();
        expected["streamUrl"] =
            expected.value("streamUrl").toString().replace("{BASE}", site.baseUrl());
        EXPECT_EQ(lectures.at(i).toObject(), expected);
    }
    for (const QString& file : {siteDir + "/DEMO1_s.json", siteDir + "/DEMO1.json",
                                siteDir + "/266/266.json", siteDir + "/266/lecture.json"})
        EXPECT_EQ(modeOf(file), mode_t(0600)) << file.toStdString();
    for (const QString& folder : {run.libraryRoot(), siteDir, siteDir + "/266"})
        EXPECT_EQ(modeOf(folder), mode_t(0700)) << folder.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Ciphers, EndToEnd, ::testing::Values("AES", "NONE"));

TEST(EndToEndSettings, BuiltinPasswordFromTheSettingsFile) {
    REQUIRE_PROGRAMS();
    const QString password = QStringLiteral("a-site-wide-password-from-the-settings-file");
    QJsonObject config = support::DemoSite::defaultConfig("DEMO1", "AES");
    config["builtinPassword"] = password;
    support::DemoSite site(config);
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    PlayerRun run(site.setupUrl(), {{"APP_INFO_KEY_BUILTIN_PASSWORD", password}});
    run.start(support::DemoSite::launchUrl("DEMO1", "4503"));
    ASSERT_TRUE(run.waitForLog("Selected lecture 2 lectureId 4503")) << run.log().toStdString();
    // The library is enciphered with that password, not the default one. A worker thread
    // writes the record, maybe after the lecture is selected.
    const QString record = run.libraryRoot() + "/DEMO1/DEMO1_s.json";
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return libraryJson(record, password).isObject(); }, kEventWaitMs));
    EXPECT_EQ(libraryJson(record, password).object().value("resultCode").toString(),
              QString("101"));
    EXPECT_TRUE(libraryJson(record).isNull());
}

TEST(EndToEndFailures, EachEndsWithItsAlertAndNoPlayList) {
    struct Case {
        const char* name;
        QJsonObject setupFault;  // empty: none
        bool closedPort;         // the set-up service is not listening
        QString launchUrl;       // empty: the default launch URL
        QString alert;
        QStringList endpointsSeen;  // what reaches the site
        bool libraryWritten;
    };
    REQUIRE_PROGRAMS();
    const Case cases[] = {
        {"refused set-up",
         QJsonObject{{"refuse", QJsonObject{{"resultCode", "301"}, {"errorMsg", "no such site"}}}},
         false,
         {},
         "no such site",
         {"setup", "setup"},
         true},
        {"connection refused", {}, true, {}, kSetupAlert, {}, true},
        {"garbage answer",
         QJsonObject{{"garbage", true}},
         false,
         {},
         kSetupAlert,
         {"setup", "setup"},
         true},
        {"path traversal",
         {},
         false,
         "zuvoplayer://127.0.0.1?s=DEMO1&u=test01&c=..%252F..%252Fescape&p=110053&t=stream"
         "&l=4502&sid=high&e=__0",
         kRefusedLaunchAlert,
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject config = support::DemoSite::defaultConfig("DEMO1", "AES");
        if (!c.setupFault.isEmpty()) config["faults"] = QJsonObject{{"setup", c.setupFault}};
        support::DemoSite site(config);
        ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
        QString setupUrl = site.setupUrl();
        if (c.closedPort) {
            QTcpServer closed;
            ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
            setupUrl = QString("http://127.0.0.1:%1/setup_mobile.php").arg(closed.serverPort());
        }
        PlayerRun run(setupUrl);
        run.start(c.launchUrl.isEmpty() ? support::DemoSite::launchUrl() : c.launchUrl);
        ASSERT_TRUE(run.waitForLog("Alert: " + c.alert)) << run.log().toStdString();
        // Let anything that would follow the alert happen before looking.
        QTest::qWait(500);
        EXPECT_FALSE(run.log().contains("Play list built"));
        EXPECT_EQ(endpoints(site.records()), c.endpointsSeen);
        // A refused launch URL creates nothing at all below the data folder.
        if (!c.libraryWritten) {
            EXPECT_FALSE(QFileInfo::exists(run.libraryRoot()));
        }
        // Nothing escapes the library root.
        EXPECT_FALSE(QFileInfo::exists(run.libraryRoot() + "/../escape"));
        EXPECT_FALSE(QFileInfo::exists(run.libraryRoot() + "/../../escape"));
    }
}

TEST(EndToEndSecondLaunch, HandedToTheRunningProgram) {
    REQUIRE_PROGRAMS();
    support::DemoSite site;
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    PlayerRun run(site.setupUrl());
    const int first = run.start(support::DemoSite::launchUrl("DEMO1", "4502"));
    ASSERT_TRUE(run.waitForLog("Selected lecture 1 lectureId 4502", first))
        << run.log(first).toStdString();

    const int second = run.start(support::DemoSite::launchUrl("DEMO1", "4503"));
    ASSERT_TRUE(run.waitForExit(second));
    EXPECT_EQ(run.exitCode(second), 0);
    EXPECT_TRUE(run.log(second).contains("Launch URL handed to the running program"));
    ASSERT_TRUE(run.waitForLog("Selected lecture 2 lectureId 4503", first))
        << run.log(first).toStdString();
    EXPECT_EQ(endpoints(site.records("setup")).size(), 4);  // the whole road ran again
    EXPECT_EQ(endpoints(site.records("lecture")).size(), 2);
}

}  // namespace

namespace {

TEST(EndToEndSecondLaunch, LateAnswersOfTheReplacedLaunchAreDropped) {
    REQUIRE_PROGRAMS();
    // The first launch's site-option answer is held back until the second launch has played.
    QJsonObject config = support::DemoSite::defaultConfig("DEMO1", "AES");
    config["faults"] = QJsonObject{{"manager", QJsonObject{{"delayMs", 3000}, {"count", 1}}}};
    support::DemoSite site(config);
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    PlayerRun run(site.setupUrl());
    const int first = run.start(support::DemoSite::launchUrl("DEMO1", "4502"));
    ASSERT_TRUE(site.waitForRecords(
        [](const std::vector<QJsonObject>& records) {
            return endpoints(records).count("setup") == 2;
        },
        kEventWaitMs));

    const int second = run.start(support::DemoSite::launchUrl("DEMO1", "4503"));
    ASSERT_TRUE(run.waitForExit(second));
    ASSERT_TRUE(run.waitForLog("Selected lecture 2 lectureId 4503", first))
        << run.log(first).toStdString();
    // The held answer arrives and is dropped; give anything that would follow it time to run.
    ASSERT_TRUE(run.waitForLog("superseded", first)) << run.log(first).toStdString();
    QTest::qWait(500);

    EXPECT_FALSE(run.log(first).contains("lectureId 4502")) << run.log(first).toStdString();
    const std::vector<QJsonObject> lectures = site.records("lecture");
    ASSERT_EQ(lectures.size(), 1u);
    EXPECT_EQ(lectures[0].value("request").toObject().value("lectureId").toString(),
              QString("4503"));
    EXPECT_EQ(site.records("course").size(), 1u);
}

}  // namespace

namespace {

// The running play logs and preparations the site received, in arrival order.
std::vector<QJsonObject> playLogRequests(const support::DemoSite& site) {
    std::vector<QJsonObject> requests;
    for (const QJsonObject& line : site.records("playlog"))
        requests.push_back(line.value("request").toObject());
    return requests;
}

// Index of the first play-log request with `action` (and `lectureId`, when given), or -1.
int indexOfPlayLog(const std::vector<QJsonObject>& requests, const QString& action,
                   const QString& lectureId = {}) {
    for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].value("action").toString() == action &&
            (lectureId.isEmpty() || requests[i].value("lectureId").toString() == lectureId))
            return int(i);
    }
    return -1;
}

TEST(EndToEndPlayback, PlaysThroughTheMediaEndpointAndReportsEachLecture) {
    REQUIRE_PROGRAMS();
    std::optional<QJsonObject> config = mediaSiteConfig();
    if (!config) GTEST_SKIP() << "no sample clips (ffmpeg missing?)";
    // The next lecture has a last position too: continuous play's preparation of it makes no
    // offer.
    (*config)["lastPositions"] = QJsonObject{{"4502", 2}, {"4503", 1}};
    support::DemoSite site(*config);
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    // Continuous play on, from the settings file.
    PlayerRun run(site.setupUrl(), {{"APP_INFO_KEY_MEDIA_CREDENTIAL", kMediaCredential},
                                    {"APP_INFO_KEY_PLAYER_LOOPMODE", 1}});
    run.start(support::DemoSite::launchUrl("DEMO1", "4502"));

    // Lecture 4502 (resumed at its prepared 2 s) plays to its end; continuous play goes on to
    // 4503, whose "start" follows its own preparation.
    const auto startOf4503 = [&] {
        const std::vector<QJsonObject> requests = playLogRequests(site);
        return indexOfPlayLog(requests, "start", "4503") >= 0;
    };
    ASSERT_TRUE(QTest::qWaitFor(startOf4503, kEventWaitMs))
        << run.log().toStdString()
        << "\nsite: " << endpoints(site.records()).join(",").toStdString();

    const std::vector<QJsonObject> requests = playLogRequests(site);
    const int prepare2 = indexOfPlayLog(requests, "prepare", "4502");
    const int start2 = indexOfPlayLog(requests, "start", "4502");
    const int finish2 = indexOfPlayLog(requests, "finish", "4502");
    const int prepare3 = indexOfPlayLog(requests, "prepare", "4503");
    const int start3 = indexOfPlayLog(requests, "start", "4503");
    ASSERT_GE(prepare2, 0);
    ASSERT_GE(start2, 0);
    ASSERT_GE(finish2, 0);
    ASSERT_GE(prepare3, 0);
    EXPECT_LT(prepare2, start2);
    EXPECT_LT(start2, finish2);
    EXPECT_LT(prepare3, start3);

    const QRegularExpression studyIdForm(QStringLiteral("^[0-9A-F]{32}$"));
    const QString study2 = requests[start2].value("studyId").toString();
    const QString study3 = requests[start3].value("studyId").toString();
    EXPECT_TRUE(studyIdForm.match(study2).hasMatch()) << study2.toStdString();
    EXPECT_TRUE(studyIdForm.match(study3).hasMatch()) << study3.toStdString();
    EXPECT_NE(study2, study3);
    EXPECT_EQ(requests[finish2].value("studyId").toString(), study2);
    EXPECT_EQ(requests[start2].value("osType").toString(), QString("Mac"));
    // The furthest position reached is the clip's end, not its resume point.
    EXPECT_GT(requests[finish2].value("finalMediaTime").toDouble(), 3.0);
    for (const QJsonObject& line : site.records("playlog")) {
        EXPECT_EQ(line.value("answer").toString(), QString("101"));
        EXPECT_FALSE(line.contains("error")) << line.value("error").toString().toStdString();
    }

    // A "delete" bookmark at time 0 after each preparation report.
    ASSERT_TRUE(site.waitForRecords(
        [](const std::vector<QJsonObject>& records) {
            return endpoints(records).count("bookmark") >= 2;
        },
        kEventWaitMs));
    const std::vector<QJsonObject> bookmarks = site.records("bookmark");
    ASSERT_GE(bookmarks.size(), 2u);
    for (const QJsonObject& line : bookmarks) {
        const QJsonObject request = line.value("request").toObject();
        EXPECT_EQ(request.value("bookmarkType").toString(), QString("delete"));
        EXPECT_EQ(request.value("marktime"), QJsonValue("0"));
        EXPECT_EQ(line.value("answer").toString(), QString("101"));
    }

    // The media came from the site's media endpoint with the credential, both lectures. A
    // request without it only meets the site's challenge (a client sends the credential once
    // asked); none carries a wrong one.
    // A media line is written once its answer has been sent or the player has left it.
    const auto fetchedWithCredential = [&](const QString& path) {
        for (const QJsonObject& line : site.records("media"))
            if (line.value("path").toString() == path && line.value("authorized").toBool())
                return true;
        return false;
    };
    EXPECT_TRUE(site.waitForRecords(
        [&](const std::vector<QJsonObject>&) {
            return fetchedWithCredential("/media/lecture2.mp4") &&
                   fetchedWithCredential("/media/lecture3.mp4");
        },
        kEventWaitMs));
    QStringList fetched;
    for (const QJsonObject& line : site.records("media")) {
        const QString path = line.value("path").toString();
        if (!line.value("authorized").toBool()) {
            EXPECT_EQ(line.value("status").toInt(), 401) << path.toStdString();
            EXPECT_EQ(line.value("error").toString(), QString("no credential"))
                << path.toStdString();
            continue;
        }
        EXPECT_LT(line.value("status").toInt(), 400) << path.toStdString();
        fetched << path;
    }
    EXPECT_TRUE(fetched.contains("/media/lecture2.mp4")) << fetched.join(",").toStdString();
    EXPECT_TRUE(fetched.contains("/media/lecture3.mp4")) << fetched.join(",").toStdString();

    // Nothing secret in the program's output.
    const QString output = run.log();
    // One offer: the launch's own (4503's preparation came before its "start" went out).
    EXPECT_EQ(output.count("Alert: 이어보시겠습니까"), 1) << output.toStdString();
    EXPECT_FALSE(output.contains("e2e-media-s3cret"));
    EXPECT_FALSE(output.contains(config->value("secretKey").toString()));
}

}  // namespace

namespace {

// Where `text` first stands in `log` after position `from`; -1 when it does not.
qsizetype positionAfter(const QString& log, const QString& text, qsizetype from) {
    return from < 0 ? -1 : log.indexOf(text, from);
}

// The site answers the preparation after the lecture list: the lecture is loaded and waits,
// the offer comes with the preparation's last position (2 s for "4502"), and "확인" resumes
// playback there.
TEST(EndToEndResume, OfferFromTheLaterPreparationResumesThere) {
    REQUIRE_PROGRAMS();
    std::optional<QJsonObject> config = mediaSiteConfig();
    if (!config) GTEST_SKIP() << "no sample clips (ffmpeg missing?)";
    (*config)["faults"] = QJsonObject{{"playlog:prepare", QJsonObject{{"delayMs", 3000}}}};
    support::DemoSite site(*config);
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    PlayerRun run(site.setupUrl(), {{"APP_INFO_KEY_MEDIA_CREDENTIAL", kMediaCredential}});
    run.start(support::DemoSite::launchUrl("DEMO1", "4502"));

    ASSERT_TRUE(run.waitForLog("Player: play")) << run.log().toStdString();
    const QString log = run.log();
    const qsizetype load = log.indexOf("Player: load " + site.baseUrl() + "/media/lecture2.mp4");
    const qsizetype offer =
        positionAfter(log, "Alert: 이어보시겠습니까 (이어보기 시간 00:00:02)", load);
    const qsizetype answered = positionAfter(log, "Alert answered: 확인", offer);
    const qsizetype seek = positionAfter(log, "Player: seek to 2", answered);
    const qsizetype play = positionAfter(log, "Player: play", seek);
    EXPECT_GE(load, 0);
    EXPECT_GE(offer, 0) << "no offer after the load";
    EXPECT_GE(seek, 0) << "no seek to the offered position after the answer";
    EXPECT_GE(play, 0) << "playback started before the offer was answered";
    EXPECT_EQ(log.count("Player: play"), 1);

    // The lecture played on from there to its end.
    const auto finished = [&] {
        return indexOfPlayLog(playLogRequests(site), "finish", "4502") >= 0;
    };
    ASSERT_TRUE(QTest::qWaitFor(finished, kEventWaitMs)) << run.log().toStdString();
    const std::vector<QJsonObject> requests = playLogRequests(site);
    EXPECT_GT(
        requests[indexOfPlayLog(requests, "finish", "4502")].value("finalMediaTime").toDouble(),
        3.0);
}

// The player window closed with the resume offer open, as by its close button: the offer closes
// unanswered (no seek, no play), and the program quits as it does when its window closes.
TEST(EndToEndResume, ClosingTheWindowDuringTheOfferQuitsWithoutAnAnswer) {
    REQUIRE_PROGRAMS();
    std::optional<QJsonObject> config = mediaSiteConfig();
    if (!config) GTEST_SKIP() << "no sample clips (ffmpeg missing?)";
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X server";
    XDisplay display;
    ASSERT_TRUE(display.isOpen());
    // The offer comes with the preparation, held until well after the window shows.
    (*config)["faults"] = QJsonObject{{"playlog:prepare", QJsonObject{{"delayMs", 3000}}}};
    support::DemoSite site(*config);
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    PlayerRun run(site.setupUrl(), {{"APP_INFO_KEY_MEDIA_CREDENTIAL", kMediaCredential}});
    const int program = run.start(support::DemoSite::launchUrl("DEMO1", "4502"), false);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return display.shownWindowsOf(run.pid(program)).size() == 1; }, kEventWaitMs));
    const xcb_window_t window = display.shownWindowsOf(run.pid(program)).front();
    ASSERT_FALSE(run.log(program).contains("Alert: "));

    ASSERT_TRUE(run.waitForLog("Alert: 이어보시겠습니까 (이어보기 시간 00:00:02)", program))
        << run.log(program).toStdString();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return display.shownWindowsOf(run.pid(program)).size() == 2; }, kEventWaitMs));
    display.askToClose(window);
    ASSERT_TRUE(run.waitForExit(program)) << run.log(program).toStdString();
    EXPECT_EQ(run.exitCode(program), 0);
    const QString log = run.log(program);
    EXPECT_TRUE(log.contains("Alert closed unanswered")) << log.toStdString();
    EXPECT_FALSE(log.contains("Alert answered"));
    EXPECT_FALSE(log.contains("Player: seek"));
    EXPECT_FALSE(log.contains("Player: play"));
    EXPECT_TRUE(log.contains("Quitting: launch URLs are no longer taken"));
    // Quitting sends no "finish" for a lecture that did not end, as without the offer.
    EXPECT_LT(indexOfPlayLog(playLogRequests(site), "finish", "4502"), 0);
}

// Ten thousand malformed launch URLs handed over to the running program, nobody answering its
// alerts: it stays alive with one alert open (each later refusal is logged, not stacked), and a
// valid launch afterwards closes that alert and plays.
TEST(EndToEndAlerts, MalformedHandOversLeaveOneAlertAndAValidLaunchPlays) {
    REQUIRE_PROGRAMS();
    std::optional<QJsonObject> config = mediaSiteConfig();
    if (!config) GTEST_SKIP() << "no sample clips (ffmpeg missing?)";
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X server";
    XDisplay display;
    ASSERT_TRUE(display.isOpen());
    support::DemoSite site(*config);
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    PlayerRun run(site.setupUrl(), {{"APP_INFO_KEY_MEDIA_CREDENTIAL", kMediaCredential}});
    const int program = run.start(QString(), false);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return display.shownWindowsOf(run.pid(program)).size() == 1; }, kEventWaitMs));

    // Each as a later start hands its URL over: one connection, one line.
    const auto handOver = [&](const QString& url) {
        QLocalSocket socket;
        socket.connectToServer(run.socketPath());
        if (!socket.waitForConnected(kEventWaitMs)) return false;
        socket.write(url.toUtf8() + '\n');
        if (!socket.waitForBytesWritten(kEventWaitMs)) return false;
        socket.disconnectFromServer();
        return true;
    };
    constexpr int kMalformed = 10000;
    for (int i = 0; i < kMalformed; ++i) {
        const QString n = QString::number(i);
        const QString urls[] = {
            "zuvoplayer://127.0.0.1?s=%zz&n=" + n,
            "zuvoplayer://127.0.0.1?s=DEMO1&n=" + n,
            "http://127.0.0.1/?n=" + n,
            "zuvoplayer://127.0.0.1?s=DEMO1&u=test01&c=..%252F..%252Fx" + n +
                "&p=110053&t=stream&l=4502&sid=high&e=__0",
        };
        ASSERT_TRUE(handOver(urls[i % 4])) << i << "\n"
                                           << run.log(program).right(3000).toStdString();
        // The program's log is read as it comes, or the full pipe would stop the program.
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return run.log(program).count("Launch URL refused") == kMalformed; },
                        kEventWaitMs * 2))
        << run.log(program).count("Launch URL refused");
    ASSERT_TRUE(run.isRunning(program));
    const QString log = run.log(program);
    EXPECT_EQ(log.count("Alert: "), 1);
    EXPECT_EQ(log.count("Alert not shown (another is open): "), kMalformed - 1);
    // On screen: the player window and one alert.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return display.shownWindowsOf(run.pid(program)).size() >= 2; }, kEventWaitMs));
    EXPECT_EQ(display.shownWindowsOf(run.pid(program)).size(), 2u);

    // Lecture "4503" has no last position: no offer, it plays at once.
    ASSERT_TRUE(handOver(support::DemoSite::launchUrl("DEMO1", "4503")));
    ASSERT_TRUE(run.waitForLog("Player: play", program))
        << run.log(program).right(4000).toStdString();
    EXPECT_TRUE(run.log(program).contains("Alert closed unanswered"));
    EXPECT_TRUE(run.log(program).contains("Selected lecture 2 lectureId 4503"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return display.shownWindowsOf(run.pid(program)).size() == 1; }, kEventWaitMs));
    EXPECT_TRUE(site.waitForRecords(
        [](const std::vector<QJsonObject>& records) {
            for (const QJsonObject& line : records)
                if (line.value("path") == "/media/lecture3.mp4" &&
                    line.value("authorized").toBool())
                    return true;
            return false;
        },
        kEventWaitMs));
    EXPECT_TRUE(run.isRunning(program));
}

// Once its window is closed the program takes no more launch URLs, however soon a new start
// comes: that start becomes the running program and runs its launch.
TEST(EndToEndQuit, ANewStartAfterTheWindowClosedRunsItsOwnLaunch) {
    REQUIRE_PROGRAMS();
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X server";
    XDisplay display;
    ASSERT_TRUE(display.isOpen());
    // The first set-up request is held, so one is out when the window closes.
    QJsonObject config = support::DemoSite::defaultConfig("DEMO1", "AES");
    config["faults"] = QJsonObject{{"setup", QJsonObject{{"delayMs", 30000}, {"count", 1}}}};
    support::DemoSite site(config);
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    PlayerRun run(site.setupUrl());
    const int first = run.start(support::DemoSite::launchUrl("DEMO1", "4502"));
    ASSERT_TRUE(run.waitForLog("Launch 1 for site DEMO1", first)) << run.log(first).toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !display.shownWindowsOf(run.pid(first)).empty(); },
                                kEventWaitMs));
    ASSERT_TRUE(display.closeWindowsOf(run.pid(first)));

    const int second = run.start(support::DemoSite::launchUrl("DEMO1", "4503"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return run.log(second).contains("Launch 1 for site") || !run.isRunning(second); },
        kEventWaitMs));
    EXPECT_FALSE(run.log(second).contains("handed to the running program"))
        << run.log(second).toStdString();
    EXPECT_TRUE(run.log(second).contains("Launch 1 for site DEMO1 course 266 lecture 4503"));
    EXPECT_TRUE(run.isRunning(second));
    EXPECT_TRUE(run.log(first).contains("Quitting: launch URLs are no longer taken"))
        << run.log(first).toStdString();
}

}  // namespace

namespace {

// Whether the site received a running play log "start".
bool hasStartLog(const std::vector<QJsonObject>& records) {
    return std::any_of(records.begin(), records.end(), [](const QJsonObject& line) {
        return line.value("endpoint") == "playlog" &&
               line.value("request").toObject().value("action") == "start";
    });
}

// Ten launches whose set-up the site leaves unanswered, each handed over while the one before
// it waits, then one it answers: that one plays ("start") without waiting for any of the ten
// (the site holds them ten minutes, the program's own limit is a minute), none of the ten sends
// anything after its set-up call, and no alert comes. The same launch handed over with none
// before it is the baseline.
TEST(EndToEndReplacedLaunches, UnansweredSetupsHoldUpNoLaterLaunch) {
    REQUIRE_PROGRAMS();
    const std::optional<QJsonObject> base = mediaSiteConfig();
    if (!base) GTEST_SKIP() << "no sample clips (ffmpeg missing?)";
    for (const int held : {0, 10}) {
        SCOPED_TRACE(held);
        QJsonObject config = *base;
        if (held > 0)
            config["faults"] =
                QJsonObject{{"setup", QJsonObject{{"delayMs", 600000}, {"count", held}}}};
        support::DemoSite site(config);
        ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
        PlayerRun run(site.setupUrl(), {{"APP_INFO_KEY_MEDIA_CREDENTIAL", kMediaCredential}});
        // The program runs without a launch; each launch is handed over as a later start does.
        const int program = run.start(QString());
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return QFileInfo::exists(run.socketPath()); }, kEventWaitMs));
        // Lecture "4503" has no last position: it plays without an offer.
        const QString url = support::DemoSite::launchUrl("DEMO1", "4503");
        for (int i = 1; i <= held; ++i) {
            ASSERT_TRUE(run.waitForExit(run.start(url)));
            // Its set-up call is out before the next launch replaces it.
            ASSERT_TRUE(site.waitForRecords(
                [i](const std::vector<QJsonObject>& records) {
                    return endpoints(records).count("setup") == i;
                },
                kEventWaitMs))
                << run.log(program).right(4000).toStdString();
        }
        const int last = run.start(url);
        ASSERT_TRUE(run.waitForExit(last));
        EXPECT_TRUE(run.log(last).contains("handed to the running program"));
        ASSERT_TRUE(site.waitForRecords(hasStartLog, kEventWaitMs))
            << run.log(program).right(4000).toStdString();
        EXPECT_EQ(site.records("setup").size(), size_t(held + 2));
        EXPECT_FALSE(run.log(program).contains("Alert: ")) << run.log(program).toStdString();
        EXPECT_TRUE(run.isRunning(program));
    }
}

// Closing the window while a set-up request is out ends the program at once, whichever of the
// two calls is out: nothing waits for it (the site holds it ten minutes; the blocking call
// alone would hold the exit up to a minute).
TEST(EndToEndQuit, ClosingTheWindowWithASetupOutEndsTheProgramAtOnce) {
    REQUIRE_PROGRAMS();
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X server";
    XDisplay display;
    ASSERT_TRUE(display.isOpen());
    struct Case {
        const char* name;
        int answered;  // set-up requests answered before the held one
    } cases[] = {{"the blocking call", 0}, {"the asynchronous call", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject config = support::DemoSite::defaultConfig("DEMO1", "AES");
        config["faults"] = QJsonObject{
            {"setup", QJsonObject{{"delayMs", 600000}, {"after", c.answered}, {"count", 1}}}};
        support::DemoSite site(config);
        ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
        PlayerRun run(site.setupUrl());
        const int program = run.start(support::DemoSite::launchUrl("DEMO1", "4502"));
        ASSERT_TRUE(site.waitForRecords(
            [&c](const std::vector<QJsonObject>& records) {
                return endpoints(records).count("setup") == c.answered + 1;
            },
            kEventWaitMs));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !display.shownWindowsOf(run.pid(program)).empty(); }, kEventWaitMs));
        ASSERT_TRUE(display.closeWindowsOf(run.pid(program)));
        // Well inside the minute a blocking call may take.
        ASSERT_TRUE(run.waitForExit(program, 20000)) << run.log(program).toStdString();
        EXPECT_EQ(run.exitCode(program), 0);
        EXPECT_TRUE(run.log(program).contains("Launch requests ended (quitting)"))
            << run.log(program).toStdString();
    }
}

}  // namespace
