#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// Shows alerts without blocking. Thread: GUI thread. The program shows a QMessageBox; tests
// script the answers. ViewControllerManager keeps to one open alert at a time.
class AlertPresenter {
public:
    // Called with the pressed button's index (0 = the first).
    using Answered = std::function<void(int button)>;

    virtual ~AlertPresenter() = default;

    // Shows `message` as plain text with `buttons` in order and returns at once: no event loop
    // runs inside. When a button is pressed (or the alert is dismissed, which counts as its last
    // button) `answered` is called once, on the GUI thread; a presenter may call it from within
    // show() (an alert answered at once). An alert shown over a window belongs to it: closing the
    // window closes the alert without an answer (ViewControllerManager::closeAlert()).
    virtual void show(const QString& message, const QStringList& buttons, Answered answered) = 0;

    // Closes the alert shown last when it is still open, without calling its `answered`.
    virtual void close() = 0;
};
