#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <cmath>
#include <limits>

#include <algorithm>
#include <mutex>
#include <set>

#include "app/AppSettings.h"
#include "app/PayloadTransport.h"
#include "app/PlayDataManager.h"
#include "app/PlayLogClient.h"
#include "app/PlayerLogManager.h"
#include "app/PlayerManagerEngine.h"
#include "app/SiteManager.h"
#include "app/ViewControllerManager.h"
#include "app/ZuvoPlayerAppController.h"
#include "http/BVURLConnectionOperation.h"
#include "platform/NotificationCenter.h"
#include "player/MediaPlayer.h"
#include "player/PlayerManager.h"
#include "tests/app/AppFakes.h"
#include "tests/app/LibraryFixture.h"
#include "tests/player/FakeMediaPlayer.h"
#include "tests/support/DemoSite.h"

namespace {

QVariantMap lecture(const QVariant& id, const QString& url, const QString& name) {
    QVariantMap record{{"lectureId", id}};
    if (!url.isNull()) record.insert("streamUrl", url);
    if (!name.isNull()) record.insert("lectureName", name);
    return record;
}

TEST(SelectionRule, Table) {
    const QVariantMap a = lecture("10", "u10", "A");
    const QVariantMap b = lecture("20", "u20", "B");
    const QVariantMap b2 = lecture("20", "u20-bis", "B again");
    struct Case {
        QVariantList lectures;
        QString launched;
        qsizetype expected;
    };
    const Case cases[] = {
        {{a, b}, "20", 1},
        {{a, b}, "99", 0},                      // no match: the first
        {{}, "20", 0},                          // empty list
        {{a, b, b2}, "20", 2},                  // the last match wins
        {{a, b, a}, "10", 0},                   // equal records: the first of them
        {{a, lecture(20, "n", "N")}, "20", 1},  // a numeric id by its decimal text
        {{a, lecture(20.0, "n", "N")}, "20", 1},
        {{a, lecture(20.5, "n", "N")}, "20", 0},
        {{a, QVariant("not a record"), b}, "20", 2},
        {{lecture(QVariant(), "n", "N"), a}, "", 0},  // empty launched id matches nothing
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZuvoPlayerAppController::selectedIndex(c.lectures, c.launched), c.expected)
            << c.launched.toStdString() << " in " << c.lectures.size();
}

// Every one of a million records carries the launched id: the choice still reads the list
// only a few times over (it used to search the list again for each match).
TEST(SelectionRule, MillionEntriesCarryingTheLaunchedId) {
    constexpr qsizetype count = 1'000'000;
    QVariantList lectures;
    lectures.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        lectures.append(lecture("7", QStringLiteral("https://x/%1").arg(i), QString()));
    EXPECT_EQ(ZuvoPlayerAppController::selectedIndex(lectures, "7"), count - 1);
    // The last match equal in content to an early record is placed at that record.
    lectures.last() = lectures.at(3);
    EXPECT_EQ(ZuvoPlayerAppController::selectedIndex(lectures, "7"), 3);
    EXPECT_EQ(ZuvoPlayerAppController::selectedIndex(lectures, "8"), 0);
}

TEST(ResumeOffer, MessageTable) {
    const QString prefix = QStringLiteral("이어보시겠습니까 (이어보기 시간 ");
    struct Case {
        QVariant lastTime;
        const char* shown;  // nullptr: no offer
    };
    const Case cases[] = {
        {3725, "01:02:05"},
        {360000, "100:00:00"},
        {12.7, "00:00:12"},
        {0.5, "00:00:00"},
        {QString("3725"), "01:02:05"},
        {QString(" 61.9 "), "00:01:01"},
        // Text is read by the number it starts with; what follows is not read.
        {QString("120초"), "00:02:00"},
        {QString("120.9 seconds"), "00:02:00"},
        {QString("\t+75s"), "00:01:15"},
        {QString(".5초"), "00:00:00"},
        {QString("7."), "00:00:07"},
        {QString("1e2x"), "00:01:40"},
        {QString("2e"), "00:00:02"},  // an exponent without digits is not read
        {QString("3E+1"), "00:00:30"},
        {QString("0x10"), nullptr},  // 0, then text
        {QString("-120초"), nullptr},
        {QString("초120"), nullptr},
        {QString(""), nullptr},
        {QString("."), nullptr},
        {QString("+"), nullptr},
        {QString("inf"), nullptr},
        {QString("nan"), nullptr},
        {QString("1e999"), nullptr},                 // not finite
        {QString("\uff11\uff12"), nullptr},          // fullwidth digits are not read
        {qlonglong(4294967301LL), "1193046:28:21"},  // hours past 32 bits
        {0, nullptr},
        {-3, nullptr},
        {QString("abc"), nullptr},
        {std::numeric_limits<double>::quiet_NaN(), nullptr},
        {std::numeric_limits<double>::infinity(), nullptr},
        {QVariant(), nullptr},
        {QVariant::fromValue(nullptr), nullptr},
    };
    for (const Case& c : cases) {
        const auto message = ZuvoPlayerAppController::resumeMessage(c.lastTime);
        if (!c.shown) {
            EXPECT_FALSE(message) << c.lastTime.toString().toStdString();
        } else {
            ASSERT_TRUE(message) << c.shown;
            EXPECT_EQ(*message, prefix + QString::fromUtf8(c.shown) + QStringLiteral(")"));
        }
    }
}

// Spins the event loop until the calls of `player` are `expected` (answers come from it).
::testing::AssertionResult callsOf(const RecordingPlayer& player,
                                   const std::vector<QString>& expected, int waitMs) {
    if (QTest::qWaitFor([&] { return player.calls == expected; }, waitMs))
        return ::testing::AssertionSuccess();
    QStringList seen(player.calls.begin(), player.calls.end());
    return ::testing::AssertionFailure() << "calls: " << seen.join(", ").toStdString();
}

// The session record and controller are process-wide: each test starts them afresh with fakes.
class StartOfPlayback : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Private folders: nothing here may touch the user's settings or library, and a set-up
        // request started by an accepted launch URL goes to a closed port.
        home_ = new QTemporaryDir();
        qputenv("XDG_CONFIG_HOME", (home_->path() + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (home_->path() + "/data").toUtf8());
        AppSettings::settings()->setValue(AppSettings::SetupUrlKey,
                                          "http://127.0.0.1:1/setup_mobile.php");
    }
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }

    void SetUp() override {
        session_->reset();
        session_->setPlayLogRequests(requests_);
        controller_->setPlayer(player_);
        controller_->setPlayDataManager(&playData_);
        ViewControllerManager::setPresenter(presenter_);
    }
    void TearDown() override {
        ViewControllerManager::setPresenter(nullptr);
        controller_->setPlayDataManager(nullptr);
        controller_->setPlayer(nullptr);
    }

    // Starts a launch (a new generation of the session record).
    void launch(const QString& url = kLaunch) { ASSERT_TRUE(controller_->startWithEventURL(url)); }
    // Stores `lectures` as the current launch's answer would.
    void deliverLectures(const QVariantList& lectures) { session_->setLectureListArray(lectures); }
    // Reports the current launch's play-log preparation with `records`.
    void report(const QVariantList& records) {
        session_->preparePlayLogCompleted(records, session_->launchGeneration());
    }
    ::testing::AssertionResult callsBecome(const std::vector<QString>& expected) {
        return callsOf(*player_, expected, kWaitMs);
    }

    static constexpr int kWaitMs = 20000;
    static inline const QString kLaunch = QStringLiteral(
        "zuvoplayer://lms.example.com?s=SITE&u=test01&c=266&p=110053&t=stream&l=20&sid=high&e=__0");
    static inline QTemporaryDir* home_ = nullptr;
    SiteManager* session_ = SiteManager::instance();
    ZuvoPlayerAppController* controller_ = ZuvoPlayerAppController::instance();
    std::shared_ptr<RecordingPlayer> player_ = std::make_shared<RecordingPlayer>();
    std::shared_ptr<ScriptedPresenter> presenter_ = std::make_shared<ScriptedPresenter>();
    std::shared_ptr<RecordingPlayLogRequests> requests_ =
        std::make_shared<RecordingPlayLogRequests>();
    PlayDataManager playData_;
};

const QVariantList kTwoLectures = {lecture("10", "http://h/10.mp4", "Ten"),
                                   lecture("20", "http://h/20.mp4", "Twenty")};

// The offer comes from the launch's own preparation report, whichever of the list and the
// report comes first; the lecture is loaded at once and plays once the offer is answered, or
// at once when the report holds no last position.
TEST_F(StartOfPlayback, ResumeOfferFollowsTheLaunchsOwnReport) {
    struct Case {
        const char* name;
        bool reportFirst;
        QVariantList records;
        int answer;  // -1: no offer expected
        std::vector<QString> calls;
        float seek = 12.7f;  // the seek of 확인
    };
    const QVariantMap at12{{"movieLastTime", 12.7}, {"lectureId", "20"}};
    const Case cases[] = {
        {"list, then report; 확인", false, {at12}, 0, {"load http://h/20.mp4", "seek", "play"}},
        {"report, then list; 확인", true, {at12}, 0, {"load http://h/20.mp4", "seek", "play"}},
        {"a position followed by text; 확인",
         false,
         {QVariantMap{{"movieLastTime", "120초"}}},
         0,
         {"load http://h/20.mp4", "seek", "play"},
         120.0f},
        {"list, then report; 취소",
         false,
         {QVariantMap{{"movieLastTime", "300"}}},
         1,
         {"load http://h/20.mp4", "play"}},
        {"list, then an empty or failed report", false, {}, -1, {"load http://h/20.mp4", "play"}},
        {"empty report, then list", true, {}, -1, {"load http://h/20.mp4", "play"}},
        {"list, then a report without a position",
         false,
         {QVariantMap{{"movieLastTime", 0}}},
         -1,
         {"load http://h/20.mp4", "play"}},
    };
    presenter_->holdOpen = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        player_->calls.clear();
        player_->seeks.clear();
        presenter_->shown.clear();
        launch();
        if (c.reportFirst) {
            report(c.records);
            EXPECT_TRUE(presenter_->shown.empty()) << "offered before the lecture was loaded";
            deliverLectures(kTwoLectures);
        } else {
            deliverLectures(kTwoLectures);
            // Loaded, waiting for the report: no offer, no play yet.
            EXPECT_EQ(player_->calls, std::vector<QString>{"load http://h/20.mp4"});
            EXPECT_TRUE(presenter_->shown.empty());
            report(c.records);
        }
        EXPECT_EQ(playData_.currentIndex(), 1u);
        if (c.answer >= 0) {
            ASSERT_EQ(presenter_->shown.size(), 1u);
            EXPECT_EQ(presenter_->shown[0].buttons, (QStringList{"확인", "취소"}));
            EXPECT_EQ(player_->calls, std::vector<QString>{"load http://h/20.mp4"});
            presenter_->press(c.answer);
        } else {
            EXPECT_TRUE(presenter_->shown.empty());
        }
        EXPECT_TRUE(callsBecome(c.calls));
        if (c.answer == 0) {
            ASSERT_EQ(player_->seeks.size(), 1u);
            EXPECT_FLOAT_EQ(player_->seeks[0], c.seek);
        }
        // Continuous play's preparations of the lectures it moves to make no offer.
        report({QVariantMap{{"movieLastTime", 50}, {"lectureId", "10"}}});
        QCoreApplication::processEvents();
        EXPECT_EQ(presenter_->shown.size(), c.answer >= 0 ? 1u : 0u);
        EXPECT_EQ(player_->calls, c.calls);
    }
}

// A last position beyond what a float holds seeks to a finite time, not to infinity.
TEST_F(StartOfPlayback, HugeLastPositionSeeksToAFiniteTime) {
    launch();
    presenter_->answer = 0;  // "확인"
    deliverLectures({lecture("10", "http://h/10.mp4", "Ten")});
    report({QVariantMap{{"movieLastTime", 1e300}}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !player_->seeks.empty(); }, kWaitMs));
    EXPECT_TRUE(std::isfinite(player_->seeks[0]));
    EXPECT_GT(player_->seeks[0], 1e30f);
}

// A new launch whose lecture list is empty stops the old lecture: the player is handed no
// lecture and asked to play at once, with no offer, also when its report has a position.
TEST_F(StartOfPlayback, EmptyListOfANewLaunchStopsTheOldLecture) {
    launch();
    report({});
    deliverLectures(kTwoLectures);
    ASSERT_TRUE(callsBecome({"load http://h/20.mp4", "play"}));

    player_->calls.clear();
    launch();
    deliverLectures({});
    EXPECT_EQ(player_->calls, (std::vector<QString>{"load (none)", "play"}));
    EXPECT_EQ(playData_.currentIndex(), 0u);
    EXPECT_TRUE(playData_.playURLArray().isEmpty());
    report({QVariantMap{{"movieLastTime", 300}}});
    QCoreApplication::processEvents();
    EXPECT_TRUE(presenter_->shown.empty());
    EXPECT_EQ(player_->calls, (std::vector<QString>{"load (none)", "play"}));
}

// On the real engine: the empty load replaces the playing player with an empty one.
TEST_F(StartOfPlayback, EmptyListEmptiesTheRealEngine) {
    auto journal = std::make_shared<FakeMediaPlayer::Journal>();
    std::unique_ptr<PlayerManager> engine =
        PlayerManager::create([journal] { return std::make_unique<FakeMediaPlayer>(journal); },
                              PlayerManager::Timers::Off);
    controller_->setPlayer(std::make_shared<PlayerManagerEngine>(*engine));
    launch();
    report({});
    deliverLectures(kTwoLectures);
    ASSERT_TRUE(journal->calls.contains("p1 play")) << journal->calls.join(", ").toStdString();
    ASSERT_NE(engine->avPlayer(), nullptr);
    EXPECT_TRUE(engine->avPlayer()->hasItem());

    journal->calls.clear();
    launch();
    deliverLectures({});
    EXPECT_TRUE(journal->calls.contains("p1 stop")) << journal->calls.join(", ").toStdString();
    EXPECT_TRUE(journal->calls.contains("p1 destroyed"));
    ASSERT_NE(engine->avPlayer(), nullptr);
    EXPECT_FALSE(engine->avPlayer()->hasItem());
    for (const QString& call : journal->calls)
        EXPECT_FALSE(call.contains(" load ")) << call.toStdString();
    controller_->setPlayer(player_);
}

TEST_F(StartOfPlayback, RecordsWithoutFieldsKeepTheirPlace) {
    launch();
    report({});
    deliverLectures(
        {lecture("10", QString(), QString()), lecture("20", "http://h/20.mp4", QString())});
    EXPECT_EQ(player_->calls.front(), QString("load http://h/20.mp4"));
    EXPECT_EQ(playData_.playURLArray(), (QStringList{"", "http://h/20.mp4"}));
    EXPECT_EQ(playData_.playNameArray(), (QStringList{"", ""}));
}

// A stream URL from the lecture answer reaches the player only when it is an http or https URL
// with a host; any other keeps its record's place as an empty string.
TEST_F(StartOfPlayback, OnlyWebStreamUrlsReachThePlayer) {
    launch();  // launches lecture "20"
    report({});
    for (const QString& url :
         {QStringLiteral("file:///etc/passwd"), QStringLiteral("/home/user/clip.mp4"),
          QStringLiteral("av://lavfi:sine"), QStringLiteral("ftp://h/20.mp4"),
          QStringLiteral("http://"), QStringLiteral("javascript:alert(1)")}) {
        SCOPED_TRACE(url.toStdString());
        player_->calls.clear();
        deliverLectures({lecture("10", "http://h/10.mp4", "Ten"), lecture("20", url, "Twenty")});
        EXPECT_EQ(playData_.playURLArray(), (QStringList{"http://h/10.mp4", ""}));
        EXPECT_EQ(playData_.playNameArray(), (QStringList{"Ten", "Twenty"}));
        EXPECT_EQ(playData_.currentIndex(), 1u);
        EXPECT_EQ(player_->calls, (std::vector<QString>{"load ", "play"}));
    }
    player_->calls.clear();
    deliverLectures({lecture("20", "HTTPS://h/20.mp4", "Twenty")});
    EXPECT_EQ(player_->calls, (std::vector<QString>{"load HTTPS://h/20.mp4", "play"}));
}

// A launch handed over while the offer of an earlier launch is open closes the offer without
// acting on its answer, and the new launch plays. A refusal meanwhile leaves the offer open.
TEST_F(StartOfPlayback, NewLaunchDuringResumeOfferClosesItUnanswered) {
    presenter_->holdOpen = true;
    launch();
    deliverLectures(kTwoLectures);
    report({QVariantMap{{"movieLastTime", 100}}});
    ASSERT_TRUE(presenter_->isOpen());

    EXPECT_FALSE(controller_->startWithEventURL("zuvoplayer://h?s=%zz"));
    EXPECT_TRUE(presenter_->isOpen()) << "a refusal closed the offer";
    EXPECT_EQ(presenter_->shown.size(), 1u) << "a refusal stacked an alert";

    QString second = kLaunch;
    second.replace("l=20", "l=10");
    launch(second);
    EXPECT_FALSE(presenter_->isOpen());
    EXPECT_TRUE(presenter_->shown[0].closedUnanswered);
    EXPECT_FALSE(ViewControllerManager::isAlertOpen());
    presenter_->press(0);  // too late: the offer is gone
    QCoreApplication::processEvents();
    EXPECT_EQ(player_->calls, (std::vector<QString>{"load http://h/20.mp4"}));  // no seek, no play
    EXPECT_EQ(session_->queryDict().value("lectureId").toString(), QString("10"));

    report({});
    deliverLectures(kTwoLectures);
    EXPECT_TRUE(callsBecome({"load http://h/20.mp4", "load http://h/10.mp4", "play"}));
    EXPECT_TRUE(player_->seeks.empty());
}

TEST_F(StartOfPlayback, AnswersOfASupersededLaunchAreDropped) {
    ASSERT_TRUE(controller_->startWithEventURL(kLaunch));
    const quint64 first = session_->launchGeneration();
    ASSERT_TRUE(controller_->startWithEventURL(kLaunch));
    const quint64 second = session_->launchGeneration();
    ASSERT_NE(first, second);

    session_->setQueryValue("lectureUrl", "http://old.example/lecture", first);
    session_->siteDownloadCompleted(R"({"secretKey":"old"})", first);
    session_->preparePlayLogCompleted({QVariantMap{{"movieLastTime", 5}}}, first);
    session_->lectureInfoDownloadCompleted(R"([{"lectureId":"20","streamUrl":"x"}])", first);
    EXPECT_FALSE(session_->queryDict().contains("lectureUrl"));
    EXPECT_TRUE(session_->siteInfoDic().isEmpty());
    EXPECT_TRUE(session_->playLogInfo().isEmpty());
    EXPECT_TRUE(player_->calls.empty());
    EXPECT_TRUE(requests_->prepares.empty());
    EXPECT_TRUE(requests_->bookmarks.empty());

    session_->setQueryValue("subtitleType", "N", second);
    EXPECT_EQ(session_->queryDict().value("subtitleType").toString(), QString("N"));
}

// The last position prepared for one launch is never offered on the lecture of a later launch,
// also when the later launch's lecture list comes before its own preparation.
TEST_F(StartOfPlayback, ResumePositionOfASupersededLaunchIsNotOffered) {
    ASSERT_TRUE(controller_->startWithEventURL(kLaunch));
    session_->preparePlayLogCompleted({QVariantMap{{"movieLastTime", 100}}},
                                      session_->launchGeneration());
    ASSERT_EQ(session_->playLogInfo().value("movieLastTime").toInt(), 100);

    QString other = kLaunch;
    other.replace("s=SITE", "s=OTHER");
    ASSERT_TRUE(controller_->startWithEventURL(other));
    const size_t alerts = presenter_->shown.size();
    presenter_->answer = 0;  // "확인", were the offer made
    session_->lectureInfoDownloadCompleted(R"([{"lectureId":"20","streamUrl":"http://h/20.mp4"}])",
                                           session_->launchGeneration());
    EXPECT_EQ(player_->calls, (std::vector<QString>{"load http://h/20.mp4"}));  // waits
    report({});
    EXPECT_EQ(player_->calls, (std::vector<QString>{"load http://h/20.mp4", "play"}));
    EXPECT_EQ(presenter_->shown.size(), alerts);
}

// Continuous play through the replaced launch's list does not write its lecture id into the
// new launch's parameters: the next lecture is prepared with the replaced launch's own.
TEST_F(StartOfPlayback, ContinuousPlayOfAReplacedLaunchPreparesWithItsOwnParameters) {
    ASSERT_TRUE(controller_->startWithEventURL(kLaunch));
    session_->lectureInfoDownloadCompleted(R"([{"lectureId":"10"},{"lectureId":"30"}])",
                                           session_->launchGeneration());
    QString other = kLaunch;
    other.replace("s=SITE", "s=OTHER");
    ASSERT_TRUE(controller_->startWithEventURL(other));
    session_->reloadPlayLoginfo(1);
    EXPECT_EQ(session_->queryDict().value("lectureId").toString(), QString("20"));
    ASSERT_EQ(requests_->prepares.size(), 1u);
    EXPECT_EQ(requests_->prepares[0].value("siteId").toString(), QString("SITE"));
    EXPECT_EQ(requests_->prepares[0].value("lectureId").toString(), QString("30"));
}

TEST_F(StartOfPlayback, HooksOfTheCurrentLaunch) {
    ASSERT_TRUE(controller_->startWithEventURL(kLaunch));
    const quint64 now = session_->launchGeneration();

    session_->siteDownloadCompleted(R"({"resultCode":"101","playLogUrl":"http://h/log"})", now);
    EXPECT_EQ(session_->siteInfoDic().value("playLogUrl").toString(), QString("http://h/log"));
    ASSERT_EQ(requests_->prepares.size(), 1u);
    EXPECT_EQ(requests_->prepares[0].value("lectureId").toString(), QString("20"));

    session_->preparePlayLogCompleted({QVariantMap{{"movieLastTime", 7}}, QVariantMap{{"x", 1}}},
                                      now);
    EXPECT_EQ(session_->playLogInfo().value("movieLastTime").toInt(), 7);
    session_->preparePlayLogCompleted({}, now);
    EXPECT_TRUE(session_->playLogInfo().isEmpty());
    ASSERT_EQ(requests_->bookmarks.size(), 2u);
    EXPECT_EQ(requests_->bookmarks[1], (std::pair<float, QString>(0.0f, "delete")));

    session_->courseDownloadCompleted("not json", now);
    EXPECT_FALSE(session_->courseInfoDic().isValid());

    session_->lectureInfoDownloadCompleted(R"({"resultCode":"101"})", now);  // not a list
    EXPECT_EQ(player_->calls, (std::vector<QString>{"load (none)", "play"}));

    session_->lectureInfoDownloadCompleted(R"([{"lectureId":"10"},{"lectureId":30}])", now);
    session_->reloadPlayLoginfo(1);
    EXPECT_EQ(session_->queryDict().value("lectureId").toString(), QString("30"));
    ASSERT_EQ(requests_->prepares.size(), 2u);
    EXPECT_EQ(requests_->prepares[1].value("lectureId").toString(), QString("30"));
    session_->reloadPlayLoginfo(2);
    session_->reloadPlayLoginfo(-1);
    EXPECT_EQ(requests_->prepares.size(), 2u);  // outside the list: nothing sent
}

TEST_F(StartOfPlayback, RefusedLaunchUrlChangesNothing) {
    ASSERT_TRUE(controller_->startWithEventURL(kLaunch));
    const quint64 generation = session_->launchGeneration();
    const QVariantMap before = session_->queryDict();
    const size_t alerts = presenter_->shown.size();
    QString traversal = kLaunch;
    traversal.replace("c=266", "c=..%252F..%252Fx");
    EXPECT_FALSE(controller_->startWithEventURL(traversal));
    EXPECT_FALSE(controller_->startWithEventURL("zuvoplayer://h?s=%zz"));
    EXPECT_EQ(session_->launchGeneration(), generation);
    EXPECT_EQ(session_->queryDict(), before);
    ASSERT_EQ(presenter_->shown.size(), alerts + 2);
    EXPECT_EQ(presenter_->shown.back().buttons, QStringList{"확인"});
}

// The whole launch road against the demo site, with the program's request clients and the
// player recorded: a launch URL whose `l` holds many lecture ids. The launched lecture is the
// first id, which is also the first lecture of the site's list.
class ManyLectureIds : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        SiteManager::instance()->setPlayLogRequests(client_);
        controller_->setPlayer(player_);
        controller_->setPlayDataManager(&playData_);
    }
    void TearDown() override {
        if (token_) NotificationCenter::defaultCenter().removeObserver(*token_);
        controller_->setPlayDataManager(nullptr);
        controller_->setPlayer(nullptr);
        LibraryTest::TearDown();
    }

    void startSite(const QJsonObject& faults, const QJsonObject& lastPositions) {
        QJsonObject config = support::DemoSite::defaultConfig(kSite, "AES");
        config["faults"] = faults;
        config["lastPositions"] = lastPositions;
        site_ = std::make_unique<support::DemoSite>(config);
        ASSERT_TRUE(site_->isRunning()) << site_->errorString().toStdString();
        setSetupUrl(site_->setupUrl());
    }
    // Counts the play-log requests out on the network thread, and the most out at once; notes
    // the order in which the course, play-log and lecture requests start.
    void watchRequests() {
        token_ = NotificationCenter::defaultCenter().addObserver(
            QString(), nullptr, [this](const Notification& n) {
                const bool started = n.name == BVNetworkingOperationDidStartNotification;
                if (!started && n.name != BVNetworkingOperationDidFinishNotification) return;
                const auto* operation =
                    static_cast<const BVURLConnectionOperation*>(n.object.get());
                const QString path = operation->request().url().path();
                std::lock_guard lock(mutex_);
                if (started &&
                    (path == "/course.php" || path == "/lecture.php" || path == "/playlog.php"))
                    started_.append(path.section('.', 0, 0).mid(1));
                if (path != "/playlog.php") return;
                if (started) {
                    mostOut_ = std::max(mostOut_, ++out_);
                    mostUnderWay_ = std::max(mostUnderWay_, PayloadTransport::exchangesUnderWay());
                } else {
                    --out_;
                    ++finished_;
                }
            });
    }
    int finishedPlayLogs() {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    // The lecture ids of the play-log preparations the site received, in arrival order, and
    // how many preparations came before its lecture request.
    QStringList preparedIds(qsizetype* beforeLecture = nullptr) const {
        QStringList ids;
        for (const QJsonObject& line : site_->records()) {
            const QString endpoint = line.value("endpoint").toString();
            if (endpoint == "lecture" && beforeLecture) *beforeLecture = ids.size();
            if (endpoint == "playlog")
                ids << line.value("request").toObject().value("lectureId").toString();
        }
        return ids;
    }
    static QString launchUrl(const QStringList& lectureIds) {
        return support::DemoSite::launchUrl(kSite, lectureIds.join(QLatin1Char(',')));
    }
    ::testing::AssertionResult callsBecome(const std::vector<QString>& expected) {
        return callsOf(*player_, expected, kWaitMs);
    }

    static constexpr int kWaitMs = 20000;
    static inline const QString kSite = QStringLiteral("DEMO1");
    ZuvoPlayerAppController* controller_ = ZuvoPlayerAppController::instance();
    std::shared_ptr<RecordingPlayer> player_ = std::make_shared<RecordingPlayer>();
    std::shared_ptr<PlayLogClient> client_ = std::make_shared<PlayLogClient>();
    PlayDataManager playData_;
    std::unique_ptr<support::DemoSite> site_;
    std::optional<NotificationCenter::Token> token_;
    std::mutex mutex_;
    QStringList started_;
    int out_ = 0;
    int mostOut_ = 0;
    int finished_ = 0;
    qsizetype mostUnderWay_ = 0;  // exchanges under way when a play-log request started
};

// The other ids' preparations are held by the site far beyond the wait; the launched lecture's
// own answer is in at once, and the offer (from a last position followed by text) and playback
// come while the others are still out.
TEST_F(ManyLectureIds, TheLaunchedLecturePlaysWhileTheOtherIdsAreStillPrepared) {
    const QJsonObject held{{"delayMs", 120000}};
    startSite({{"playlog:prepare:4502", held}, {"playlog:prepare:4503", held}},
              {{"4501", "120초"}});
    watchRequests();
    ASSERT_TRUE(controller_->startWithEventURL(launchUrl({"4501", "4502", "4503"})));

    ASSERT_TRUE(callsBecome({"load " + site_->baseUrl() + "/media/lecture1.mp4", "seek", "play"}));
    ASSERT_EQ(presenter_->shown.size(), 1u);
    EXPECT_EQ(presenter_->shown[0].message,
              QStringLiteral("이어보시겠습니까 (이어보기 시간 00:02:00)"));
    ASSERT_EQ(player_->seeks.size(), 1u);
    EXPECT_FLOAT_EQ(player_->seeks[0], 120.0f);
    EXPECT_EQ(SiteManager::instance()->playLogInfo().value("lectureId").toString(),
              QString("4501"));
    // The two others went out and are still unanswered.
    ASSERT_TRUE(site_->waitForRecords(
        [](const std::vector<QJsonObject>& lines) {
            return std::count_if(lines.begin(), lines.end(), [](const QJsonObject& line) {
                       return line.value("endpoint").toString() == "playlog";
                   }) == 3;
        },
        kWaitMs));
    EXPECT_EQ(finishedPlayLogs(), 1);
}

// 1,024 ids: the launched lecture's preparation and the lecture request go first, the others
// after them, a few at a time (their requests, with the enciphered bodies they hold, are never
// all alive at once), and every id is prepared once.
TEST_F(ManyLectureIds, ThousandIdsFollowTheLectureRequestAFewAtATime) {
    startSite({}, {{"4501", 3}});
    watchRequests();
    QStringList ids{"4501"};
    for (int id = 9001; ids.size() < SiteManager::MaximumLectureIds; ++id)
        ids << QString::number(id);
    ASSERT_TRUE(controller_->startWithEventURL(launchUrl(ids)));

    ASSERT_TRUE(callsBecome({"load " + site_->baseUrl() + "/media/lecture1.mp4", "seek", "play"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return finishedPlayLogs() == ids.size(); }, 120000));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(started_.mid(0, 3), (QStringList{"course", "playlog", "lecture"}));
    EXPECT_EQ(started_.count("playlog"), ids.size());
    EXPECT_LE(mostOut_, PlayerLogManager::PiecesInFlight);
    // Besides the preparations, the course and lecture requests, the "delete" bookmark and one
    // whose end is being handed over.
    EXPECT_LE(mostUnderWay_, PlayerLogManager::PiecesInFlight + 4);

    // Requests on different connections may arrive a little out of the order they started in;
    // held behind the others, the lecture request would come after 1,023 preparations.
    qsizetype beforeLecture = -1;
    const QStringList prepared = preparedIds(&beforeLecture);
    EXPECT_LE(beforeLecture, qsizetype(4 * PlayerLogManager::PiecesInFlight));
    EXPECT_LT(prepared.indexOf("4501"), 4 * PlayerLogManager::PiecesInFlight);
    EXPECT_EQ(std::set<QString>(prepared.begin(), prepared.end()),
              std::set<QString>(ids.begin(), ids.end()));
    EXPECT_EQ(prepared.size(), ids.size());
}

// Once the caller no longer wants them (their launch was replaced), the ids after the first are
// not sent, and the call still reports once.
TEST_F(ManyLectureIds, IdsNoLongerWantedAreNotSent) {
    startSite({}, {});
    ASSERT_TRUE(controller_->startWithEventURL(launchUrl({"4501"})));
    ASSERT_TRUE(callsBecome({"load " + site_->baseUrl() + "/media/lecture1.mp4", "play"}));
    const QVariantMap parameters = SiteManager::instance()->queryDict();
    const size_t before = site_->records("playlog").size();

    struct Case {
        const char* name;
        int wantedCalls;  // how many times stillWanted() answers true
        int sent;
    };
    const Case cases[] = {{"never wanted", 0, 1}, {"wanted for two more", 2, 3}};
    size_t sentBefore = before;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap launch = parameters;
        launch.insert("lectureId", "4501,4502,4503,9001,9002,9003");
        auto reports = std::make_shared<std::vector<QVariantList>>();
        auto launched = std::make_shared<std::vector<std::optional<QVariantMap>>>();
        auto wanted = std::make_shared<int>(c.wantedCalls);
        PlayerLogManager::PrepareReports calls;
        calls.done = [reports](const QVariantList& records) { reports->push_back(records); };
        calls.launched = [launched](const std::optional<QVariantMap>& record) {
            launched->push_back(record);
        };
        calls.stillWanted = [wanted] { return (*wanted)-- > 0; };
        PlayerLogManager().sendPrepareLog(launch, calls);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !reports->empty(); }, kWaitMs));
        // Every request of the call has answered: the site has seen all it will see.
        ASSERT_EQ(reports->size(), 1u);
        EXPECT_EQ(reports->at(0).size(), c.sent);
        ASSERT_EQ(launched->size(), 1u);
        ASSERT_TRUE(launched->at(0).has_value());
        EXPECT_EQ(launched->at(0)->value("lectureId").toString(), QString("4501"));
        EXPECT_EQ(site_->records("playlog").size(), sentBefore + c.sent);
        sentBefore += c.sent;
    }
}

}  // namespace
