/*
 * Drives PlayerManager through fake media players and checks its status changes, timing counters,
 * seeks, volume and loop preferences, and the play-log actions it sends. Each engine comes from
 * makeEngine with its timers off, so the tests call playerInfoSet (the 500 ms tick) and playLogSet
 * (the 20 s tick) themselves and move the fake's position between calls. Every fake player writes
 * its calls, prefixed with its number, into one shared journal, which calls() filters per player.
 * RecordingSink captures each log action with its study id and times. ScriptedSession stands in
 * for the play list when continuous play has to move on to a next URL. SetUp gives each test a
 * fresh settings home and default preferences before any engine reads them.
 */
#include "native/ZuvoPlayerUtil.h"
#include "player/AppDataManager.h"
#include "player/PlayerManager.h"
#include "tests/player/FakeMediaPlayer.h"
#include "tests/support/QtPrinters.h"

#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// User info the engine is expected to put into each stream URL before loading it; SetUp hands it
// to ZuvoPlayerUtil, and the expected load calls below contain it.
const QString credential = QStringLiteral("lectureuser1:Pass0word1234567");

// One captured sink call: the action name, the study id it was sent for, and the four times as
// they stood at that call.
struct LoggedPlay {
    QString action;
    QString studyId;
    PlayLogTimes times;
};

// Play-log sink that keeps every call in order, so tests can compare the sequence of actions and
// inspect each entry's study id and times.
class RecordingSink final : public PlayLogSink {
public:
    void sendPlayerLogWithAction(const QString& action, const QString& studyId,
                                 const PlayLogTimes& times) override {
        logs.push_back({action, studyId, times});
    }
    // Only the action names in call order, e.g. {"start", "update"}, for one-line comparisons.
    QStringList actions() const {
        QStringList out;
        for (const LoggedPlay& log : logs) out << log.action;
        return out;
    }
    // Every call in order; tests that make several engines in one test clear it between cases,
    // since the fixture's sink is shared.
    std::vector<LoggedPlay> logs;
};

// A play list of stream URLs with wrap-around, and the session record's preparations.
class ScriptedSession final : public PlayerSession {
public:
    // Index for an empty list; it lies past any real list size, so currentURLStr yields nothing
    // and next does nothing.
    static constexpr quint64 notFound = quint64(std::numeric_limits<qint64>::max());
    // An empty list ignores the given start and takes notFound as its index.
    explicit ScriptedSession(QStringList list, quint64 current = 0)
        : urls(std::move(list)), index(urls.isEmpty() ? notFound : current) {}
    void next() override {
        if (urls.isEmpty() || index == notFound) return;
        // Wraps to the first entry after the last: with three URLs, 2 goes to 0; with one URL, 0
        // stays 0.
        index = index + 1 < quint64(urls.size()) ? index + 1 : 0;
    }
    quint64 currentIndex() const override { return index; }
    std::optional<QString> currentURLStr() const override {
        // Any index at or past the list size, notFound included, yields no URL.
        if (index >= quint64(urls.size())) return std::nullopt;
        return urls[qsizetype(index)];
    }
    // Records each preparation's argument; in the end-of-item tests these equal the index reached
    // by next, e.g. {2, 0} for three URLs started at 1 and ended twice.
    void reloadPlayLoginfo(qint64 lecture) override { prepared << lecture; }

    // Public so that tests read index and prepared directly after the engine has driven the
    // session.
    QStringList urls;
    quint64 index;
    QList<qint64> prepared;
};

// Fixture that isolates each test's preferences and owns the journal and sink shared by every
// engine the test makes.
class PlayerManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the temporary directory the configuration home could not be redirected, so the
        // test stops here.
        ASSERT_TRUE(home_.isValid());
        // Points the configuration home at the fresh directory before the defaults are written, so
        // each test starts from its own preference file rather than one left by an earlier test.
        qputenv("XDG_CONFIG_HOME", home_.path().toUtf8());
        AppDataManager::instance().appDefaultDataSet();
        // The engine reads this when it builds the URL it loads, as the expected "load" calls in
        // the tests show.
        ZuvoPlayerUtil::setCredential(credential);
    }

    // Each player the engine makes is a FakeMediaPlayer writing to the shared journal; the factory
    // holds its own copy of the journal pointer. Timers are off, so no tick fires on its own and
    // the tests decide when playerInfoSet and playLogSet run.
    std::unique_ptr<PlayerManager> makeEngine() {
        auto engine = PlayerManager::create(
            [journal = journal_] { return std::make_unique<FakeMediaPlayer>(journal); },
            PlayerManager::Timers::Off);
        engine->setPlayLogSink(sink_);
        return engine;
    }
    // Relies on the engine's player having come from makeEngine's factory; before any load there
    // is no player and this yields null.
    FakeMediaPlayer* fake(PlayerManager& engine) {
        return static_cast<FakeMediaPlayer*>(engine.avPlayer());
    }
    // The calls of player `number` since `from`, without its prefix.
    QStringList calls(int number, qsizetype from = 0) const {
        QStringList out;
        // Players are numbered from 1 in the order the factory made them, and journal_->made holds
        // the latest number; the trailing space keeps "p1 " from matching "p10 ".
        const QString prefix = QStringLiteral("p%1 ").arg(number);
        for (qsizetype i = from; i < journal_->calls.size(); ++i)
            if (journal_->calls[i].startsWith(prefix)) out << journal_->calls[i].mid(prefix.size());
        return out;
    }
    // Writes straight into the engine's INI file, so tests can store out-of-range or non-numeric
    // values that the next engine then reads.
    static void writeSetting(const QString& key, const QVariant& value) {
        QSettings settings(AppDataManager::settingsFilePath(), QSettings::IniFormat);
        settings.setValue(key, value);
    }

    QTemporaryDir home_;
    // Shared by every fake player of a test; tests that make several engines clear calls and reset
    // made between cases.
    std::shared_ptr<FakeMediaPlayer::Journal> journal_ =
        std::make_shared<FakeMediaPlayer::Journal>();
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// Three stream URLs: one with port and query, one over https, and one with an encoded space that
// has to stay encoded in the load.
const QString lecture1 = QStringLiteral("http://media.example:8080/v/lecture1.mp4?token=a1");
const QString lecture2 = QStringLiteral("https://media.example/v/lecture2.mp4");
const QString lecture3 = QStringLiteral("http://media.example/v/lecture%203.mp4");
// lecture1 as the fake is expected to load it, with the credential inserted as user info after the
// scheme.
const QString media1 = QStringLiteral("http://") + credential +
                       QStringLiteral("@media.example:8080/v/lecture1.mp4?token=a1");

// Built without makeEngine, so the default timers run: two repeating timers, 500 ms and 20 s, both
// already active, and no player before a URL is loaded. The other defaults come from
// appDefaultDataSet: loop off, volume 0.5.
TEST_F(PlayerManagerTest, StartsFromThePreferencesWithBothTimersRunning) {
    auto engine = PlayerManager::create(
        [journal = journal_] { return std::make_unique<FakeMediaPlayer>(journal); });
    EXPECT_EQ(engine->status(), PlayerManager::PlayerStatusUnknown);
    EXPECT_EQ(engine->loopMode(), PlayerManager::PlayerLoopModeOff);
    EXPECT_FLOAT_EQ(engine->volume(), 0.5f);
    EXPECT_EQ(engine->avPlayer(), nullptr);
    EXPECT_TRUE(engine->studyId().isEmpty());
    QList<int> intervals;
    for (const QTimer* timer : engine->findChildren<QTimer*>()) {
        EXPECT_TRUE(timer->isActive());
        EXPECT_FALSE(timer->isSingleShot());
        intervals << timer->interval();
    }
    std::sort(intervals.begin(), intervals.end());
    EXPECT_EQ(intervals, (QList<int>{500, 20000}));
    // Stopping the loop removes both timers as children of the engine, not just halts them.
    engine->playerInfoSetLoopStop();
    EXPECT_TRUE(engine->findChildren<QTimer*>().isEmpty());
}

TEST_F(PlayerManagerTest, InfoTickWeighsPlayedTimeByTheChosenRate) {
    struct Case {
        float rate;
        int ticks;
        float playedTime;
        float playedMediaTime;
    };
    // Each tick adds 0.5 to playedMediaTime and 0.5 divided by the rate to playedTime: at 0.8 with
    // eight ticks, 8 × 0.5 = 4.0 and 4.0 / 0.8 = 5.0; at 2.0 with four ticks, 2.0 and 2.0 / 2 =
    // 1.0.
    const Case cases[] = {{2.0f, 4, 1.0f, 2.0f},
                          {0.8f, 8, 5.0f, 4.0f},
                          {1.0f, 3, 1.5f, 1.5f},
                          // No rate chosen: the player plays at 1.0 and so is it counted.
                          {0.0f, 2, 1.0f, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        auto engine = makeEngine();
        engine->reloadPlayerWithUrlStr(lecture1);
        // Rate 0 in the table stands for no choice, so changeRate is not called at all.
        if (c.rate != 0.0f) engine->changeRate(c.rate);
        engine->play();
        ASSERT_EQ(engine->status(), PlayerManager::PlayerStatusPlaying);
        // Reports the item's first position, 7 s of 60 s, before any tick, so the first tick
        // already has a known position to compare with.
        fake(*engine)->land(7.0, 60.0);
        QSignalSpy positions(engine.get(), &PlayerManager::currentTimeChanged);
        // The media moves on at the player's speed between the ticks.
        const double step = 0.5 * (c.rate != 0.0f ? c.rate : 1.0f);
        for (int i = 0; i < c.ticks; ++i) {
            fake(*engine)->advance(step);
            engine->playerInfoSet();
        }
        // Position after all ticks, e.g. 7.0 + 1.0 × 4 = 11.0 at rate 2.0; finalMediaTime equals
        // it because playback only moved forward.
        const float position = float(7.0 + step * c.ticks);
        EXPECT_FLOAT_EQ(engine->playedTime(), c.playedTime);
        EXPECT_FLOAT_EQ(engine->playedMediaTime(), c.playedMediaTime);
        EXPECT_FLOAT_EQ(engine->currentTime(), position);
        EXPECT_FLOAT_EQ(engine->duration(), 60.0f);
        EXPECT_FLOAT_EQ(engine->finalMediaTime(), position);
        // Every tick sets the position, also when it did not move: the window redraws from it.
        EXPECT_EQ(positions.count(), c.ticks);
    }
}

// Brings the engine to a known state while playing (12.0 s, 0.5 s played, one update), then moves
// the fake to 30 s of 90 s; after pause, and again after stop, ticks must neither take that
// position nor count time nor send an update.
TEST_F(PlayerManagerTest, TicksOutsidePlayingChangeNothingAndSendNoUpdate) {
    auto engine = makeEngine();
    engine->reloadPlayerWithUrlStr(lecture1);
    engine->play();
    fake(*engine)->land(11.5, 60.0);
    fake(*engine)->advance(0.5);
    engine->playerInfoSet();
    engine->playLogSet();
    EXPECT_EQ(sink_->actions(), (QStringList{"start", "update"}));
    fake(*engine)->setPosition(30.0, 90.0);
    // Pause and then stop run on the same engine through member-function pointers, with the same
    // checks after each.
    for (auto leave : {&PlayerManager::pause, &PlayerManager::stop}) {
        (engine.get()->*leave)();
        engine->playerInfoSet();
        engine->playLogSet();
        EXPECT_FLOAT_EQ(engine->currentTime(), 12.0f);
        EXPECT_FLOAT_EQ(engine->duration(), 60.0f);
        EXPECT_FLOAT_EQ(engine->playedMediaTime(), 0.5f);
    }
    EXPECT_EQ(sink_->actions(), (QStringList{"start", "update"}));
}

// Playback reaches 40 s and a seek goes back to 10: currentTime follows the seek while
// finalMediaTime keeps the furthest position, 40.
TEST_F(PlayerManagerTest, SeekingBackLowersThePositionButNotTheFurthest) {
    auto engine = makeEngine();
    engine->reloadPlayerWithUrlStr(lecture1);
    engine->play();
    fake(*engine)->setPosition(40.0, 60.0);
    engine->playerInfoSet();
    engine->changeCurrentTime(10.0f);
    engine->playerInfoSet();
    EXPECT_FLOAT_EQ(engine->currentTime(), 10.0f);
    EXPECT_FLOAT_EQ(engine->finalMediaTime(), 40.0f);
}

TEST_F(PlayerManagerTest, UnknownTimesKeepTheLastFiniteValue) {
    const double inf = std::numeric_limits<double>::infinity();
    auto engine = makeEngine();
    engine->reloadPlayerWithUrlStr(lecture1);
    engine->play();
    // Nothing known yet: the first values stay 0.
    engine->playerInfoSet();
    EXPECT_EQ(engine->currentTime(), 0.0f);
    EXPECT_EQ(engine->duration(), 0.0f);
    fake(*engine)->setPosition(3.0, 20.0);
    engine->playerInfoSet();
    // Each pair is unusable: NaN, infinite, or 1e300, which is beyond float's range; the engine
    // must hold 3 of 20 and keep every logged time finite.
    const std::pair<double, double> unknowns[] = {{NAN, NAN}, {inf, -inf}, {1e300, NAN}};
    for (auto [position, duration] : unknowns) {
        fake(*engine)->setPosition(position, duration);
        engine->playerInfoSet();
        EXPECT_FLOAT_EQ(engine->currentTime(), 3.0f);
        EXPECT_FLOAT_EQ(engine->duration(), 20.0f);
        EXPECT_FLOAT_EQ(engine->finalMediaTime(), 3.0f);
        const PlayLogTimes times = engine->playLogTimes();
        for (float t :
             {times.playedTime, times.playedMediaTime, times.finalMediaTime, times.currentTime})
            EXPECT_TRUE(std::isfinite(t));
    }
}

// Rates chosen before play are applied when play starts, so the last choice wins, e.g. 2.0 then
// 1.0 plays at 1.0. Choosing 0.0 while playing sets the player's rate to 0, and the engine then
// reports paused.
TEST_F(PlayerManagerTest, TheChosenRateSurvivesPlayAndIsNeverUndone) {
    struct Case {
        std::vector<float> chosen;  // changeRate calls before play
        bool changeWhilePlaying;    // the last choice is made while playing
        double playerRate;
        int status;
    };
    const Case cases[] = {
        {{}, false, 1.0, PlayerManager::PlayerStatusPlaying},
        {{2.0f}, false, 2.0, PlayerManager::PlayerStatusPlaying},
        {{0.8f}, false, 0.8, PlayerManager::PlayerStatusPlaying},
        {{2.0f, 1.0f}, false, 1.0, PlayerManager::PlayerStatusPlaying},
        // Back to 1.0 from another rate while playing takes at the first asking.
        {{2.0f, 1.0f}, true, 1.0, PlayerManager::PlayerStatusPlaying},
        {{1.5f, 0.0f}, true, 0.0, PlayerManager::PlayerStatusPaused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chosen.size() << " " << c.changeWhilePlaying);
        auto engine = makeEngine();
        engine->reloadPlayerWithUrlStr(lecture1);
        std::vector<float> before = c.chosen;
        std::optional<float> last;
        // When the last choice is to be made while playing, it is taken out of the list and
        // applied only after play.
        if (c.changeWhilePlaying && !before.empty()) {
            last = before.back();
            before.pop_back();
        }
        for (float rate : before) engine->changeRate(rate);
        engine->play();
        if (last) engine->changeRate(*last);
        // Compared as float because the fake reports its rate as a double.
        EXPECT_FLOAT_EQ(float(fake(*engine)->rate()), float(c.playerRate));
        EXPECT_EQ(engine->status(), c.status);
    }
}

// Some cases give the expected status as a bare number; each case name says which state that
// number is meant to be. Every case starts from a fresh engine, so no step carries over.
TEST_F(PlayerManagerTest, StatusFollowsTheTransportAndThePlayer) {
    using Step = std::function<void(PlayerManager&, FakeMediaPlayer*)>;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int status;
    };
    const Step load = [](PlayerManager& e, FakeMediaPlayer*) {
        e.reloadPlayerWithUrlStr(lecture1);
    };
    const Step playOrPause = [](PlayerManager& e, FakeMediaPlayer*) { e.playOrPause(); };
    const Step play = [](PlayerManager& e, FakeMediaPlayer*) { e.play(); };
    // Makes a step in which the fake player itself reports a status, as if the media changed state
    // without a call from the engine.
    const auto player = [](MediaPlayer::Status s) {
        return Step([s](PlayerManager& e, FakeMediaPlayer*) {
            static_cast<FakeMediaPlayer*>(e.avPlayer())->setStatus(s);
        });
    };
    const Case cases[] = {
        {"prepared", {load}, PlayerManager::PlayerStatusPrepared},
        {"prepared, then playOrPause pauses", {load, playOrPause}, 0},
        {"paused, then playOrPause plays", {load, playOrPause, playOrPause}, 3},
        {"play", {load, play}, 3},
        {"stop", {load, play, [](PlayerManager& e, FakeMediaPlayer*) { e.stop(); }}, 1},
        {"stopped, then playOrPause pauses",
         {load, play, [](PlayerManager& e, FakeMediaPlayer*) { e.stop(); }, playOrPause},
         0},
        {"ready leaves it", {load, player(MediaPlayer::Status::ReadyToPlay)}, 4},
        {"failed", {load, play, player(MediaPlayer::Status::Failed)}, 5},
        {"unknown", {load, play, player(MediaPlayer::Status::Unknown)}, 6},
        {"a new item into a paused player leaves it",
         {load, play, [](PlayerManager& e, FakeMediaPlayer*) { e.pause(); },
          [](PlayerManager& e, FakeMediaPlayer*) { e.reloadPlayerItemWithUrlStr(lecture2); }},
         0},
        {"a new item waits paused for play",
         {load, play,
          [](PlayerManager& e, FakeMediaPlayer*) { e.reloadPlayerItemWithUrlStr(lecture2); }},
         0},
        {"a new player", {load, play, load}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = makeEngine();
        // The pointer is taken before each step runs and is null before the first load, so steps
        // that need the player fetch it from the engine themselves.
        for (const Step& step : c.steps) step(*engine, fake(*engine));
        EXPECT_EQ(engine->status(), c.status);
    }
}

// Without a player every transport call is ignored and no fake is made, yet the chosen rate is
// stored for the next player.
TEST_F(PlayerManagerTest, TransportWithoutPlayerOrItemDoesNothing) {
    auto engine = makeEngine();
    engine->play();
    engine->pause();
    engine->stop();
    engine->addCurrentTime(10.0f);
    engine->changeCurrentTime(5.0f);
    engine->muteToggle();
    engine->changeRate(2.0f);
    EXPECT_FLOAT_EQ(engine->rate(), 2.0f);  // the choice is kept for the next player
    EXPECT_EQ(engine->status(), PlayerManager::PlayerStatusUnknown);
    EXPECT_TRUE(journal_->calls.isEmpty());

    // A player whose URL loaded nothing has no item: seeks do nothing.
    engine->reloadPlayerWithUrlStr(QStringLiteral("ftp://media.example/a.mp4"));
    // Counting from here leaves out the player's creation and its failed load.
    const qsizetype mark = journal_->calls.size();
    engine->addCurrentTime(10.0f);
    engine->changeCurrentTime(5.0f);
    // Player 1 is the only player made so far.
    EXPECT_TRUE(calls(1, mark).isEmpty());
}

// Absolute seeks round to the nearest second: 12.4 gives 12, 12.6 gives 13. Relative seeks round
// the offset and add it to the unrounded position: 10.5 + 10 = 20.5, 4.0 + round(2.7) = 7. Results
// below 0 are not clamped (10 − 30 = −20). A NaN or infinite time, or a NaN position for a
// relative seek, makes no seek call.
TEST_F(PlayerManagerTest, SeeksGoToWholeSecondsUnclamped) {
    struct Case {
        bool relative;
        float seconds;
        double position;
        QString call;  // empty: no seek
    };
    const Case cases[] = {
        {false, 12.4f, 0.0, "seek 12"},
        {false, 12.6f, 0.0, "seek 13"},
        {true, -30.0f, 10.0, "seek -20"},
        {true, 10.0f, 10.5, "seek 20.5"},
        {true, 2.7f, 4.0, "seek 7"},
        {false, NAN, 0.0, ""},
        {true, 5.0f, NAN, ""},
        {false, std::numeric_limits<float>::infinity(), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call.toStdString() + " " + std::to_string(c.seconds));
        // journal_->made is not reset, so each case's engine gets a higher player number, which
        // calls(journal_->made, mark) follows.
        journal_->calls.clear();
        auto engine = makeEngine();
        engine->reloadPlayerWithUrlStr(lecture1);
        fake(*engine)->setPosition(c.position, 60.0);
        const qsizetype mark = journal_->calls.size();
        if (c.relative)
            engine->addCurrentTime(c.seconds);
        else
            engine->changeCurrentTime(c.seconds);
        EXPECT_EQ(calls(journal_->made, mark),
                  c.call.isEmpty() ? QStringList{} : QStringList{c.call});
    }
}

TEST_F(PlayerManagerTest, PreparingAPlayerSilencesAndStopsTheOldOne) {
    QList<MediaPlayer*> seen;  // outlives the engine, which says goodbye to its player
    auto engine = makeEngine();
    QObject::connect(engine.get(), &PlayerManager::avPlayerChanged,
                     [&](MediaPlayer* player) { seen << player; });
    engine->reloadPlayerWithUrlStr(lecture1);
    engine->play();
    fake(*engine)->setNoisyStop();
    // From here on only logs caused by the reload itself are counted.
    sink_->logs.clear();
    QSignalSpy statuses(engine.get(), &PlayerManager::statusChanged);
    engine->reloadPlayerWithUrlStr(lecture2);
    // The old player stopped (and said all it could while stopping: none of it reached the
    // engine), then went; the new one is prepared with the saved volume.
    EXPECT_EQ(calls(1).mid(calls(1).size() - 2), (QStringList{"stop", "destroyed"}));
    // The new player gets the saved volume before its load, and the https scheme is kept when the
    // credential is inserted.
    EXPECT_EQ(calls(2),
              (QStringList{"made", "volume 0.5",
                           "load https://" + credential + "@media.example/v/lecture2.mp4"}));
    // Three changes: the first player, then null while the old one is let go, then the new player.
    ASSERT_EQ(seen.size(), 3);
    EXPECT_EQ(seen[1], nullptr);
    EXPECT_EQ(seen[2], engine->avPlayer());
    QList<int> statusValues;
    for (const auto& args : statuses) statusValues << args.at(0).toInt();
    // A single status change, to 4, the value the engine reports after this reload; nothing from
    // the stopping player gets through.
    EXPECT_EQ(statusValues, (QList<int>{4}));
    EXPECT_EQ(engine->status(), 4);
    // Only the new item's start; replacing a playing item sends no finish for the old one.
    EXPECT_EQ(sink_->actions(), (QStringList{"start"}));
}

// Each URL is expected to be refused: null or empty, the file, ftp or javascript scheme, no
// scheme, or no host. The item fails in place: the old player gets only stop, holds no item, and
// the study id stays the first item's.
TEST_F(PlayerManagerTest, AStreamUrlThatLoadsNothingFailsTheItem) {
    const QString urls[] = {QString(),
                            "",
                            "file:///etc/passwd",
                            "ftp://media.example/a.mp4",
                            "media.example/a.mp4",
                            "http:///a.mp4",
                            "http://:8080/a.mp4",
                            "javascript:alert(1)"};
    for (const QString& url : urls) {
        SCOPED_TRACE(url.toStdString());
        journal_->calls.clear();
        sink_->logs.clear();
        auto engine = makeEngine();
        // A working item comes first, so the test can check that the failure does not leave it
        // playing.
        engine->reloadPlayerWithUrlStr(lecture1);
        const QString firstStudy = engine->studyId();
        const qsizetype mark = journal_->calls.size();
        engine->reloadPlayerItemWithUrlStr(url);
        EXPECT_EQ(engine->status(), PlayerManager::PlayerStatusFailed);
        // The earlier lecture does not go on playing under the new one's name.
        EXPECT_EQ(calls(journal_->made, mark), (QStringList{"stop"}));
        EXPECT_FALSE(engine->avPlayer()->hasItem());
        EXPECT_EQ(engine->studyId(), firstStudy);
        // The program plays right after loading: the failure stays, and nothing is counted.
        engine->play();
        engine->playerInfoSet();
        engine->playLogSet();
        EXPECT_EQ(engine->status(), PlayerManager::PlayerStatusFailed);
        EXPECT_EQ(engine->playedTime(), 0.0f);
        EXPECT_EQ(sink_->actions(), (QStringList{"start"}));
    }
}

// Three items, each announced by its own start with a 32-character upper-case hex study id,
// distinct across the three, whether the item came with a new player or as a new item on the same
// player.
TEST_F(PlayerManagerTest, EveryItemHasItsOwnStudyIdAndTimes) {
    auto engine = makeEngine();
    engine->reloadPlayerWithUrlStr(lecture1);
    // Playing at 2.0 with a few ticks gives the first item progress, so the checks below can see
    // that the second start does not carry any of it.
    engine->changeRate(2.0f);
    engine->play();
    fake(*engine)->setPosition(8.0, 60.0);
    for (int i = 0; i < 4; ++i) engine->playerInfoSet();
    engine->reloadPlayerItemWithUrlStr(lecture2);
    engine->reloadPlayerWithUrlStr(lecture3);
    ASSERT_EQ(sink_->logs.size(), 3u);
    const QRegularExpression form(QStringLiteral("^[0-9A-F]{32}$"));
    QSet<QString> ids;
    for (const LoggedPlay& log : sink_->logs) {
        EXPECT_EQ(log.action, "start");
        EXPECT_TRUE(form.match(log.studyId).hasMatch()) << log.studyId.toStdString();
        ids << log.studyId;
    }
    EXPECT_EQ(ids.size(), 3);
    // The second item's "start" carries none of the first item's progress.
    const PlayLogTimes& second = sink_->logs[1].times;
    EXPECT_EQ(second.playedTime, 0.0f);
    EXPECT_EQ(second.playedMediaTime, 0.0f);
    EXPECT_EQ(second.finalMediaTime, 0.0f);
    EXPECT_EQ(sink_->logs[2].times.playedMediaTime, 0.0f);
    // The third item is loaded by player 2, made by the second reloadPlayerWithUrlStr; its encoded
    // space stays %20 in the load.
    EXPECT_EQ(calls(2).last(), "load http://" + credential + "@media.example/v/lecture%203.mp4");
}

// First case: three URLs from index 1 with mode 1: the first end moves the list to 2 and prepares
// 2, the second wraps to 0 and prepares 0, giving two start/finish pairs and a final start. With
// mode 2 the list stays, nothing is prepared, and the item ends with one finish.
TEST_F(PlayerManagerTest, EndOfItemWithAndWithoutContinuousPlay) {
    struct Case {
        int loopMode;
        QStringList list;
        quint64 start;
        int ends;
        QList<qint64> prepared;  // the session's preparations, in order
        quint64 index;           // the play list's index afterwards
        QStringList actions;
    };
    const QStringList three{lecture1, lecture2, lecture3};
    const Case cases[] = {
        {1, three, 1, 2, {2, 0}, 0, {"start", "finish", "start", "finish", "start"}},
        {1, three, 2, 1, {0}, 0, {"start", "finish", "start"}},
        {1, {lecture1}, 0, 2, {0, 0}, 0, {"start", "finish", "start", "finish", "start"}},
        {2, three, 1, 1, {}, 1, {"start", "finish"}},
        {2, {lecture1}, 0, 1, {}, 0, {"start", "finish"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "loop " << c.loopMode << ", " << c.list.size()
                                        << " lectures from " << c.start);
        // Set before the engine is made; each case also resets the journal, the player count and
        // the logs, so its player is number 1 again.
        AppDataManager::instance().playerLoopModeSet(c.loopMode);
        journal_->calls.clear();
        journal_->made = 0;
        sink_->logs.clear();
        auto session = std::make_shared<ScriptedSession>(c.list, c.start);
        auto engine = makeEngine();
        engine->setSession(session);
        engine->reloadPlayerWithUrlStr(*session->currentURLStr());
        engine->play();
        QStringList loads;
        for (int i = 0; i < c.ends; ++i) {
            // Each end comes after a tick at the item's last position.
            fake(*engine)->setPosition(100.0, 100.0);
            engine->playerInfoSet();
            fake(*engine)->reachEnd();
        }
        EXPECT_EQ(session->prepared, c.prepared);
        EXPECT_EQ(session->index, c.index);
        EXPECT_EQ(sink_->actions(), c.actions);
        // "finish" names the item that ended; a following "start" a new one.
        for (size_t i = 1; i < sink_->logs.size(); ++i) {
            if (sink_->logs[i].action == "finish")
                EXPECT_EQ(sink_->logs[i].studyId, sink_->logs[i - 1].studyId);
            else
                EXPECT_NE(sink_->logs[i].studyId, sink_->logs[i - 1].studyId);
        }
        // Continuous play keeps the player and plays the next item; without it the player
        // stays paused at the end.
        EXPECT_EQ(journal_->made, 1);
        // All loads are counted on player 1, since the test expects a single player in every mode.
        for (const QString& call : calls(1))
            if (call.startsWith("load ")) loads << call;
        // One load for the first item, plus one per end under mode 1, the mode in which this test
        // expects continuous play.
        EXPECT_EQ(loads.size(), 1 + (c.loopMode == 1 ? c.ends : 0));
        EXPECT_EQ(engine->status(), c.loopMode == 1 ? 3 : 0);
    }
}

// Stored values outside 1 and 2 are reported as stored, yet toggle to 2 (7 gives 2, 0 gives 2),
// while 1 and 2 swap. The toggled value is saved in AppDataManager.
TEST_F(PlayerManagerTest, LoopModeToggleAndSavedPreferences) {
    struct Case {
        int stored;
        int toggled;
    };
    for (const Case& c : {Case{1, 2}, Case{2, 1}, Case{7, 2}, Case{0, 2}}) {
        // Written before the engine exists, since the engine reports the stored mode right after
        // it is made.
        writeSetting(AppDataManager::PlayerLoopModeKey, c.stored);
        auto engine = makeEngine();
        EXPECT_EQ(engine->loopMode(), c.stored);
        engine->loopModeToggle();
        EXPECT_EQ(engine->loopMode(), c.toggled);
        EXPECT_EQ(AppDataManager::instance().playerLoopMode(), c.toggled);
    }
}

// Stored strings are read as a volume from 0 to 1: above 1 or infinite gives 1; below 0, NaN or
// non-numeric gives 0. The same value reaches the fake on its first load and stays in the engine
// afterwards.
TEST_F(PlayerManagerTest, SavedVolumeIsClampedBeforeItReachesThePlayer) {
    struct Case {
        QString stored;
        float volume;
    };
    const Case cases[] = {{"0.25", 0.25f}, {"1.5", 1.0f}, {"-0.2", 0.0f},
                          {"nan", 0.0f},   {"inf", 1.0f}, {"loud", 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        writeSetting(AppDataManager::PlayerVolumeKey, c.stored);
        auto engine = makeEngine();
        EXPECT_FLOAT_EQ(engine->volume(), c.volume);
        engine->reloadPlayerWithUrlStr(lecture1);
        EXPECT_FLOAT_EQ(fake(*engine)->volume(), c.volume);
        EXPECT_FLOAT_EQ(engine->volume(), c.volume);
    }
}

// changeVolume saves to the preferences and clamps, 3.0 giving 1.0. The third muteToggle leaves
// the engine muted, so that play can show it unmutes both the engine and the player.
TEST_F(PlayerManagerTest, VolumeAndMuteFollowThePlayerAndPlayUnmutes) {
    auto engine = makeEngine();
    engine->reloadPlayerWithUrlStr(lecture1);
    engine->changeVolume(0.75f);
    EXPECT_FLOAT_EQ(engine->volume(), 0.75f);
    EXPECT_FLOAT_EQ(AppDataManager::instance().playerVolume(), 0.75f);
    engine->changeVolume(3.0f);
    EXPECT_FLOAT_EQ(engine->volume(), 1.0f);
    engine->muteToggle();
    EXPECT_TRUE(engine->isMute());
    engine->muteToggle();
    EXPECT_FALSE(engine->isMute());
    engine->muteToggle();
    engine->play();
    EXPECT_FALSE(engine->isMute());
    EXPECT_FALSE(fake(*engine)->isMuted());
}

}  // namespace

namespace {

// The engine's four logged times, for comparing in one go.
std::vector<float> loggedTimes(const PlayLogTimes& times) {
    return {times.playedTime, times.playedMediaTime, times.finalMediaTime, times.currentTime};
}

// Whether the second item comes by continuous play (mode 1) or by a new player (mode 2), the first
// item's 7.6 s must not show in its position, furthest position or logs. Its first tick reports
// and emits 0, and once it reports 2.5 of 3 those values are its own.
TEST_F(PlayerManagerTest, NoPositionOfAnEarlierItemReachesTheNextOne) {
    // How the second item comes: continuous play at the end of the first, or a new launch.
    enum class Next { Continuous, NewLaunch };
    for (Next next : {Next::Continuous, Next::NewLaunch}) {
        SCOPED_TRACE(next == Next::Continuous ? "continuous play" : "new launch");
        AppDataManager::instance().playerLoopModeSet(next == Next::Continuous ? 1 : 2);
        sink_->logs.clear();
        auto session = std::make_shared<ScriptedSession>(QStringList{lecture1, lecture2});
        auto engine = makeEngine();
        engine->setSession(session);
        engine->reloadPlayerWithUrlStr(lecture1);
        engine->play();
        fake(*engine)->setPosition(7.6, 8.0);
        engine->playerInfoSet();
        // The rest of the test relies on the first item having a furthest position that could
        // leak.
        ASSERT_FLOAT_EQ(engine->finalMediaTime(), 7.6f);
        if (next == Next::Continuous) {
            fake(*engine)->reachEnd();
        } else {
            engine->reloadPlayerWithUrlStr(lecture2);
            engine->play();
        }
        ASSERT_EQ(engine->status(), PlayerManager::PlayerStatusPlaying);
        const QString second = engine->studyId();
        // The second item has not reported a position yet when the tick lands.
        QSignalSpy positions(engine.get(), &PlayerManager::currentTimeChanged);
        engine->playerInfoSet();
        // This update belongs to the second item and, as checked below, carries only zeros.
        engine->playLogSet();
        EXPECT_EQ(engine->currentTime(), 0.0f);
        EXPECT_EQ(engine->duration(), 0.0f);
        EXPECT_EQ(engine->finalMediaTime(), 0.0f);
        ASSERT_FALSE(positions.isEmpty());
        EXPECT_EQ(positions.last().at(0).toFloat(), 0.0f);
        // Then it reports its own, and the next item starts from nothing again.
        fake(*engine)->setPosition(2.5, 3.0);
        engine->playerInfoSet();
        EXPECT_FLOAT_EQ(engine->currentTime(), 2.5f);
        EXPECT_FLOAT_EQ(engine->duration(), 3.0f);
        engine->reloadPlayerItemWithUrlStr(lecture3);
        ASSERT_EQ(sink_->logs.back().action, "start");
        EXPECT_EQ(loggedTimes(sink_->logs.back().times), (std::vector<float>{0, 0, 0, 0}));
        // Every log of the second item stays within its own 3 s.
        for (const LoggedPlay& log : sink_->logs) {
            if (log.studyId != second) continue;
            SCOPED_TRACE(log.action.toStdString());
            EXPECT_LE(log.times.currentTime, 3.0f);
            EXPECT_LE(log.times.finalMediaTime, 3.0f);
        }
        // Its "start" and "update" carry nothing of the first item, and the tick before it
        // reported a position played nothing.
        QStringList secondActions;
        for (const LoggedPlay& log : sink_->logs) {
            if (log.studyId != second) continue;
            secondActions << log.action;
            EXPECT_EQ(loggedTimes(log.times), (std::vector<float>{0, 0, 0, 0}))
                << log.action.toStdString();
        }
        EXPECT_EQ(secondActions, (QStringList{"start", "update"}));
    }
}

// The saved loop mode is read at each end: off at the first, continuous at the second, set after
// the engine exists. A repeated notice of the same arrival adds nothing, while a new arrival after
// a seek back does.
TEST_F(PlayerManagerTest, EachArrivalAtTheEndIsHandledOnce) {
    auto session = std::make_shared<ScriptedSession>(QStringList{lecture1, lecture2});
    auto engine = makeEngine();
    engine->setSession(session);
    engine->reloadPlayerWithUrlStr(lecture1);
    const QString first = engine->studyId();
    engine->play();
    fake(*engine)->setPosition(5.0, 10.0);
    engine->playerInfoSet();

    // Continuous play off: the first arrival says "finish" and stays; the same arrival
    // reported again says nothing more.
    fake(*engine)->reachEnd();
    // Reports the same arrival at the end a second time.
    fake(*engine)->repeatEndNotice();
    EXPECT_EQ(sink_->actions(), (QStringList{"start", "finish"}));
    EXPECT_EQ(engine->status(), PlayerManager::PlayerStatusPaused);

    // Continuous play on, back to 4 s and to the end again: a second arrival, a second
    // "finish" of the same item, then the next lecture.
    AppDataManager::instance().playerLoopModeSet(PlayerManager::PlayerLoopModeContinuous);
    // Seeking back from the end makes the next reachEnd a new arrival.
    engine->changeCurrentTime(4.0f);
    engine->play();
    ASSERT_EQ(engine->status(), PlayerManager::PlayerStatusPlaying);
    fake(*engine)->reachEnd();
    fake(*engine)->repeatEndNotice();
    EXPECT_EQ(sink_->actions(), (QStringList{"start", "finish", "finish", "start"}));
    EXPECT_EQ(sink_->logs[1].studyId, first);
    EXPECT_EQ(sink_->logs[2].studyId, first);
    EXPECT_NE(engine->studyId(), first);
    EXPECT_EQ(session->index, 1u);
    // Continuous play moved the list to index 1 and prepared it, and player 1 loaded the second
    // URL, which gives two loads on one player.
    EXPECT_EQ(session->prepared, (QList<qint64>{1}));
    EXPECT_EQ(calls(1).filter("load ").size(), 2);
    EXPECT_EQ(engine->status(), PlayerManager::PlayerStatusPlaying);
}

// Both play and playOrPause, each on a fresh engine, must rewind from the end: seek 0 and then
// play on the same player.
TEST_F(PlayerManagerTest, PlayAtTheEndStartsTheItemAgain) {
    using Play = void (PlayerManager::*)();
    for (Play play : {&PlayerManager::play, &PlayerManager::playOrPause}) {
        journal_->calls.clear();
        journal_->made = 0;
        auto engine = makeEngine();
        engine->reloadPlayerWithUrlStr(lecture1);
        engine->play();
        fake(*engine)->setPosition(9.5, 10.0);
        engine->playerInfoSet();
        fake(*engine)->reachEnd();
        ASSERT_EQ(engine->status(), PlayerManager::PlayerStatusPaused);
        // At the end nothing plays: no tick counts.
        const float played = engine->playedTime();
        engine->playerInfoSet();
        EXPECT_EQ(engine->playedTime(), played);

        const qsizetype mark = journal_->calls.size();
        (engine.get()->*play)();
        // Only the first two calls are compared; the fake may log more after them.
        EXPECT_EQ(calls(1, mark).mid(0, 2), (QStringList{"seek 0", "play"}));
        EXPECT_EQ(engine->status(), PlayerManager::PlayerStatusPlaying);
        EXPECT_EQ(engine->currentTime(), 0.0f);
        fake(*engine)->setPosition(0.5, 10.0);
        engine->playerInfoSet();
        // The time played before the end stays, and the tick from 0 to 0.5 adds 0.5 to it.
        EXPECT_FLOAT_EQ(engine->playedTime(), played + 0.5f);
        EXPECT_FLOAT_EQ(engine->currentTime(), 0.5f);
    }
}

// Calling the fake's play directly bypasses the engine, so the engine has to judge from the
// player's own reports that standing at the end is not playing.
TEST_F(PlayerManagerTest, PlayingAtTheEndIsNeverReportedAsPlaying) {
    auto engine = makeEngine();
    engine->reloadPlayerWithUrlStr(lecture1);
    engine->play();
    fake(*engine)->reachEnd();
    // The player itself is asked to play while it stands at the end (as a window's key
    // would reach it): it plays nothing, and the engine says so.
    fake(*engine)->play();
    EXPECT_EQ(engine->status(), PlayerManager::PlayerStatusPaused);
    engine->playerInfoSet();
    engine->playLogSet();
    EXPECT_EQ(engine->playedTime(), 0.0f);
    EXPECT_EQ(sink_->actions(), (QStringList{"start", "finish"}));
    // A seek from there plays on from the new position.
    engine->changeCurrentTime(3.0f);
    // The seek leaves the end, so the player that was asked to play now plays.
    EXPECT_EQ(engine->status(), PlayerManager::PlayerStatusPlaying);
    EXPECT_FLOAT_EQ(engine->currentTime(), 3.0f);
}

// From each of four states, a relative and then an absolute seek: 19 + 10 = 29, then 40. The
// landed seek updates position and duration at once, with one signal each, while the played times,
// the furthest position and the status stay as they were.
TEST_F(PlayerManagerTest, ALandedSeekRefreshesThePositionWhateverTheStatus) {
    using Step = std::function<void(PlayerManager&)>;
    struct Case {
        const char* name;
        Step before;  // brings the engine into the status
        int status;
    };
    const Case cases[] = {
        {"prepared", [](PlayerManager&) {}, PlayerManager::PlayerStatusPrepared},
        {"paused", [](PlayerManager& e) { e.play(), e.pause(); },
         PlayerManager::PlayerStatusPaused},
        {"stopped", [](PlayerManager& e) { e.play(), e.stop(); },
         PlayerManager::PlayerStatusStopped},
        {"playing", [](PlayerManager& e) { e.play(); }, PlayerManager::PlayerStatusPlaying},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = makeEngine();
        engine->reloadPlayerWithUrlStr(lecture1);
        // Set before the status step, so even the prepared case has a position without any tick.
        fake(*engine)->setPosition(19.0, 60.0);
        c.before(*engine);
        ASSERT_EQ(engine->status(), c.status);
        // Logged times before the seeks, for comparing after them.
        const std::vector<float> logged = loggedTimes(engine->playLogTimes());
        QSignalSpy positions(engine.get(), &PlayerManager::currentTimeChanged);
        QSignalSpy durations(engine.get(), &PlayerManager::durationChanged);
        engine->addCurrentTime(10.0f);
        EXPECT_FLOAT_EQ(engine->currentTime(), 29.0f);
        EXPECT_FLOAT_EQ(engine->duration(), 60.0f);
        EXPECT_EQ(positions.count(), 1);
        EXPECT_EQ(durations.count(), 1);
        engine->changeCurrentTime(40.0f);
        EXPECT_FLOAT_EQ(engine->currentTime(), 40.0f);
        // Nothing was played: played time and the furthest position stay.
        const PlayLogTimes after = engine->playLogTimes();
        EXPECT_EQ(after.playedTime, logged[0]);
        EXPECT_EQ(after.playedMediaTime, logged[1]);
        EXPECT_EQ(after.finalMediaTime, logged[2]);
        EXPECT_EQ(engine->status(), c.status);
    }
}

// With continuous play on, breaking off mid-item fails the item and is not taken as an end: no
// finish, no next URL, no second load. The 7.2 + 0.5 = 7.7 s position and the 0.5 s played stay
// frozen.
TEST_F(PlayerManagerTest, MediaThatBreaksOffFailsTheItemWithoutAnEnd) {
    AppDataManager::instance().playerLoopModeSet(PlayerManager::PlayerLoopModeContinuous);
    auto session = std::make_shared<ScriptedSession>(QStringList{lecture1, lecture2});
    auto engine = makeEngine();
    engine->setSession(session);
    engine->reloadPlayerWithUrlStr(lecture1);
    engine->play();
    fake(*engine)->land(7.2, 20.0);
    fake(*engine)->advance(0.5);
    engine->playerInfoSet();
    fake(*engine)->breakOff();
    EXPECT_EQ(engine->status(), PlayerManager::PlayerStatusFailed);
    // Nothing is counted and nothing moves on while it stands failed.
    engine->playerInfoSet();
    engine->playLogSet();
    EXPECT_EQ(engine->status(), PlayerManager::PlayerStatusFailed);
    EXPECT_FLOAT_EQ(engine->playedTime(), 0.5f);
    EXPECT_FLOAT_EQ(engine->currentTime(), 7.7f);
    EXPECT_EQ(sink_->actions(), (QStringList{"start"}));
    EXPECT_EQ(session->index, 0u);
    EXPECT_EQ(calls(1).filter("load ").size(), 1);
}

// After a failure, play or playOrPause reloads the same URL on the same player, seeks to where it
// broke if it had played, and plays, keeping the study id and sending no new start. Two rounds of
// failing and retrying, then a normal run to the end.
TEST_F(PlayerManagerTest, PlayOnAFailedItemLoadsItAgainFromWhereItBroke) {
    using Ask = std::function<void(PlayerManager&)>;
    struct Case {
        const char* name;
        bool playedBefore;  // the item played to 7.7 s before it failed; else its load failed
        Ask ask;            // how play is asked for
    };
    const Ask play = [](PlayerManager& e) { e.play(); };
    const Ask space = [](PlayerManager& e) { e.playOrPause(); };
    const Ask pausedThenPlay = [](PlayerManager& e) {
        e.pause();
        e.playOrPause();
    };
    const Case cases[] = {
        {"broke off, play", true, play},
        {"broke off, play or pause", true, space},
        {"broke off, paused, then play or pause", true, pausedThenPlay},
        {"load failed, play", false, play},
        {"load failed, play or pause", false, space},
    };
    // Continuous play, so the final end moves on to lecture2 and shows that the retried item still
    // ends normally.
    AppDataManager::instance().playerLoopModeSet(PlayerManager::PlayerLoopModeContinuous);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal_->calls.clear();
        journal_->made = 0;
        sink_->logs.clear();
        auto session = std::make_shared<ScriptedSession>(QStringList{lecture1, lecture2});
        auto engine = makeEngine();
        engine->setSession(session);
        engine->reloadPlayerWithUrlStr(lecture1);
        const QString study = engine->studyId();
        engine->play();
        if (c.playedBefore) {
            fake(*engine)->land(7.2, 20.0);
            fake(*engine)->advance(0.5);
            engine->playerInfoSet();
            fake(*engine)->breakOff();
        } else {
            fake(*engine)->setStatus(MediaPlayer::Status::Failed);
        }
        ASSERT_EQ(engine->status(), PlayerManager::PlayerStatusFailed);
        // 7.2 + 0.5 where it broke; 0 when the first load failed.
        const float brokeAt = c.playedBefore ? 7.7f : 0.0f;

        // The same item is loaded again, sought to where it broke, and plays: the same study
        // id, no new "start", and its times go on.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE(attempt);
            const qsizetype mark = journal_->calls.size();
            c.ask(*engine);
            QStringList expected{"load " + media1};
            // No seek when it failed while loading, as there is no position to return to.
            if (c.playedBefore) expected << QStringLiteral("seek %1").arg(double(brokeAt));
            expected << "play";
            // Only load, seek and play are compared; the fake may log other calls between them.
            EXPECT_EQ(calls(1, mark).filter(QRegularExpression("^(load|seek|play)")), expected);
            EXPECT_EQ(engine->status(), PlayerManager::PlayerStatusPlaying);
            EXPECT_EQ(engine->studyId(), study);
            EXPECT_FLOAT_EQ(engine->currentTime(), brokeAt);
            // A second failure fails it again, and play loads it once more.
            fake(*engine)->breakOff();
            EXPECT_EQ(engine->status(), PlayerManager::PlayerStatusFailed);
        }
        c.ask(*engine);
        fake(*engine)->land(brokeAt, 20.0);
        fake(*engine)->advance(0.5);
        engine->playerInfoSet();
        engine->playLogSet();
        // 1.0 is the 0.5 played before the failure plus 0.5 now; 0.5 when nothing was played
        // before.
        EXPECT_FLOAT_EQ(engine->playedTime(), c.playedBefore ? 1.0f : 0.5f);
        EXPECT_FLOAT_EQ(engine->currentTime(), brokeAt + 0.5f);
        EXPECT_EQ(sink_->actions(), (QStringList{"start", "update"}));
        EXPECT_EQ(sink_->logs.back().studyId, study);
        // It plays on to its end as any item does.
        fake(*engine)->reachEnd();
        EXPECT_EQ(sink_->actions(), (QStringList{"start", "update", "finish", "start"}));
        EXPECT_EQ(sink_->logs[2].studyId, study);
        EXPECT_EQ(session->index, 1u);
        // Every retry reused player 1.
        EXPECT_EQ(journal_->made, 1);
    }
}

// Each tick adds 0.5 only when the position moved forward from the last known one. Not landed: the
// first known position counts nothing (Unknown, 0.5, 1.0, 1.5 gives 1.0). Landed at 0: the first
// move counts, unknown ticks count nothing, and the move after them still counts. A step back
// counts nothing, and the move after it counts again.
TEST_F(PlayerManagerTest, PlayedTimeGrowsOnlyWhileThePositionMoves) {
    // What the item's position does at each of eight ticks while the player is asked to play.
    enum Move { Unknown, Stands, Moves, Back };
    struct Case {
        const char* name;
        bool landed;  // the item reported its first position (0 s) before the ticks
        std::vector<Move> ticks;
        float played;  // playedTime and playedMediaTime at rate 1
    };
    const Case cases[] = {
        {"still loading", false, std::vector<Move>(8, Unknown), 0.0f},
        {"stalled at its first frame", true, std::vector<Move>(8, Stands), 0.0f},
        {"loaded, then stalled", true, {Moves, Moves, Moves, Stands, Stands, Stands, Stands}, 1.5f},
        {"stalled, then going on", true, {Stands, Stands, Moves, Moves}, 1.0f},
        {"the first position after loading", false, {Unknown, Moves, Moves, Moves}, 1.0f},
        {"position lost while stalled", true, {Moves, Unknown, Unknown, Moves}, 1.0f},
        {"moving back is no play", true, {Moves, Back, Moves}, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink_->logs.clear();
        auto engine = makeEngine();
        engine->reloadPlayerWithUrlStr(lecture1);
        engine->play();
        ASSERT_EQ(engine->status(), PlayerManager::PlayerStatusPlaying);
        if (c.landed) fake(*engine)->land(0.0, 60.0);
        double position = 0.0;
        for (Move move : c.ticks) {
            // Moves goes 0.5 forward and Back 0.4 back; Unknown reports NaN while the test's
            // position is kept for the next known tick.
            if (move == Moves) position += 0.5;
            if (move == Back) position -= 0.4;
            fake(*engine)->setPosition(move == Unknown ? NAN : position, 60.0);
            engine->playerInfoSet();
        }
        // The 20 s tick still reports the item, with what was really played.
        engine->playLogSet();
        EXPECT_FLOAT_EQ(engine->playedTime(), c.played);
        EXPECT_FLOAT_EQ(engine->playedMediaTime(), c.played);
        // Play was asked for, so the 20 s tick sends an update even when nothing was played.
        ASSERT_EQ(sink_->actions(), (QStringList{"start", "update"}));
        EXPECT_FLOAT_EQ(sink_->logs.back().times.playedTime, c.played);
        EXPECT_FLOAT_EQ(sink_->logs.back().times.playedMediaTime, c.played);
    }
}

}  // namespace
