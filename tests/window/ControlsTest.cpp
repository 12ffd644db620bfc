/*
 * Tests the player window's controls with GoogleTest and Qt Test: the button images and which one
 * hover, full screen and enabling put on show, the bottom bar's delayed hiding in full screen, the
 * slider's fill geometry and painting, and which slider changes count as the user's. Most tests
 * are tables in which each case builds its own widget, runs a list of steps and checks the state
 * after each step. The fixture builds a fresh settings directory, an engine with timers off whose
 * players are scripted fakes logging every call to a shared journal, and a shown window playing a
 * 600 s lecture at 10 s. Tests record the journal's length before acting and read only the entries
 * after it, so only the calls their own actions caused are counted.
 */
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <cmath>
#include <functional>
#include <limits>

#include "native/ZuvoPlayerUtil.h"
#include "player/AppDataManager.h"
#include "player/BottomView.h"
#include "player/PlayerManager.h"
#include "player/ZuvoPlayerButton.h"
#include "player/ZuvoPlayerSilderCell.h"
#include "player/ZuvoPlayerSlider.h"
#include "player/ZuvoPlayerViewController.h"
#include "tests/player/FakeMediaPlayer.h"
#include "ui_ZuvoPlayerViewController.h"

namespace {

// NaN and infinity feed the cases in which the slider code must treat a value or a range as
// unusable and draw or report nothing.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Sends the enter event straight to the widget at local point (1, 1), without moving the real
// cursor, so hover handling runs at once; the global point is mapped from the same local point so
// both agree.
void pointerEnters(QWidget* widget) {
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), widget->mapToGlobal(QPointF(1, 1)));
    QCoreApplication::sendEvent(widget, &enter);
}

// A bare Leave event is enough, since leaving carries no position.
void pointerLeaves(QWidget* widget) {
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(widget, &leave);
}

// Every listed name must load, and each image must have more than 10 pixels with alpha above 128
// yet fewer than all of its pixels, so a blank image and one filled edge to edge both fail.
TEST(ButtonImages, EveryNamedImageIsARenderedResource) {
    const char* names[] = {
        "play.png",         "play_on.png",         "pause.png",           "pause_on.png",
        "backward.png",     "backward_on.png",     "forward.png",         "forward_on.png",
        "btn_speed_8.png",  "btn_speed_8_on.png",  "btn_speed_10.png",    "btn_speed_10_on.png",
        "btn_speed_12.png", "btn_speed_12_on.png", "btn_speed_14.png",    "btn_speed_14_on.png",
        "btn_speed_16.png", "btn_speed_16_on.png", "btn_speed_18.png",    "btn_speed_18_on.png",
        "btn_speed_20.png", "btn_speed_20_on.png", "btn_repeat.png",      "btn_repeat_e.png",
        "fullscreen.png",   "fullscreen_on.png",   "player_bookmark.png", "player_bookmark_on.png",
        "mute.png",         "mute_on.png",         "bookmark_del.png"};
    for (const char* name : names) {
        const QImage image = ZuvoPlayerButton::imageNamed(name).toImage();
        ASSERT_FALSE(image.isNull()) << name;
        // Something is drawn, and not over the whole image.
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) opaque += qAlpha(image.pixel(x, y)) > 128;
        EXPECT_GT(opaque, 10) << name;
        EXPECT_LT(opaque, image.width() * image.height()) << name;
    }
    // A plain image and its "_on" form differ.
    EXPECT_NE(ZuvoPlayerButton::imageNamed("play.png").toImage(),
              ZuvoPlayerButton::imageNamed("play_on.png").toImage());
    // An unknown name gives a null pixmap rather than some fallback image.
    EXPECT_TRUE(ZuvoPlayerButton::imageNamed("no_such_image.png").isNull());
}

TEST(ButtonImages, HoverAndFullScreenTable) {
    // Each step acts on one button, then the image on show is checked.
    enum class Step { Enter, Leave, SetCurrent, EnterFullScreen, ExitFullScreen, Disable, Enable };
    struct Case {
        const char* what;
        const char* onName;  // "" leaves the hover image unset
        // Each pair holds a step and the image name expected on show after it; for SetCurrent the
        // same name is also the new current image.
        std::vector<std::pair<Step, const char*>> steps;
    };
    const Case cases[] = {
        {"hover shows the on image",
         "play_on.png",
         {{Step::Enter, "play_on.png"}, {Step::Leave, "play.png"}}},
        {"no on image: hover keeps the image",
         "",
         {{Step::Enter, "play.png"}, {Step::Leave, "play.png"}}},
        {"a new current image shows at once while hovered",
         "play_on.png",
         {{Step::Enter, "play_on.png"},
          {Step::SetCurrent, "mute.png"},
          {Step::Leave, "mute.png"},
          {Step::Enter, "play_on.png"}}},
        {"entering full screen shows the current image",
         "play_on.png",
         {{Step::Enter, "play_on.png"}, {Step::EnterFullScreen, "play.png"}}},
        {"leaving full screen shows the current image",
         "play_on.png",
         {{Step::EnterFullScreen, "play.png"},
          {Step::Enter, "play_on.png"},
          {Step::ExitFullScreen, "play.png"}}},
        {"a disabled button shows its current image, hovered or not",
         "play_on.png",
         {{Step::Enter, "play_on.png"},
          {Step::Disable, "play.png"},
          {Step::Leave, "play.png"},
          {Step::Enter, "play.png"},
          {Step::Enable, "play.png"},
          {Step::Enter, "play_on.png"}}},
    };
    for (const Case& c : cases) {
        QWidget window;
        // The button lives in a real window so that the window's state changes reach it; the
        // window is destroyed at the end of each case and takes the button with it.
        auto* button = new ZuvoPlayerButton(&window);
        (new QHBoxLayout(&window))->addWidget(button);
        // Current and default are both play.png, so an expected play.png means the hover image is
        // not on show.
        button->setCurrentImgName("play.png");
        button->setDefaultImgName("play.png");
        button->setOnImgName(c.onName);
        window.show();
        for (const auto& [step, expected] : c.steps) {
            switch (step) {
                case Step::Enter:
                    pointerEnters(button);
                    break;
                case Step::Leave:
                    pointerLeaves(button);
                    break;
                case Step::SetCurrent:
                    button->setCurrentImgName(expected);
                    break;
                case Step::EnterFullScreen:
                    window.setWindowState(Qt::WindowFullScreen);
                    break;
                case Step::ExitFullScreen:
                    window.setWindowState(Qt::WindowNoState);
                    break;
                case Step::Disable:
                case Step::Enable:
                    // One call serves both steps: Enable passes true and Disable passes false.
                    button->setEnabled(step == Step::Enable);
                    break;
            }
            EXPECT_EQ(button->shownImgName(), expected) << c.what;
        }
        // Whatever the last step was, the button must still carry an icon.
        EXPECT_FALSE(button->icon().isNull()) << c.what;
    }
}

// Each step is followed by a check of the bar's alpha, 1 shown and 0 hidden, and of whether a hide
// is still pending.
TEST(ControlBar, FullScreenHideTable) {
    enum class Step { EnterFullScreen, ExitFullScreen, HideDelayEnds, PointerIn, PointerOut };
    struct Expect {
        Step step;
        double alpha;
        bool pending;
    };
    struct Case {
        const char* what;
        std::vector<Expect> steps;
    };
    const Case cases[] = {
        {"windowed: the pointer changes nothing",
         {{Step::PointerIn, 1, false}, {Step::PointerOut, 1, false}}},
        {"full screen: hidden after the delay, shown while the pointer is over it",
         {{Step::EnterFullScreen, 1, true},
          {Step::HideDelayEnds, 0, false},
          {Step::PointerIn, 1, false},
          {Step::PointerOut, 0, false},
          {Step::ExitFullScreen, 1, false},
          {Step::PointerOut, 1, false}}},
        {"left before the delay ends: stays visible",
         {{Step::EnterFullScreen, 1, true},
          {Step::ExitFullScreen, 1, false},
          {Step::HideDelayEnds, 1, false}}},
        {"entering again restarts the delay",
         {{Step::EnterFullScreen, 1, true},
          {Step::ExitFullScreen, 1, false},
          {Step::EnterFullScreen, 1, true},
          {Step::HideDelayEnds, 0, false}}},
    };
    for (const Case& c : cases) {
        QWidget window;
        // A fresh window and bar per case, so no pending hide carries over from one case to the
        // next.
        auto* bar = new BottomView(&window);
        (new QHBoxLayout(&window))->addWidget(bar);
        window.show();
        int n = 0;
        for (const Expect& e : c.steps) {
            switch (e.step) {
                case Step::EnterFullScreen:
                    // An hour's delay keeps the real timer from ever firing during the test, so
                    // only the HideDelayEnds step can end it.
                    bar->setHideDelay(60 * 60 * 1000);  // ended by HideDelayEnds only
                    window.setWindowState(Qt::WindowFullScreen);
                    break;
                case Step::ExitFullScreen:
                    window.setWindowState(Qt::WindowNoState);
                    break;
                case Step::HideDelayEnds:
                    // A pending delay is brought forward and let run out; none pending: the
                    // event loop runs and nothing may hide the bar.
                    if (bar->isHidePending()) {
                        // With a zero delay, calling willEnterFullScreen again restarts the
                        // pending hide so it runs out on the next pass of the event loop; qWaitFor
                        // spins the loop and fails the step if the hide never ends.
                        bar->setHideDelay(0);
                        bar->willEnterFullScreen();
                        ASSERT_TRUE(QTest::qWaitFor([&] { return !bar->isHidePending(); }));
                    }
                    // Runs even with nothing pending, so any stray hide would show up as alpha 0
                    // in the check below.
                    QCoreApplication::processEvents();
                    break;
                case Step::PointerIn:
                    pointerEnters(bar);
                    break;
                case Step::PointerOut:
                    pointerLeaves(bar);
                    break;
            }
            // Exact equality is fine here because every expected alpha is exactly 0 or 1.
            EXPECT_EQ(bar->alphaValue(), e.alpha) << c.what << " step " << n;
            EXPECT_EQ(bar->isHidePending(), e.pending) << c.what << " step " << n;
            // n numbers the steps from 0 for the failure message.
            ++n;
        }
    }
}

// A zero delay and leaving full screen in the same turn puts the hide's timer event in the queue
// before the window is back to normal.
TEST(ControlBar, LeavingBeforeAnElapsedDelayKeepsTheBar) {
    // The delay's timer has run out, but its event has not been handled yet when full screen
    // is left.
    QWidget window;
    auto* bar = new BottomView(&window);
    (new QHBoxLayout(&window))->addWidget(bar);
    window.show();
    bar->setHideDelay(0);
    window.setWindowState(Qt::WindowFullScreen);
    window.setWindowState(Qt::WindowNoState);
    // Several passes of the event loop give the queued hide every chance to run; it must see that
    // full screen was left and keep the bar at alpha 1.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(bar->alphaValue(), 1.0);
    EXPECT_FALSE(bar->isFullScreenMode());
}

// barGeometry is checked as a plain function: the track is always the groove's top 5 px, and the
// fill starts at the same corner with width equal to the value's share of the range times the 192
// px track.
TEST(SliderBar, GeometryTable) {
    const QRectF bar(4, 10, 192, 20);  // a groove on a 200 px control
    struct Case {
        double value, minimum, maximum, controlWidth;
        double fill;  // < 0: no fill
    };
    // Worked widths: 50 in 0..100 is 0.5 of 192, so 96; 15 in 10..20 is (15 - 10) / 10 = 0.5, so
    // 96 again; 0.25 in 0..1 gives 48.
    const Case cases[] = {
        {0, 0, 100, 200, -1},     // at the minimum: nothing orange
        {100, 0, 100, 200, 192},  // at the maximum: 8 px narrower than the control
        {50, 0, 100, 200, 96},
        {0.25, 0, 1, 200, 48},    // a volume
        {15, 10, 20, 200, 96},    // a range not starting at 0
        {150, 0, 100, 200, 192},  // beyond the maximum: cut to the track
        {-5, 0, 100, 200, -1},    // below the minimum
        {50, 0, 0, 200, -1},      // empty range (no duration yet)
        {50, 10, 5, 200, -1},     // reversed range
        {kNaN, 0, 100, 200, -1},
        {50, 0, kNaN, 200, -1},
        {kInf, 0, 100, 200, -1},
        {50, 0, kInf, 200, -1},
        {50, -kInf, 100, 200, -1},
        {50, 0, 100, 4, -1},              // a control narrower than the knob's allowance
        {1e308, -1e308, 1e308, 200, -1},  // the range overflows
    };
    for (const Case& c : cases) {
        const auto geometry =
            ZuvoPlayerSilderCell::barGeometry(bar, c.value, c.minimum, c.maximum, c.controlWidth);
        // The track does not depend on the value or the range, even in the cases with no fill.
        EXPECT_EQ(geometry.track, QRectF(4, 10, 192, 5));
        if (c.fill < 0) {
            EXPECT_FALSE(geometry.fill) << c.value << " in " << c.minimum << ".." << c.maximum;
        } else {
            ASSERT_TRUE(geometry.fill) << c.value << " in " << c.minimum << ".." << c.maximum;
            // A double comparison is used because the width comes from a division.
            EXPECT_DOUBLE_EQ(geometry.fill->width(), c.fill) << c.value;
            EXPECT_EQ(geometry.fill->topLeft(), QPointF(4, 10));
            EXPECT_EQ(geometry.fill->height(), 5);
        }
    }
}

// Counts the pixels of the widget's rendering that fall in an orange band: red above 200, green
// from 91 to 169 and blue below 60. grab() paints the widget offscreen, so it need not be shown.
int orangePixels(QWidget& widget) {
    const QImage image = widget.grab().toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            count += c.red() > 200 && c.green() > 90 && c.green() < 170 && c.blue() < 60;
        }
    return count;
}

// The slider is never shown, and each reading repaints it through orangePixels at that moment's
// value.
TEST(SliderBar, DrawsTheFillOnlyForAUsableValue) {
    ZuvoPlayerSlider slider;
    slider.resize(200, 24);
    slider.setMinValue(0);
    slider.setMaxValue(100);
    slider.setDoubleValue(0);
    const int atMinimum = orangePixels(slider);
    slider.setDoubleValue(50);
    const int half = orangePixels(slider);
    slider.setDoubleValue(kNaN);
    const int notANumber = orangePixels(slider);
    slider.setDoubleValue(50);
    // The value stays at 50 while the maximum drops to 0, so only the empty range can explain a
    // missing fill.
    slider.setMaxValue(0);
    const int emptyRange = orangePixels(slider);
    EXPECT_EQ(atMinimum, 0);
    // Half of a 200 px slider must paint well over 200 orange pixels, far more than stray
    // antialiasing could give.
    EXPECT_GT(half, 200);
    EXPECT_EQ(notANumber, 0);
    EXPECT_EQ(emptyRange, 0);
}

// Values set by code must never emit userValueChanged, not even unusable ones, while a click and a
// triggered action each emit exactly once.
TEST(Slider, OnlyTheUsersInputIsReported) {
    ZuvoPlayerSlider slider;
    slider.resize(200, 24);
    slider.show();
    QSignalSpy reported(&slider, &ZuvoPlayerSlider::userValueChanged);
    slider.setMinValue(0);
    slider.setMaxValue(600);
    slider.setDoubleValue(120);
    slider.setDoubleValue(kNaN);
    slider.setMaxValue(kInf);
    EXPECT_EQ(reported.count(), 0);

    slider.setMaxValue(600);
    slider.setDoubleValue(120);
    // x = 190 of 200 lies near the end, far past the knob at 120 of 600, so the reported value
    // must be larger and must equal the slider's value afterwards.
    QTest::mouseClick(&slider, Qt::LeftButton, {}, QPoint(190, 12));  // towards the end
    ASSERT_EQ(reported.count(), 1);
    EXPECT_GT(reported.at(0).at(0).toDouble(), 120.0);
    EXPECT_DOUBLE_EQ(slider.doubleValue(), reported.at(0).at(0).toDouble());

    // A triggered action counts as the user's input; SliderToMinimum goes to the range's minimum,
    // 0.
    slider.triggerAction(QAbstractSlider::SliderToMinimum);
    ASSERT_EQ(reported.count(), 2);
    EXPECT_DOUBLE_EQ(reported.at(1).at(0).toDouble(), 0.0);
}

// While the knob is held, setDoubleValue stores the value but leaves the knob where it is; after
// release the same value moves the knob.
TEST(Slider, AValueFromOutsideDoesNotMoveAHeldKnob) {
    ZuvoPlayerSlider slider;
    slider.setMinValue(0);
    slider.setMaxValue(100);
    slider.setDoubleValue(10);
    const int before = slider.sliderPosition();
    slider.setSliderDown(true);
    slider.setDoubleValue(90);
    EXPECT_EQ(slider.sliderPosition(), before);
    EXPECT_EQ(slider.doubleValue(), 90);
    slider.setSliderDown(false);
    // The value is already 90, so this checks that setting an equal value still moves a knob that
    // was held back.
    slider.setDoubleValue(90);
    EXPECT_GT(slider.sliderPosition(), before);
}

// Where the style puts the knob's centre and how far it travels: the point of the track whose
// value is `fraction` of the range, and the share of the range one pixel stands for.
struct TrackPoint {
    QPoint point;
    double pixelShare = 0;
};
// Builds a style option the way a slider fills its own and asks the current style for the groove
// and handle rects. The knob's centre runs from groove.x + handle.width / 2 over travel =
// groove.width - handle.width pixels; with a 200 px groove and a 20 px handle, travel is 180,
// fraction 0.5 lands at groove.x + 10 + 90, and one pixel is 1/180 of the range.
TrackPoint trackPoint(const QSlider& slider, double fraction) {
    QStyleOptionSlider option;
    option.initFrom(&slider);
    option.orientation = slider.orientation();
    option.minimum = slider.minimum();
    option.maximum = slider.maximum();
    option.sliderPosition = option.sliderValue = slider.sliderPosition();
    option.subControls = QStyle::SC_All;
    const QRect groove = slider.style()->subControlRect(QStyle::CC_Slider, &option,
                                                        QStyle::SC_SliderGroove, &slider);
    const QRect handle = slider.style()->subControlRect(QStyle::CC_Slider, &option,
                                                        QStyle::SC_SliderHandle, &slider);
    const double travel = groove.width() - handle.width();
    const int x = groove.x() + handle.width() / 2 + int(std::lround(fraction * travel));
    // y is the slider's vertical middle, which is inside the groove for a horizontal slider.
    return {QPoint(x, slider.height() / 2), 1.0 / travel};
}

// The window's sliders under a user's pointer, with the engine on a scripted player.
class SliderClickTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        // Settings go to a per-test temporary directory, so each test starts from the defaults
        // written just below and leaves nothing behind.
        qputenv("XDG_CONFIG_HOME", home_.path().toUtf8());
        AppDataManager::instance().appDefaultDataSet();
        ZuvoPlayerUtil::setCredential(QStringLiteral("lectureuser1:Pass0word1234567"));
        // The factory captures the shared journal, so every player the engine makes, including one
        // installed later by preparePlayer, logs to the journal the test reads; with timers off
        // nothing updates unless the test calls for it.
        engine_ = PlayerManager::create(
            [journal = journal_] { return std::make_unique<FakeMediaPlayer>(journal); },
            PlayerManager::Timers::Off);
        window_ = std::make_unique<ZuvoPlayerViewController>(*engine_);
        window_->resize(960, 600);
        window_->show();
        // A lecture of 600 s playing at 10 s, the volume at 0.1.
        engine_->reloadPlayerWithUrlStr(QStringLiteral("http://127.0.0.1:9/media/lecture1.mp4"));
        engine_->play();
        // The fake reports 10 s of 600 s, and playerInfoSet passes these times on to the window
        // and its sliders.
        static_cast<FakeMediaPlayer*>(engine_->avPlayer())->setPosition(10, 600);
        engine_->playerInfoSet();
        engine_->changeVolume(0.1f);
    }
    // The window is destroyed before the engine because it was built on a reference to the engine.
    void TearDown() override {
        window_.reset();
        engine_.reset();
    }

    // The numbers of the journal's calls since `from` that start with `prefix` ("seek").
    std::vector<double> callsSince(qsizetype from, const QString& prefix) const {
        std::vector<double> out;
        for (qsizetype i = from; i < journal_->calls.size(); ++i) {
            const QString call = journal_->calls.at(i).section(' ', 1);
            if (call.startsWith(prefix + ' ')) out.push_back(call.section(' ', 1).toDouble());
        }
        return out;
    }

    // Declared first, so the temporary settings directory outlives the engine and window that may
    // write to it.
    QTemporaryDir home_;
    std::shared_ptr<FakeMediaPlayer::Journal> journal_ =
        std::make_shared<FakeMediaPlayer::Journal>();
    std::unique_ptr<PlayerManager> engine_;
    std::unique_ptr<ZuvoPlayerViewController> window_;
};

TEST_F(SliderClickTest, AClickOnEitherTrackGoesToTheClickedValue) {
    struct Case {
        const char* what;
        bool position;  // the position slider, else the volume slider
        double fraction;
    };
    // Far from where the knobs stand (10 s of 600, volume 0.1), and more than a page away.
    const Case cases[] = {
        {"position, three quarters", true, 0.75}, {"position, near the start", true, 0.3},
        {"position, the far end", true, 1.0},     {"volume, the middle", false, 0.5},
        {"volume, near the end", false, 0.9},
    };
    for (const Case& c : cases) {
        ZuvoPlayerSlider* slider =
            c.position ? window_->ui().durationSlider : window_->ui().volumeSlider;
        // A zero range would make the expected value meaningless, so the case stops there.
        const double range = slider->maxValue() - slider->minValue();
        ASSERT_GT(range, 0) << c.what;
        const TrackPoint at = trackPoint(*slider, c.fraction);
        const qsizetype from = journal_->calls.size();
        QTest::mouseClick(slider, Qt::LeftButton, {}, at.point);
        const double expected = slider->minValue() + c.fraction * range;
        // The tolerance is 1.5 pixels' worth of the range: with 180 px of travel over 600 s that
        // is 1.5 × 600 / 180 = 5 s.
        const double tolerance = 1.5 * at.pixelShare * range;
        EXPECT_NEAR(slider->doubleValue(), expected, tolerance) << c.what;
        // A click must send exactly one seek or one volume call, never one per intermediate
        // position.
        const std::vector<double> sent = callsSince(from, c.position ? "seek" : "volume");
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_NEAR(sent.front(), expected, tolerance) << c.what;
        // A click presses and releases, so the knob must not be left held.
        EXPECT_FALSE(slider->isSliderDown()) << c.what;
        // The engine's value comes back to the slider as sent.
        if (!c.position) {
            EXPECT_NEAR(engine_->volume(), expected, tolerance) << c.what;
        }
    }
}

// Pressing on the track takes the knob to that point and holds it, so the move that follows drags
// it: 0.25 of 600 is 150 and 0.6 of 600 is 360.
TEST_F(SliderClickTest, APressOnTheTrackThenDragsTheKnob) {
    ZuvoPlayerSlider* slider = window_->ui().durationSlider;
    QSignalSpy reported(slider, &ZuvoPlayerSlider::userValueChanged);
    const TrackPoint press = trackPoint(*slider, 0.25);
    const TrackPoint drop = trackPoint(*slider, 0.6);
    QTest::mousePress(slider, Qt::LeftButton, {}, press.point);
    EXPECT_TRUE(slider->isSliderDown());
    EXPECT_NEAR(slider->doubleValue(), 150, 1.5 * press.pixelShare * 600);
    QTest::mouseMove(slider, drop.point);
    QTest::mouseRelease(slider, Qt::LeftButton, {}, drop.point);
    EXPECT_FALSE(slider->isSliderDown());
    EXPECT_NEAR(slider->doubleValue(), 360, 1.5 * drop.pixelShare * 600);
    // At least the press and the release are reported, and the last report is the value the knob
    // ends on.
    ASSERT_GE(reported.count(), 2);
    EXPECT_DOUBLE_EQ(reported.last().at(0).toDouble(), slider->doubleValue());
}

// A launch whose lecture list is empty: the engine installs a new player and hands it nothing.
// The window shows no time of the lecture before, and the user's position slider, mark button and
// speed buttons act on nothing, whether pressed, dragged or called; once a lecture is loaded
// again they act as before. A lecture that failed is no emptied player.
TEST_F(SliderClickTest, AnEmptiedPlayerShowsNoTimeAndItsSliderMarksAndSpeedActOnNothing) {
    // A mark at 10 s and the shown times prove the window holds the lecture's state before it is
    // emptied.
    const Ui::ZuvoPlayerViewController& ui = window_->ui();
    window_->onClickedBookmarkButton();
    ASSERT_EQ(window_->bookMarkTimeStrArray(), QStringList{"10"});
    ASSERT_EQ(ui.playedTimeTextField->text(), "00:00:10");
    ASSERT_EQ(ui.totalTimeTextField->text(), "00:10:00");

    // What the app controller has the engine do for an empty list.
    engine_->preparePlayer();
    engine_->play();
    ASSERT_TRUE(window_->isPlayerEmptied());
    EXPECT_EQ(ui.playedTimeTextField->text(), "00:00:00");
    EXPECT_EQ(ui.totalTimeTextField->text(), "00:00:00");
    EXPECT_EQ(ui.durationSlider->sliderPosition(), 0);
    EXPECT_TRUE(window_->bookMarkTimeStrArray().isEmpty());
    EXPECT_TRUE(ui.bookMarkItem1->isHidden());

    // The rate and the journal's length are recorded, so any attempt that changes either fails.
    const float rate = engine_->rate();
    QSignalSpy reported(ui.durationSlider, &ZuvoPlayerSlider::userValueChanged);
    // The drag is kept in a lambda so the same gesture can be tried on the emptied player and
    // again after reloading.
    const auto dragSlider = [&] {
        const TrackPoint press = trackPoint(*ui.durationSlider, 0.25);
        const TrackPoint drop = trackPoint(*ui.durationSlider, 0.6);
        QTest::mousePress(ui.durationSlider, Qt::LeftButton, {}, press.point);
        QTest::mouseMove(ui.durationSlider, drop.point);
        QTest::mouseRelease(ui.durationSlider, Qt::LeftButton, {}, drop.point);
    };
    struct Attempt {
        const char* what;
        std::function<void()> act;
    };
    const Attempt attempts[] = {
        {"slider dragged", dragSlider},
        {"slider reported", [&] { window_->durationSliderChanged(300); }},
        {"mark button clicked", [&] { QTest::mouseClick(ui.bookmarkButton, Qt::LeftButton); }},
        {"mark added", [&] { window_->onClickedBookmarkButton(); }},
        {"speed button clicked", [&] { QTest::mouseClick(ui.speed16Button, Qt::LeftButton); }},
        {"speed chosen", [&] { window_->onClickedSpeedButton(2.0f); }},
    };
    const qsizetype before = journal_->calls.size();
    for (const Attempt& attempt : attempts) {
        attempt.act();
        EXPECT_FALSE(ui.durationSlider->isEnabled()) << attempt.what;
        EXPECT_FALSE(ui.bookmarkButton->isEnabled()) << attempt.what;
        EXPECT_FALSE(ui.speed16Button->isEnabled()) << attempt.what;
        EXPECT_EQ(ui.durationSlider->sliderPosition(), 0) << attempt.what;
        EXPECT_EQ(reported.count(), 0) << attempt.what;
        EXPECT_TRUE(window_->bookMarkTimeStrArray().isEmpty()) << attempt.what;
        EXPECT_TRUE(ui.bookMarkItem1->isHidden()) << attempt.what;
        EXPECT_EQ(engine_->rate(), rate) << attempt.what;
        EXPECT_EQ(window_->playSpeed(), 1.0f) << attempt.what;
        // Any journal entry at all after the recorded index fails the attempt, not just seeks.
        EXPECT_EQ(journal_->calls.mid(before), QStringList()) << attempt.what;
        EXPECT_EQ(ui.playedTimeTextField->text(), "00:00:00") << attempt.what;
    }

    // A lecture in that player: the controls act again, from its own times.
    engine_->reloadPlayerItemWithUrlStr(QStringLiteral("http://127.0.0.1:9/media/lecture2.mp4"));
    // Waits in the event loop for the controls to come back instead of assuming they return at
    // once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui.durationSlider->isEnabled(); }));
    EXPECT_FALSE(window_->isPlayerEmptied());
    engine_->play();
    auto* player = static_cast<FakeMediaPlayer*>(engine_->avPlayer());
    // 20 s of 40 s gives the reloaded lecture its own times, unlike the 600 s lecture before.
    player->setPosition(20, 40);
    engine_->playerInfoSet();
    const qsizetype loaded = journal_->calls.size();
    dragSlider();
    // Every value the drag reports must produce exactly one seek, now that the player holds a
    // lecture again.
    EXPECT_EQ(callsSince(loaded, "seek").size(), size_t(reported.count()));
    EXPECT_GE(reported.count(), 2);
    QTest::mouseClick(ui.speed16Button, Qt::LeftButton);
    // The 16 button sets the speed to 1.6.
    EXPECT_EQ(window_->playSpeed(), 1.6f);
    QTest::mouseClick(ui.bookmarkButton, Qt::LeftButton);
    EXPECT_EQ(window_->bookMarkTimeStrArray().size(), 1);

    // A lecture whose media broke off stays a lecture: its controls stay.
    player->breakOff();
    EXPECT_FALSE(window_->isPlayerEmptied());
    EXPECT_TRUE(ui.durationSlider->isEnabled());
    EXPECT_TRUE(ui.bookmarkButton->isEnabled());
    EXPECT_TRUE(ui.speed16Button->isEnabled());
}

}  // namespace
