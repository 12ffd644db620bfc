#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class AlertPresenter;

// The program's modal alerts. Every alert's text is also logged at info level ("Alert: <text>")
// so a run can be followed from its log. Thread: GUI thread.
//
// Test hook: when the environment variable ZUVOPLAYER_ALERT_ANSWER holds a button number
// (1 = the first button) at the first use, alerts are not shown; each is logged and answered
// at once with that button (or the last button when there are fewer), and the answer is logged
// ("Alert answered: <button title>").
class ViewControllerManager {
public:
    // Shows `message` in a modal alert with the one button "확인" and waits until it is pressed.
    static void showOneButtonAlertWithMessage(const QString& message);

    // Shows `message` with `buttons` in order, waits, and returns the pressed button's index
    // (0 = the first).
    static int showAlertWithMessage(const QString& message, const QStringList& buttons);

    // The presenter in use: set by setPresenter(), else chosen at first use (the test hook above,
    // else a QMessageBox presenter). Never null.
    static std::shared_ptr<AlertPresenter> presenter();
    // Replaces the presenter (null: back to the first-use choice).
    static void setPresenter(std::shared_ptr<AlertPresenter> presenter);
};
