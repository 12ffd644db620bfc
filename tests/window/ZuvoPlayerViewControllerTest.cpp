/*
 * Tests the player window against a fake media player and checks what the user would see and what
 * the player is asked to do. Each fixture makes a temporary config home, default app data, a
 * credential, a PlayerManager whose players are FakeMediaPlayer objects, and the window over that
 * engine. Every player the factory makes writes to the same call journal. A test records the
 * journal's size before an action and reads only the calls made after it. Table cases run in order
 * inside one test, so each case's expected state builds on the cases before it.
 */
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <cmath>
#include <limits>
#include <thread>

#include "native/ZuvoPlayerUtil.h"
#include "player/AppDataManager.h"
#include "player/PlayerManager.h"
#include "player/ZuvoPlayerViewController.h"
#include "tests/player/FakeMediaPlayer.h"
#include "ui_ZuvoPlayerViewController.h"

namespace {

// NaN and the infinities are fed to timeText to check that input that is not a finite number shows
// as zero time.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const QString kUrl = QStringLiteral("http://127.0.0.1:9/media/lecture1.mp4");

// A play list of one or more stream URLs that wraps, for continuous play.
class OneListSession final : public PlayerSession {
public:
    explicit OneListSession(QStringList list) : urls(std::move(list)) {}
    // Wraps with a modulo, so the index runs 0, 1, 2, 0 for three URLs and stays at 0 for one.
    void next() override { index = (index + 1) % quint64(urls.size()); }
    quint64 currentIndex() const override { return index; }
    std::optional<QString> currentURLStr() const override { return urls.at(qsizetype(index)); }
    // Does nothing, so play-log reloads have no effect on the list or the index.
    void reloadPlayLoginfo(qint64) override {}
    QStringList urls;
    quint64 index = 0;
};

// Builds a fresh engine and window for each test. Its helpers read the window's widgets and the
// fake player's call journal.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        // Points XDG_CONFIG_HOME at the temporary directory before any app data is set up, so
        // default data and settings are written there rather than in the real home.
        qputenv("XDG_CONFIG_HOME", home_.path().toUtf8());
        AppDataManager::instance().appDefaultDataSet();
        ZuvoPlayerUtil::setCredential(QStringLiteral("lectureuser1:Pass0word1234567"));
        // Timers are off, so the engine never ticks on its own. playAt calls playerInfoSet to
        // produce each tick the tests need.
        engine_ = PlayerManager::create(
            [journal = journal_] { return std::make_unique<FakeMediaPlayer>(journal); },
            PlayerManager::Timers::Off);
        // The window keeps a reference to the engine, so the engine must outlive it.
        window_ = std::make_unique<ZuvoPlayerViewController>(*engine_);
    }
    void TearDown() override {
        // The window goes first because it still refers to the engine.
        window_.reset();
        engine_.reset();
    }

    const Ui::ZuvoPlayerViewController& ui() const { return window_->ui(); }
    // The static_cast holds because the factory only makes FakeMediaPlayer. It gives null while no
    // player has been loaded.
    FakeMediaPlayer* fake() const { return static_cast<FakeMediaPlayer*>(engine_->avPlayer()); }

    // Loads a lecture and lets it play at `position` of `duration` (one info tick).
    void playAt(double position, double duration = 600) {
        // Loads only when there is no player and plays only when not already playing. Repeated
        // calls therefore keep the same player, and bookmarks survive them, since a new player
        // clears the marks.
        if (!engine_->avPlayer()) engine_->reloadPlayerWithUrlStr(kUrl);
        if (engine_->status() != PlayerManager::PlayerStatusPlaying) engine_->play();
        fake()->setPosition(position, duration);
        // The tick copies the fake's new position and duration into the window's labels and
        // sliders.
        engine_->playerInfoSet();
    }

    // The journal's calls since `from` whose text starts with `prefix` (e.g. "seek").
    QStringList callsSince(qsizetype from, const QString& prefix) const {
        QStringList out;
        for (qsizetype i = from; i < journal_->calls.size(); ++i) {
            // Drops the first space-separated field of each journal entry and keeps the rest, e.g.
            // "seek 130".
            const QString call = journal_->calls.at(i).section(' ', 1);
            // An empty prefix matches every call.
            if (call.startsWith(prefix)) out << call;
        }
        return out;
    }

    // Collects the time-button text of each shown bookmark item, in layout order from item 1 to
    // item 5.
    QStringList visibleMarks() const {
        const QList<QWidget*> items{ui().bookMarkItem1, ui().bookMarkItem2, ui().bookMarkItem3,
                                    ui().bookMarkItem4, ui().bookMarkItem5};
        QStringList out;
        for (QWidget* item : items)
            if (!item->isHidden()) out << item->findChild<ZuvoPlayerBookMarkButton*>()->text();
        return out;
    }

    // Declared before the engine and window, so the directory is removed only after both are
    // destroyed.
    QTemporaryDir home_;
    std::shared_ptr<FakeMediaPlayer::Journal> journal_ =
        std::make_shared<FakeMediaPlayer::Journal>();
    std::unique_ptr<PlayerManager> engine_;
    std::unique_ptr<ZuvoPlayerViewController> window_;
};

// Right after construction, every button shows its plain image. Current, default and shown names
// all equal the plain name, and the on name is the alternative image.
TEST_F(WindowTest, ButtonImagesTable) {
    struct Case {
        ZuvoPlayerButton* button;
        const char* plain;
        const char* on;
    };
    const Case cases[] = {
        {ui().playButton, "play.png", "play_on.png"},
        {ui().pauseButton, "pause.png", "pause_on.png"},  // from the layout
        {ui().backwardButton, "backward.png", "backward_on.png"},
        {ui().forwardButton, "forward.png", "forward_on.png"},
        {ui().speed08Button, "btn_speed_8.png", "btn_speed_8_on.png"},
        {ui().speed10Button, "btn_speed_10.png", "btn_speed_10_on.png"},
        {ui().speed12Button, "btn_speed_12.png", "btn_speed_12_on.png"},
        {ui().speed14Button, "btn_speed_14.png", "btn_speed_14_on.png"},
        {ui().speed16Button, "btn_speed_16.png", "btn_speed_16_on.png"},
        {ui().speed18Button, "btn_speed_18.png", "btn_speed_18_on.png"},
        {ui().speed20Button, "btn_speed_20.png", "btn_speed_20_on.png"},
        {ui().repeatButton, "btn_repeat.png", "btn_repeat_e.png"},
        {ui().fullscreenButton, "fullscreen.png", "fullscreen_on.png"},
        {ui().bookmarkButton, "player_bookmark.png", "player_bookmark_on.png"},
        {ui().muteButton, "mute.png", "mute_on.png"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.button->currentImgName(), c.plain) << c.plain;
        EXPECT_EQ(c.button->defaultImgName(), c.plain) << c.plain;
        EXPECT_EQ(c.button->onImgName(), c.on) << c.plain;
        EXPECT_EQ(c.button->shownImgName(), c.plain) << c.plain;
    }
}

// Cases run in sequence, and each act changes the state left by the one before. Only status 3
// counts as playing here: it hides the play button and shows pause, and every other status does
// the opposite.
TEST_F(WindowTest, StatusShowsPlayOrPauseTable) {
    using S = MediaPlayer::Status;
    struct Case {
        const char* what;
        std::function<void()> act;
        int status;
    };
    const Case cases[] = {
        {"created", [] {}, 6},
        {"prepared", [&] { engine_->preparePlayer(); }, 4},
        // Loading pauses the player (the window gave it its speed, which starts it).
        {"loaded", [&] { engine_->reloadPlayerItemWithUrlStr(kUrl); }, 0},
        {"playing", [&] { engine_->play(); }, 3},
        {"paused", [&] { engine_->pause(); }, 0},
        {"playing again", [&] { engine_->playOrPause(); }, 3},
        {"failed", [&] { fake()->setStatus(S::Failed); }, 5},
        {"stopped", [&] { engine_->stop(); }, 1},
        {"unknown", [&] { fake()->setStatus(S::Unknown); }, 6},
    };
    for (const Case& c : cases) {
        c.act();
        // An ASSERT ends the loop at the first wrong status, since later cases would then start
        // from the wrong state.
        ASSERT_EQ(engine_->status(), c.status) << c.what;
        const bool playing = c.status == 3;
        EXPECT_EQ(ui().playButton->isHidden(), playing) << c.what;
        EXPECT_EQ(ui().pauseButton->isHidden(), !playing) << c.what;
    }
}

// After each step, at most one speed button shows its on image and all others show their plain
// image. A rate that matches no button leaves the earlier highlight unchanged.
TEST_F(WindowTest, SpeedHighlightTable) {
    ZuvoPlayerButton* const buttons[] = {ui().speed08Button, ui().speed10Button, ui().speed12Button,
                                         ui().speed14Button, ui().speed16Button, ui().speed18Button,
                                         ui().speed20Button};
    struct Case {
        const char* what;
        std::function<void()> act;
        int selected;  // index into buttons; -1: none selected
    };
    const Case cases[] = {
        {"no rate applied yet (0.0)", [] {}, -1},
        {"a rate no button has", [&] { engine_->changeRate(1.25f); }, -1},
        {"0.8", [&] { window_->onClickedSpeedButton(0.8f); }, 0},
        {"2.0", [&] { ui().speed20Button->click(); }, 6},
        {"the next float after 1.2 is no speed of a button",
         [&] { engine_->changeRate(std::nextafter(1.2f, 2.0f)); }, 6},
        {"1.2", [&] { ui().speed12Button->click(); }, 2},
        {"1.0", [&] { ui().speed10Button->click(); }, 1},
        {"1.4", [&] { ui().speed14Button->click(); }, 3},
        {"1.6", [&] { ui().speed16Button->click(); }, 4},
        {"1.8", [&] { ui().speed18Button->click(); }, 5},
    };
    for (const Case& c : cases) {
        c.act();
        for (int i = 0; i < 7; ++i) {
            const QString plain = buttons[i]->defaultImgName();
            const bool selected = i == c.selected;
            EXPECT_EQ(buttons[i]->currentImgName(), selected ? buttons[i]->onImgName() : plain)
                << c.what << " button " << i;
        }
    }
    // The last click leaves the window's own speed at 1.8.
    EXPECT_EQ(window_->playSpeed(), 1.8f);
}

// A speed picked before any player exists is given to the next player loaded, and pressing play
// sends that rate to the fake again.
TEST_F(WindowTest, ChosenSpeedGoesToEveryNewPlayerAndToPlay) {
    ui().speed14Button->click();
    engine_->reloadPlayerWithUrlStr(kUrl);
    EXPECT_EQ(engine_->rate(), 1.4f);
    const qsizetype from = journal_->calls.size();
    ui().playButton->click();
    // value(0) gives an empty string when no rate call was made, so a missing call fails the
    // comparison instead of throwing.
    EXPECT_EQ(callsSince(from, "rate").value(0), "rate 1.4");
    // Compared as double(1.4f), because the float 1.4f is not exactly the double 1.4.
    EXPECT_DOUBLE_EQ(fake()->rate(), double(1.4f));
    EXPECT_EQ(ui().speed14Button->currentImgName(), "btn_speed_14_on.png");
}

TEST_F(WindowTest, MuteRepeatAndVolumeTable) {
    engine_->reloadPlayerWithUrlStr(kUrl);
    struct Case {
        const char* what;
        std::function<void()> act;
        const char* mute;
        const char* repeat;
        double volume;
    };
    // Play clears mute while keeping continuous play. A volume set on the engine moves the slider
    // to 0.25, and it stays there when continuous play is turned off.
    const Case cases[] = {
        {"start", [] {}, "mute.png", "btn_repeat.png", 0.5},
        {"mute", [&] { ui().muteButton->click(); }, "mute_on.png", "btn_repeat.png", 0.5},
        {"continuous play", [&] { ui().repeatButton->click(); }, "mute_on.png", "btn_repeat_e.png",
         0.5},
        {"play unmutes", [&] { engine_->play(); }, "mute.png", "btn_repeat_e.png", 0.5},
        {"volume from elsewhere", [&] { engine_->changeVolume(0.25f); }, "mute.png",
         "btn_repeat_e.png", 0.25},
        {"continuous play off", [&] { ui().repeatButton->click(); }, "mute.png", "btn_repeat.png",
         0.25},
    };
    for (const Case& c : cases) {
        c.act();
        EXPECT_EQ(ui().muteButton->currentImgName(), c.mute) << c.what;
        EXPECT_EQ(ui().repeatButton->currentImgName(), c.repeat) << c.what;
        EXPECT_DOUBLE_EQ(ui().volumeSlider->doubleValue(), c.volume) << c.what;
    }
}

// Fractions are cut, not rounded: 12.9 gives 00:00:12. Hours wrap at a day: 90061 is 25 h 1 min 1
// s and shows 01:01:01. Negative and non-finite input shows 00:00:00. For 1e9, 11574 whole days
// leave 6400 s, which shows 01:46:40.
TEST(TimeText, Table) {
    struct Case {
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "00:00:00"},      {12.9, "00:00:12"},  {59.99, "00:00:59"}, {3725, "01:02:05"},
        {3725.9, "01:02:05"}, {86399, "23:59:59"}, {86400, "00:00:00"}, {90061, "01:01:01"},
        {-0.5, "00:00:00"},   {kNaN, "00:00:00"},  {kInf, "00:00:00"},  {-kInf, "00:00:00"},
        {1e9, "01:46:40"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZuvoPlayerViewController::timeText(c.seconds), c.text) << c.seconds;
}

TEST_F(WindowTest, LabelsAndPositionSliderFollowThePlayingTicks) {
    engine_->reloadPlayerWithUrlStr(kUrl);
    // Before a playing tick the labels and the slider keep what the layout gave them.
    fake()->setPosition(50, 600);
    engine_->playerInfoSet();
    EXPECT_EQ(ui().playedTimeTextField->text(), "00:00:00");
    // 1.0 is the slider's maximum from the layout, not a duration.
    EXPECT_EQ(ui().durationSlider->maxValue(), 1.0);

    struct Case {
        double position, duration;
        const char* played;
        const char* total;
    };
    const Case cases[] = {
        {12.9, 600, "00:00:12", "00:10:00"},
        {3725, 90061, "01:02:05", "01:01:01"},
        {90061, 90062, "01:01:01", "01:01:02"},
    };
    for (const Case& c : cases) {
        playAt(c.position, c.duration);
        EXPECT_EQ(ui().playedTimeTextField->text(), c.played);
        EXPECT_EQ(ui().totalTimeTextField->text(), c.total);
        EXPECT_EQ(ui().durationSlider->minValue(), 0.0);
        // Expected values pass through float because the slider shows float positions. 12.9 as a
        // float is not exactly 12.9.
        EXPECT_DOUBLE_EQ(ui().durationSlider->maxValue(), double(float(c.duration)));
        EXPECT_DOUBLE_EQ(ui().durationSlider->doubleValue(), double(float(c.position)));
    }
}

// Twenty ticks move the position slider, and a volume change and a mute toggle from the engine
// move the volume slider. None of them may lead back to a seek or a second volume call.
TEST_F(WindowTest, SlidersSetByTheEngineNeverSeekOrChangeTheVolume) {
    playAt(10);
    const qsizetype from = journal_->calls.size();
    for (int tick = 0; tick < 20; ++tick) playAt(10 + tick * 0.5);
    engine_->changeVolume(0.7f);  // one volume call, from the engine's caller
    engine_->muteToggle();
    EXPECT_TRUE(callsSince(from, "seek").isEmpty());
    EXPECT_EQ(callsSince(from, "volume"), QStringList{"volume 0.7"});
    EXPECT_DOUBLE_EQ(ui().volumeSlider->doubleValue(), double(0.7f));

    // The user's input goes to the engine, once.
    const qsizetype user = journal_->calls.size();
    // Only user actions on the sliders reach the engine. Minimum on the position slider seeks to
    // 0, and maximum on the volume slider sets volume 1.
    ui().durationSlider->triggerAction(QAbstractSlider::SliderToMinimum);
    ui().volumeSlider->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_EQ(callsSince(user, "seek"), QStringList{"seek 0"});
    EXPECT_EQ(callsSince(user, "volume"), QStringList{"volume 1"});
}

TEST_F(WindowTest, RedrawsRunOnTheGuiThreadForChangesFromAnotherThread) {
    playAt(3725);
    // The placeholder text makes it visible whether the redraw has happened yet.
    ui().playedTimeTextField->setText("--");
    std::thread other([&] { emit engine_->currentTimeChanged(engine_->currentTime()); });
    other.join();
    // Delivered through the GUI thread's event loop, not on the emitting thread.
    EXPECT_EQ(ui().playedTimeTextField->text(), "--");
    QCoreApplication::processEvents();
    // The 3725 s position set by playAt shows as 01:02:05 once the event loop delivers the signal.
    EXPECT_EQ(ui().playedTimeTextField->text(), "01:02:05");
}

// The position is reset to 100 before each click, so forward seeks to 130, backward seeks to 70,
// and pause makes one pause call. Only the first call after each click is compared.
TEST_F(WindowTest, TransportButtonsTable) {
    playAt(100);
    struct Case {
        QAbstractButton* button;
        const char* call;  // the fake player's call, "" for none
    };
    const Case cases[] = {
        {ui().forwardButton, "seek 130"},
        {ui().backwardButton, "seek 70"},
        {ui().pauseButton, "pause"},
    };
    for (const Case& c : cases) {
        fake()->setPosition(100, 600);
        const qsizetype from = journal_->calls.size();
        c.button->click();
        EXPECT_EQ(callsSince(from, "").value(0), c.call);
    }
    // The pause case leaves the player paused (0), and the play button starts it again (3).
    EXPECT_EQ(engine_->status(), 0);
    ui().playButton->click();
    EXPECT_EQ(engine_->status(), 3);
}

// Each case rebuilds the engine and window with SetUp and ends with TearDown, so marks never carry
// across cases. Marks keep whole seconds as strings, at most five, with the oldest dropped first.
// A delete outside the list is ignored. The huge position is capped at 2147483647, the largest
// 32-bit int.
TEST_F(WindowTest, BookmarkTable) {
    struct Step {
        enum { Mark, Delete, Move, NewPlayer, NextLecture } kind;
        double value;  // the position to mark at, or the delete/move item index
        QStringList marks;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a sixth mark drops the oldest",
         {{Step::Mark, 10, {"10"}},
          {Step::Mark, 20, {"10", "20"}},
          {Step::Mark, 30, {"10", "20", "30"}},
          {Step::Mark, 40, {"10", "20", "30", "40"}},
          {Step::Mark, 50, {"10", "20", "30", "40", "50"}},
          {Step::Mark, 60, {"20", "30", "40", "50", "60"}}}},
        {"the same second twice gives two marks",
         {{Step::Mark, 7.2, {"7"}}, {Step::Mark, 7.9, {"7", "7"}}}},
        {"deleting the second of four",
         {{Step::Mark, 1, {"1"}},
          {Step::Mark, 2, {"1", "2"}},
          {Step::Mark, 3, {"1", "2", "3"}},
          {Step::Mark, 4, {"1", "2", "3", "4"}},
          {Step::Delete, 1, {"1", "3", "4"}}}},
        {"a delete outside the list does nothing",
         {{Step::Mark, 1, {"1"}}, {Step::Delete, 3, {"1"}}, {Step::Delete, 0, {}}}},
        {"a mark of hours keeps its whole second",
         {{Step::Mark, 3725.9, {"3725"}}, {Step::Move, 0, {"3725"}}}},
        {"a far position stays within the mark's number", {{Step::Mark, 1e12, {"2147483647"}}}},
        {"a new player empties the marks",
         {{Step::Mark, 5, {"5"}}, {Step::NewPlayer, 0, {}}, {Step::Mark, 6, {"6"}}}},
        {"continuous play keeps the marks",
         {{Step::Mark, 5, {"5"}}, {Step::NextLecture, 0, {"5"}}}},
    };
    for (const Case& c : cases) {
        SetUp();  // a fresh engine and window per case
        // A one-URL session, so continuous play wraps back to the same lecture and keeps the
        // current player.
        engine_->setSession(std::make_shared<OneListSession>(QStringList{kUrl}));
        const QList<QWidget*> items{ui().bookMarkItem1, ui().bookMarkItem2, ui().bookMarkItem3,
                                    ui().bookMarkItem4, ui().bookMarkItem5};
        int n = 0;
        for (const Step& s : c.steps) {
            switch (s.kind) {
                case Step::Mark:
                    playAt(s.value);
                    ui().bookmarkButton->click();
                    break;
                case Step::Delete: {
                    // A stand-alone button whose only role is to carry the "tag" property that
                    // onClickedBookMarkDel reads as the item index.
                    ZuvoPlayerButton deleteButton;  // a delete button with any tag
                    deleteButton.setProperty("tag", int(s.value));
                    window_->onClickedBookMarkDel(&deleteButton);
                    break;
                }
                case Step::Move: {
                    // Clicking the time button of the stored 3725.9 s mark seeks to its stored
                    // whole second ("seek 3725"), and its tag carries that second.
                    auto* time = items.at(int(s.value))->findChild<ZuvoPlayerBookMarkButton*>();
                    const qsizetype from = journal_->calls.size();
                    time->click();
                    EXPECT_EQ(callsSince(from, "seek"),
                              QStringList{"seek " + window_->bookMarkTimeStrArray().at(0)})
                        << c.what;
                    EXPECT_EQ(time->property("tag").toInt(), 3725) << c.what;
                    break;
                }
                case Step::NewPlayer:
                    engine_->reloadPlayerWithUrlStr(kUrl);
                    break;
                case Step::NextLecture:
                    // Turns continuous play on, then ends the item, so the session moves to its
                    // next URL.
                    engine_->loopModeToggle();
                    fake()->reachEnd();
                    break;
            }
            // Both the stored strings and the shown texts are checked after every step. The shown
            // texts come from timeText of each stored mark.
            EXPECT_EQ(window_->bookMarkTimeStrArray(), s.marks) << c.what << " step " << n;
            QStringList shown;
            for (const QString& mark : s.marks)
                shown << ZuvoPlayerViewController::timeText(mark.toDouble());
            EXPECT_EQ(visibleMarks(), shown) << c.what << " step " << n;
            ++n;
        }
        TearDown();
    }
}

// After item 1's delete button removes the first mark, the remaining mark moves up into item 1 and
// item 2 is hidden.
TEST_F(WindowTest, MarkButtonsOfTheLayout) {
    playAt(1);
    ui().bookmarkButton->click();
    playAt(2);
    ui().bookmarkButton->click();
    // The layout's delete button of item 1 removes the first mark.
    ui().bookMarkDeleteButton1->click();
    EXPECT_EQ(window_->bookMarkTimeStrArray(), QStringList{"2"});
    EXPECT_EQ(ui().bookMarkTimeButton1->text(), "00:00:02");
    EXPECT_EQ(ui().bookMarkDeleteButton1->text(), "");
    EXPECT_TRUE(ui().bookMarkItem2->isHidden());
}

// Space toggles pause and play. After only preparePlayer it leaves status 0, and after a load it
// plays. Left and Right seek 10 s from the reset position of 100. Other keys, such as A, make no
// player call at all.
TEST_F(WindowTest, VideoViewKeysTable) {
    struct Case {
        std::function<void()> before;
        Qt::Key key;
        const char* seek;  // nullptr: no seek
        int status;
    };
    const Case cases[] = {
        {[&] { engine_->preparePlayer(); }, Qt::Key_Space, nullptr, 0},  // prepared: pauses
        {[&] { engine_->reloadPlayerItemWithUrlStr(kUrl); }, Qt::Key_Space, nullptr, 3},
        {{}, Qt::Key_Left, "seek 90", 3},
        {{}, Qt::Key_Right, "seek 110", 3},
        {{}, Qt::Key_A, nullptr, 3},
        {{}, Qt::Key_Space, nullptr, 0},
        {{}, Qt::Key_Space, nullptr, 3},
    };
    for (const Case& c : cases) {
        if (c.before) c.before();
        fake()->setPosition(100, 600);
        const qsizetype from = journal_->calls.size();
        QTest::keyClick(ui().avPlayerView, c.key);
        const QStringList seeks = callsSince(from, "seek");
        EXPECT_EQ(seeks, c.seek ? QStringList{c.seek} : QStringList{}) << int(c.key);
        EXPECT_EQ(engine_->status(), c.status) << int(c.key);
        if (c.key == Qt::Key_A) {
            EXPECT_TRUE(callsSince(from, "").isEmpty());
        }
    }
}

// A missing name gives the default title. Names are shown as they are, markup and "[*]" included,
// and an empty name gives an empty title, not the default.
TEST_F(WindowTest, TitleRule) {
    std::optional<QString> name;
    window_->setCurrentNameSource([&] { return name; });
    // The window is shown first, since windowHandle is null until the native window exists.
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    struct Case {
        std::optional<QString> name;
        QString shown;
    };
    const Case cases[] = {
        {std::nullopt, "ZuvoPlayer"},
        {QStringLiteral("Lecture 2: middle tone"), "Lecture 2: middle tone"},
        {QStringLiteral("<b>Bold</b> [*] & more"), "<b>Bold</b> [*] & more"},
        {QStringLiteral(""), ""},
    };
    for (const Case& c : cases) {
        name = c.name;
        // reloadUI reads the name source again and applies the title.
        window_->reloadUI();
        EXPECT_EQ(window_->windowHandle()->title(), c.shown) << c.shown.toStdString();
    }
}

// Full screen sets the bottom bar's pending hide. Leaving full screen cancels it and restores full
// opacity.
TEST_F(WindowTest, FullScreenButtonTogglesTheWindow) {
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    ui().fullscreenButton->click();
    EXPECT_TRUE(window_->windowState().testFlag(Qt::WindowFullScreen));
    EXPECT_TRUE(ui().bottomView->isHidePending());
    ui().fullscreenButton->click();
    EXPECT_FALSE(window_->windowState().testFlag(Qt::WindowFullScreen));
    EXPECT_FALSE(ui().bottomView->isHidePending());
    EXPECT_EQ(ui().bottomView->alphaValue(), 1.0);
}

}  // namespace
