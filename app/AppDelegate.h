#pragma once

#include <QObject>
#include <QString>

// The application delegate, created with the player window. Every launch URL that reaches the
// program (its command line, or one handed over by a later start) arrives at
// handleURLEvent() and goes to the app controller, which runs the launch. The program ends
// when its last window closes. Thread: GUI thread.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(QObject* parent = nullptr);

    // Hands `url` to ZuvoPlayerAppController::startWithEventURL (creating the controller on
    // first use).
    void handleURLEvent(const QString& url);

    // The sample launch URL: lecture "4502" of course "266" of the bundled demo site "DEMO1".
    static QString sampleLaunchURL();
    // Runs the launch of sampleLaunchURL().
    void sampeURLRun();

    // Whether closing the last window ends the program: always.
    static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }
};
