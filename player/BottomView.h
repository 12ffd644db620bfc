#pragma once

#include <QWidget>

class QGraphicsOpacityEffect;
class QTimer;

// The control bar. In a windowed window it always shows and ignores the pointer. When its window
// enters full screen it hides itself after the hide delay (1 s), then shows while the pointer is
// over it and hides when the pointer leaves. Leaving full screen shows it and cancels a pending
// hide, so a bar left before the delay ran out stays visible; entering again restarts the delay.
// "Hidden" means fully transparent: the bar keeps its place and still sees the pointer.
// Thread: GUI thread.
class BottomView : public QWidget {
    Q_OBJECT
public:
    explicit BottomView(QWidget* parent = nullptr);

    bool isFullScreenMode() const { return isFullScreenMode_; }
    // 1.0 shown, 0.0 hidden.
    qreal alphaValue() const { return alpha_; }
    // Whether the hide after entering full screen is still pending.
    bool isHidePending() const;
    // The delay between entering full screen and hiding (1000 ms unless changed).
    void setHideDelay(int milliseconds);

    void willEnterFullScreen();
    void willExitFullScreen();
    // Hides the bar (the end of the hide delay).
    void alphaZero();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setAlphaValue(qreal alpha);

    bool isFullScreenMode_ = false;
    qreal alpha_ = 1.0;
    QTimer* hideTimer_;
    QGraphicsOpacityEffect* opacity_;
};
