#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

// Tells a widget when its window enters or leaves full screen. The watcher follows the window
// the widget has when it is first shown (and again whenever it is shown in another window); it
// reports transitions only, not the state a window already had. Thread: GUI thread.
class FullScreenWatcher : public QObject {
    Q_OBJECT
public:
    // Watches the window of `widget`, which also owns the watcher.
    explicit FullScreenWatcher(QWidget* widget);

signals:
    // The window has entered full screen.
    void willEnterFullScreen();
    // The window has left full screen.
    void willExitFullScreen();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();

    QWidget* widget_;
    QPointer<QWidget> window_;
};
