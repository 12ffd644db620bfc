#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class PlayerManager;
class QAbstractButton;
namespace Ui {
class ZuvoPlayerViewController;
}

// The player window: the video view, the control bar and the bookmark marks, laid out by the
// window's Designer file. Every control is forwarded to the player engine; the window redraws
// only from the engine's change signals (play and pause buttons, the highlighted speed, the
// mute and repeat images, the volume slider, the two time labels, the position slider and the
// title).
//
// An emptied player (the engine installed a player and handed it no lecture, as a launch whose
// lecture list is empty does) has nothing to show or act on: the time labels read
// "00:00:00 / 00:00:00" (as the layout gives them), the position slider stands at its start,
// and the position slider, the mark button and the speed buttons are disabled (their actions do
// nothing) until a lecture is loaded. Every new player starts from the layout's times; the
// labels and the slider follow the lecture's own reports from then on.
//
// Marks: at most five whole seconds in memory, oldest first (a sixth drops the oldest), shown
// as clickable times; they are emptied whenever the engine installs a new player and kept
// across continuous play. They are never saved or sent.
//
// Thread: GUI thread. A change signal the engine emits on another thread is delivered here on
// the GUI thread. The engine must outlive the window.
class ZuvoPlayerViewController : public QWidget {
    Q_OBJECT
public:
    // The window on `engine`, with speed 1.0, the button images given, every mark hidden and
    // the engine observed from now on; a first redraw runs at once.
    explicit ZuvoPlayerViewController(PlayerManager& engine, QWidget* parent = nullptr);
    ~ZuvoPlayerViewController() override;

    // Where the title comes from: the current lecture's name, none when there is no current
    // lecture (then the title is "ZuvoPlayer"). Unset: always "ZuvoPlayer".
    void setCurrentNameSource(std::function<std::optional<QString>()> source);

    // The speed the play button and every new player get; 1.0 at start.
    float playSpeed() const { return playSpeed_; }
    // The marks, oldest first, each the decimal text of a whole second.
    QStringList bookMarkTimeStrArray() const { return bookMarkTimeStrArray_; }

    // The widgets of the layout (for the program's run hooks and for tests).
    const Ui::ZuvoPlayerViewController& ui() const { return *ui_; }

    // A time of `seconds` as the 24-hour clock time that many seconds after midnight
    // ("HH:mm:ss", the hours wrapping at 24), the seconds cut toward zero; a time that is not
    // finite reads "00:00:00".
    static QString timeText(double seconds);

    // --- Actions (the controls call them; public for the program and tests).
    void onClickedPlayButton();
    void onClickedPauseButton();
    void onClickedRewindButton();
    void onClickedForwardButton();
    // Speed buttons: the engine's rate, then playSpeed. Nothing while the player is emptied.
    void onClickedSpeedButton(float speed);
    void onClickedRepeatButton();
    void onClickedFullscreenButton();
    // Adds a mark at the engine's currentTime (not finite, or the player emptied: no mark).
    void onClickedBookmarkButton();
    void onClickedMuteButton();
    // A mark's time button: seeks to the mark (the button's "tag"); nothing while the player is
    // emptied.
    void onClickedBookMarkMove(QAbstractButton* sender);
    // A mark's delete button: removes the mark at the button's "tag" (outside the list:
    // nothing), then redraws the marks.
    void onClickedBookMarkDel(QAbstractButton* sender);
    // The position slider: seeks there; nothing while the player is emptied.
    void durationSliderChanged(double value);
    void volumeSliderChanged(double value);

    // Whether the engine's player is emptied: there is one, it holds no lecture (none loaded
    // or loading) and none of it failed.
    bool isPlayerEmptied() const;

    // --- Redraws.
    void reloadUI();
    void reloadBookMarkUI();

private:
    // Enables or disables the controls that act on a lecture (see the class comment).
    void reloadLectureControls();
    // The time labels and the position slider as the layout gave them.
    void showLayoutTimes();
    void engineChangedPlayer();
    void engineChangedCurrentTime();
    void engineChangedDuration();

    PlayerManager& engine_;
    std::unique_ptr<Ui::ZuvoPlayerViewController> ui_;
    std::function<std::optional<QString>()> currentName_;
    QList<QWidget*> bookMarkItemArray_;
    struct LayoutTimes {
        QString played, total;
        double minimum = 0, maximum = 0, value = 0;
    } layoutTimes_;
    float playSpeed_ = 1.0f;
    QStringList bookMarkTimeStrArray_;
};
