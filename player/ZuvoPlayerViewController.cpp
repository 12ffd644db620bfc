/*
 * Builds the player window from its generated layout, forwards each control to the PlayerManager
 * engine, and redraws from the engine's change signals. A constant table of seven speed rows
 * drives the speed buttons' images, click handlers, enabling and highlight. The window keeps its
 * own state beside the engine: the speed reapplied on play and on every new player, the marks as
 * decimal-second strings, and a snapshot of the layout's time labels and position slider. The
 * constructor takes that snapshot before it connects any engine signal, and engineChangedPlayer
 * restores it whenever the engine installs a new player.
 */
#include "player/ZuvoPlayerViewController.h"

#include <QAbstractButton>

#include <cmath>
#include <limits>

#include "player/PlayerManager.h"
#include "ui_ZuvoPlayerViewController.h"

namespace {

// Cap on stored marks, matching the five mark widgets; with five marks stored, adding a sixth
// first removes the oldest.
constexpr int kMaxMarks = 5;
// Seconds passed to the engine's addCurrentTime by one rewind (negated) or forward click; any
// bound on the result is left to the engine.
constexpr float kSeekStep = 30.0f;

// One row of kSpeeds; the constructor, reloadLectureControls and reloadUI all walk the same table,
// so a speed added here gets its images, handler, enabling and highlight.
struct SpeedButton {
    // Pointer to a member of the generated layout struct, resolved as ui_.get()->*button, so the
    // table can be a constant before any layout object exists.
    ZuvoPlayerButton* Ui::ZuvoPlayerViewController::*button;
    float speed;
    const char* plain;
    const char* selected;
};

// The seven speeds, compared as 32-bit floats.
constexpr SpeedButton kSpeeds[] = {
    {&Ui::ZuvoPlayerViewController::speed08Button, 0.8f, "btn_speed_8.png", "btn_speed_8_on.png"},
    {&Ui::ZuvoPlayerViewController::speed10Button, 1.0f, "btn_speed_10.png", "btn_speed_10_on.png"},
    {&Ui::ZuvoPlayerViewController::speed12Button, 1.2f, "btn_speed_12.png", "btn_speed_12_on.png"},
    {&Ui::ZuvoPlayerViewController::speed14Button, 1.4f, "btn_speed_14.png", "btn_speed_14_on.png"},
    {&Ui::ZuvoPlayerViewController::speed16Button, 1.6f, "btn_speed_16.png", "btn_speed_16_on.png"},
    {&Ui::ZuvoPlayerViewController::speed18Button, 1.8f, "btn_speed_18.png", "btn_speed_18_on.png"},
    {&Ui::ZuvoPlayerViewController::speed20Button, 2.0f, "btn_speed_20.png", "btn_speed_20_on.png"},
};

// The plain image becomes both the current and the default image, and the selected image becomes
// the on image.
void giveImages(ZuvoPlayerButton* button, const QString& plain, const QString& on) {
    button->setCurrentImgName(plain);
    button->setDefaultImgName(plain);
    button->setOnImgName(on);
}

// A window title shown as it is: "[*]" is the title's modified-marker placeholder, doubled it
// reads as itself.
QString plainTitle(QString title) {
    // The copy taken by value is changed, so the caller's string is untouched; "Part [*] 2"
    // becomes "Part [*][*] 2".
    return title.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
}

}  // namespace

ZuvoPlayerViewController::ZuvoPlayerViewController(PlayerManager& engine, QWidget* parent)
    : QWidget(parent), engine_(engine), ui_(std::make_unique<Ui::ZuvoPlayerViewController>()) {
    // Must run before anything else here, since every later ui_ member is a widget that setupUi
    // creates.
    ui_->setupUi(this);
    QPalette dark = palette();
    dark.setColor(QPalette::Window, Qt::black);
    dark.setColor(QPalette::WindowText, Qt::white);
    setPalette(dark);
    // Without auto-fill a plain QWidget does not paint its Window colour, so the black palette
    // would not show.
    setAutoFillBackground(true);
    // The bottom bar gets its own palette, a dark grey Window colour, in place of the black set on
    // the window.
    QPalette bar = ui_->bottomView->palette();
    bar.setColor(QPalette::Window, QColor(0x1e, 0x1e, 0x1e));
    ui_->bottomView->setPalette(bar);

    // Button images; the pause button keeps the ones its layout gave it.
    giveImages(ui_->playButton, "play.png", "play_on.png");
    // Dereferences the table's member pointer on this window's layout object to reach the speed
    // button itself.
    for (const SpeedButton& s : kSpeeds) giveImages(ui_.get()->*s.button, s.plain, s.selected);
    giveImages(ui_->backwardButton, "backward.png", "backward_on.png");
    giveImages(ui_->forwardButton, "forward.png", "forward_on.png");
    giveImages(ui_->repeatButton, "btn_repeat.png", "btn_repeat_e.png");
    giveImages(ui_->fullscreenButton, "fullscreen.png", "fullscreen_on.png");
    giveImages(ui_->bookmarkButton, "player_bookmark.png", "player_bookmark_on.png");
    giveImages(ui_->muteButton, "mute.png", "mute_on.png");

    // Actions.
    const auto on = [this](QAbstractButton* button, void (ZuvoPlayerViewController::*action)()) {
        // clicked carries a bool that the member slots, which take no arguments, simply drop.
        connect(button, &QAbstractButton::clicked, this, action);
    };
    on(ui_->playButton, &ZuvoPlayerViewController::onClickedPlayButton);
    on(ui_->pauseButton, &ZuvoPlayerViewController::onClickedPauseButton);
    on(ui_->backwardButton, &ZuvoPlayerViewController::onClickedRewindButton);
    on(ui_->forwardButton, &ZuvoPlayerViewController::onClickedForwardButton);
    on(ui_->repeatButton, &ZuvoPlayerViewController::onClickedRepeatButton);
    on(ui_->fullscreenButton, &ZuvoPlayerViewController::onClickedFullscreenButton);
    on(ui_->bookmarkButton, &ZuvoPlayerViewController::onClickedBookmarkButton);
    on(ui_->muteButton, &ZuvoPlayerViewController::onClickedMuteButton);
    // Each lambda captures its own row's speed by value, so every button sends its own rate.
    for (const SpeedButton& s : kSpeeds)
        connect(ui_.get()->*s.button, &QAbstractButton::clicked, this,
                [this, speed = s.speed] { onClickedSpeedButton(speed); });
    connect(ui_->durationSlider, &ZuvoPlayerSlider::userValueChanged, this,
            &ZuvoPlayerViewController::durationSliderChanged);
    connect(ui_->volumeSlider, &ZuvoPlayerSlider::userValueChanged, this,
            &ZuvoPlayerViewController::volumeSliderChanged);
    // Volume runs from 0 to 1; volumeSliderChanged passes the slider's value to changeVolume
    // unchanged.
    ui_->volumeSlider->setMinValue(0.0);
    ui_->volumeSlider->setMaxValue(1.0);

    // The marks: a time button (non-empty title) and a delete button (empty title) each.
    bookMarkItemArray_ = {ui_->bookMarkItem1, ui_->bookMarkItem2, ui_->bookMarkItem3,
                          ui_->bookMarkItem4, ui_->bookMarkItem5};
    // Every mark widget starts hidden; reloadBookMarkUI shows the first ones. A button is sorted
    // by its text at this moment: reloadBookMarkUI writes time texts only to buttons with text,
    // and timeText never returns an empty string, so the two kinds stay apart.
    for (QWidget* item : bookMarkItemArray_) {
        item->hide();
        for (QAbstractButton* button :
             item->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly)) {
            if (button->text().isEmpty())
                connect(button, &QAbstractButton::clicked, this,
                        [this, button] { onClickedBookMarkDel(button); });
            else
                connect(button, &QAbstractButton::clicked, this,
                        [this, button] { onClickedBookMarkMove(button); });
        }
    }

    // Taken before any engine signal is connected and before the first redraw, so it holds the
    // values the layout gave; showLayoutTimes puts them back for each new player.
    layoutTimes_ = {ui_->playedTimeTextField->text(), ui_->totalTimeTextField->text(),
                    ui_->durationSlider->minValue(), ui_->durationSlider->maxValue(),
                    ui_->durationSlider->doubleValue()};

    ui_->avPlayerView->setEngine(&engine_);
    ui_->avPlayerView->setPlayer(engine_.avPlayer());
    ui_->avPlayerView->setFocus();

    // Observation of the engine. With `this` as context a signal emitted on another thread is
    // queued to the GUI thread.
    connect(&engine_, &PlayerManager::avPlayerChanged, this,
            &ZuvoPlayerViewController::engineChangedPlayer);
    // All five of these engine signals lead to a full reloadUI rather than a partial redraw.
    for (auto signal : {&PlayerManager::statusChanged, &PlayerManager::loopModeChanged})
        connect(&engine_, signal, this, &ZuvoPlayerViewController::reloadUI);
    for (auto signal : {&PlayerManager::rateChanged, &PlayerManager::volumeChanged})
        connect(&engine_, signal, this, &ZuvoPlayerViewController::reloadUI);
    connect(&engine_, &PlayerManager::isMuteChanged, this, &ZuvoPlayerViewController::reloadUI);
    connect(&engine_, &PlayerManager::currentTimeChanged, this,
            &ZuvoPlayerViewController::engineChangedCurrentTime);
    connect(&engine_, &PlayerManager::durationChanged, this,
            &ZuvoPlayerViewController::engineChangedDuration);

    // Brings the buttons, volume and title into line with the engine as it stands; currentName_ is
    // still unset, so the title is "ZuvoPlayer".
    reloadUI();
}

ZuvoPlayerViewController::~ZuvoPlayerViewController() = default;

void ZuvoPlayerViewController::setCurrentNameSource(
    std::function<std::optional<QString>()> source) {
    currentName_ = std::move(source);
    // Redrawing at once lets the title follow the new source without waiting for an engine signal.
    reloadUI();
}

QString ZuvoPlayerViewController::timeText(double seconds) {
    // Checked first because turning NaN or infinity into an int is undefined.
    if (!std::isfinite(seconds)) return QStringLiteral("00:00:00");
    constexpr double kDay = 24 * 60 * 60;
    // Cuts toward zero and wraps at a day; a negative remainder is moved up by a day, so -1
    // becomes 86399, "23:59:59", and 90000 becomes 3600, "01:00:00". The result lies in [0,
    // 86400), so the int cast is within range.
    double second = std::fmod(std::trunc(seconds), kDay);
    if (second < 0) second += kDay;
    const int n = static_cast<int>(second);
    // For 3725.9 seconds: n is 3725, giving 01, 02 and 05, so "01:02:05".
    return QStringLiteral("%1:%2:%3")
        .arg(n / 3600, 2, 10, QLatin1Char('0'))
        .arg(n / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(n % 60, 2, 10, QLatin1Char('0'));
}

// --- Actions

void ZuvoPlayerViewController::onClickedPlayButton() {
    // The remembered speed is applied after play, so a speed picked earlier stays in effect when
    // playing resumes.
    engine_.play();
    engine_.changeRate(playSpeed_);
}

void ZuvoPlayerViewController::onClickedPauseButton() {
    engine_.pause();
}

void ZuvoPlayerViewController::onClickedRewindButton() {
    engine_.addCurrentTime(-kSeekStep);
}

void ZuvoPlayerViewController::onClickedForwardButton() {
    engine_.addCurrentTime(kSeekStep);
}

void ZuvoPlayerViewController::onClickedSpeedButton(float speed) {
    // Returning here leaves playSpeed_ unchanged, so the next new player still gets the earlier
    // speed.
    if (isPlayerEmptied()) return;
    engine_.changeRate(speed);
    // Stored only after the engine is told; the button highlight follows later, from reloadUI on
    // the engine's rateChanged.
    playSpeed_ = speed;
}

void ZuvoPlayerViewController::onClickedRepeatButton() {
    engine_.loopModeToggle();
}

void ZuvoPlayerViewController::onClickedFullscreenButton() {
    QWidget* w = window();
    // XOR flips only the full-screen bit of the top-level window and keeps its other state bits,
    // such as maximised.
    w->setWindowState(w->windowState() ^ Qt::WindowFullScreen);
}

void ZuvoPlayerViewController::onClickedBookmarkButton() {
    const double time = engine_.currentTime();
    // The time is read before the emptied check, and a time that is not finite adds no mark.
    if (!std::isfinite(time) || isPlayerEmptied()) return;
    // Whole seconds, cut toward zero and kept within the range of the mark's number.
    const double whole = std::clamp(std::trunc(time), double(std::numeric_limits<int>::min()),
                                    double(std::numeric_limits<int>::max()));
    while (bookMarkTimeStrArray_.size() >= kMaxMarks) bookMarkTimeStrArray_.removeFirst();
    // 125.7 seconds is stored as "125" and -3.2 as "-3". The clamp comes first because converting
    // an out-of-range double to int is undefined; the while loop trims a list of any length down
    // to four before the append.
    bookMarkTimeStrArray_.append(QString::number(static_cast<int>(whole)));
    reloadBookMarkUI();
}

void ZuvoPlayerViewController::onClickedMuteButton() {
    engine_.muteToggle();
}

void ZuvoPlayerViewController::onClickedBookMarkMove(QAbstractButton* sender) {
    if (isPlayerEmptied()) return;
    // The tag is the mark's second, set by reloadBookMarkUI; a button without a tag gives 0.
    engine_.changeCurrentTime(static_cast<float>(sender->property("tag").toInt()));
    reloadBookMarkUI();
}

void ZuvoPlayerViewController::onClickedBookMarkDel(QAbstractButton* sender) {
    bool ok = false;
    // Read as a list index. reloadBookMarkUI sets tags only on time buttons, so a delete button's
    // tag is whatever it already held.
    const int index = sender->property("tag").toInt(&ok);
    // A tag that is missing, not a number or outside the list removes nothing, but the marks are
    // still redrawn. For marks ["10","20","30"] and tag 1, the list becomes ["10","30"].
    if (ok && index >= 0 && index < bookMarkTimeStrArray_.size())
        bookMarkTimeStrArray_.removeAt(index);
    reloadBookMarkUI();
}

void ZuvoPlayerViewController::durationSliderChanged(double value) {
    if (isPlayerEmptied()) return;
    // The slider's range is in seconds, since engineChangedDuration set its maximum to the
    // duration, so the value is a position to seek to.
    engine_.changeCurrentTime(static_cast<float>(value));
}

void ZuvoPlayerViewController::volumeSliderChanged(double value) {
    // Unlike the position slider, volume goes to the engine even while the player is emptied.
    engine_.changeVolume(static_cast<float>(value));
}

bool ZuvoPlayerViewController::isPlayerEmptied() const {
    const MediaPlayer* player = engine_.avPlayer();
    // Without a player the result is false, so the lecture controls stay enabled; a failure in
    // either the player or the engine also keeps it false.
    return player && !player->hasItem() && player->status() != MediaPlayer::Status::Failed &&
           engine_.status() != PlayerManager::PlayerStatusFailed;
}

// --- Redraws

void ZuvoPlayerViewController::reloadLectureControls() {
    const bool enabled = !isPlayerEmptied();
    ui_->durationSlider->setEnabled(enabled);
    ui_->bookmarkButton->setEnabled(enabled);
    for (const SpeedButton& s : kSpeeds) (ui_.get()->*s.button)->setEnabled(enabled);
}

void ZuvoPlayerViewController::showLayoutTimes() {
    ui_->playedTimeTextField->setText(layoutTimes_.played);
    ui_->totalTimeTextField->setText(layoutTimes_.total);
    ui_->durationSlider->setMinValue(layoutTimes_.minimum);
    ui_->durationSlider->setMaxValue(layoutTimes_.maximum);
    ui_->durationSlider->setDoubleValue(layoutTimes_.value);
}

void ZuvoPlayerViewController::reloadUI() {
    reloadLectureControls();

    // Only the playing status shows pause; paused, stopped or failed all show play, so exactly one
    // of the two is visible.
    const bool playing = engine_.status() == PlayerManager::PlayerStatusPlaying;
    ui_->playButton->setVisible(!playing);
    ui_->pauseButton->setVisible(playing);

    const float rate = engine_.rate();
    // Rates are compared exactly as floats. A rate of 1.2f marks the third button and resets the
    // other six to plain; a rate that matches no row, such as 1.5, leaves the previous highlight
    // in place.
    for (const SpeedButton& chosen : kSpeeds) {
        if (rate != chosen.speed) continue;
        for (const SpeedButton& s : kSpeeds)
            (ui_.get()->*s.button)->setCurrentImgName(&s == &chosen ? s.selected : s.plain);
        break;
    }

    ui_->muteButton->setCurrentImgName(engine_.isMute() ? "mute_on.png" : "mute.png");
    ui_->repeatButton->setCurrentImgName(
        engine_.loopMode() == PlayerManager::PlayerLoopModeContinuous ? "btn_repeat_e.png"
                                                                      : "btn_repeat.png");
    ui_->volumeSlider->setDoubleValue(engine_.volume());

    // With no source, or a source that returns nothing, the title falls back to "ZuvoPlayer".
    const std::optional<QString> name = currentName_ ? currentName_() : std::nullopt;
    setWindowTitle(name ? plainTitle(*name) : QStringLiteral("ZuvoPlayer"));
}

void ZuvoPlayerViewController::reloadBookMarkUI() {
    // All items are hidden first, so a removed mark leaves no stale widget behind.
    for (QWidget* item : bookMarkItemArray_) item->hide();
    // Shows as many items as there are marks, up to the five widgets; with three marks, items 0 to
    // 2 are shown and 3 and 4 stay hidden.
    for (qsizetype i = 0; i < bookMarkTimeStrArray_.size() && i < bookMarkItemArray_.size(); ++i) {
        QWidget* item = bookMarkItemArray_.at(i);
        item->show();
        // A text that is not a number reads 0; "125" tags the time button 125 and labels it
        // "00:02:05".
        const int second = bookMarkTimeStrArray_.at(i).toInt();
        for (QAbstractButton* button :
             item->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly)) {
            // Delete buttons are skipped, so they keep their empty text and their own tag.
            if (button->text().isEmpty()) continue;
            button->setProperty("tag", second);
            button->setText(timeText(second));
        }
    }
}

// --- The engine's changes

void ZuvoPlayerViewController::engineChangedPlayer() {
    // The new player gets the remembered speed, and the marks are cleared before anything is
    // redrawn.
    ui_->avPlayerView->setPlayer(engine_.avPlayer());
    engine_.changeRate(playSpeed_);
    bookMarkTimeStrArray_.clear();
    reloadBookMarkUI();
    // No time of the lecture before reaches the new player: it shows its own once it has one.
    showLayoutTimes();
    reloadUI();
    // The engine hands a new player its lecture right after installing it, and loading may
    // report nothing: the controls are judged again once that is done.
    QMetaObject::invokeMethod(this, &ZuvoPlayerViewController::reloadLectureControls,
                              Qt::QueuedConnection);
}

void ZuvoPlayerViewController::engineChangedCurrentTime() {
    // The engine's time goes to both the played label and the position slider.
    const float time = engine_.currentTime();
    ui_->playedTimeTextField->setText(timeText(time));
    ui_->durationSlider->setDoubleValue(time);
}

void ZuvoPlayerViewController::engineChangedDuration() {
    const float duration = engine_.duration();
    ui_->totalTimeTextField->setText(timeText(duration));
    // The slider runs from 0 up to the duration, which makes its values seek positions in seconds.
    ui_->durationSlider->setMinValue(0.0);
    ui_->durationSlider->setMaxValue(duration);
}
