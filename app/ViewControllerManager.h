#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class AlertPresenter;
class QMessageBox;

// The program's alerts. They never block and never nest: an alert is shown and the call
// returns; its answer comes later through a callback on the GUI thread. At most one alert is
// open at a time. Every alert's text is traced as a debug message ("Alert: <text>") so a run can
// be followed from its log; the pressed button as "Alert answered: <button title>".
//
// An alert over the program's window is a sheet of it: while it is open the window's controls
// take no input, but the window can be closed: that closes the alert unanswered (as closeAlert()
// does) and the window closes, and the program quits, as it does otherwise. The window
// manager's request to close the alert itself counts as one to close its window. Escape answers
// with the last button.
// Thread: GUI thread.
//
// Test hook: when the environment variable ZUVOPLAYER_ALERT_ANSWER holds a button number
// (1 = the first) at the first use, alerts are not shown; each is logged and answered at once
// with that button (or the last button when there are fewer).
class ViewControllerManager {
public:
    // What showAlertWithMessage does when an alert is already open.
    enum class WhenOpen {
        Keep,     // the open alert stays; the new one is logged ("Alert not shown: ...") only
        Replace,  // the open alert is closed without acting on its answer; the new one shows
    };

    // Shows `message` with the one button "확인"; nothing is done with the answer. While
    // another alert is open it is logged, not shown.
    static void showOneButtonAlertWithMessage(const QString& message);

    // Shows `message` with `buttons` in order and returns at once. When a button is pressed,
    // `answered` is called with its index (0 = the first) from the GUI thread's event loop,
    // never from within this call; it is never called for an alert closed by closeAlert() or
    // replaced by a later one. Returns whether the alert was shown.
    static bool showAlertWithMessage(const QString& message, const QStringList& buttons,
                                     std::function<void(int button)> answered,
                                     WhenOpen whenOpen = WhenOpen::Keep);

    // Closes the open alert, if any, without acting on its answer (logged).
    static void closeAlert();
    // Whether an alert is open (shown and not yet answered or closed).
    static bool isAlertOpen();

    // The presenter in use: set by setPresenter(), else chosen at first use (the test hook above,
    // else a QMessageBox presenter). Never null.
    static std::shared_ptr<AlertPresenter> presenter();
    // Replaces the presenter (null: back to the first-use choice). An open alert is closed.
    static void setPresenter(std::shared_ptr<AlertPresenter> presenter);

    // The program's message box for `message` and `buttons` (the first one the default,
    // the last one the escape button), titled with the application's name, plain text, and at
    // least as wide as its title and its text's longest line need. Not shown; owned by the
    // caller.
    static std::unique_ptr<QMessageBox> makeMessageBox(const QString& message,
                                                       const QStringList& buttons);
};
