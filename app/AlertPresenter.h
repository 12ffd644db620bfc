#pragma once

#include <QString>
#include <QStringList>

// Shows a modal alert. Thread: GUI thread. The program shows a QMessageBox; tests script the
// answers.
class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;

    // Shows `message` as plain text with `buttons` in order and blocks (running a nested event
    // loop) until one is pressed; returns the pressed button's index (0 = the first).
    virtual int runModal(const QString& message, const QStringList& buttons) = 0;
};
