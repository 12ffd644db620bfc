/*
 * Shows and hides the control bar in full screen through an opacity effect. A FullScreenWatcher's
 * transitions start or cancel a single-shot hide timer, and its timeout makes the bar transparent.
 * Pointer enter and leave show and hide the bar only in full-screen mode. Every change of alpha
 * goes through setAlphaValue().
 */
#include "player/BottomView.h"

#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QTimer>

#include "player/FullScreenWatcher.h"

BottomView::BottomView(QWidget* parent)
    : QWidget(parent), hideTimer_(new QTimer(this)), opacity_(new QGraphicsOpacityEffect(this)) {
    hideTimer_->setSingleShot(true);
    hideTimer_->setInterval(1000);
    connect(hideTimer_, &QTimer::timeout, this, &BottomView::alphaZero);
    opacity_->setOpacity(1.0);
    opacity_->setEnabled(false);  // an enabled effect renders through an offscreen pixmap
    setGraphicsEffect(opacity_);
    auto* watcher = new FullScreenWatcher(this);
    connect(watcher, &FullScreenWatcher::willEnterFullScreen, this,
            &BottomView::willEnterFullScreen);
    connect(watcher, &FullScreenWatcher::willExitFullScreen, this, &BottomView::willExitFullScreen);
}

bool BottomView::isHidePending() const {
    return hideTimer_->isActive();
}

void BottomView::setHideDelay(int milliseconds) {
    hideTimer_->setInterval(milliseconds);
}

void BottomView::willEnterFullScreen() {
    isFullScreenMode_ = true;
    hideTimer_->start();
}

void BottomView::willExitFullScreen() {
    // Stopped first so that a pending timeout cannot hide the bar after it has been shown.
    hideTimer_->stop();
    setAlphaValue(1.0);
    isFullScreenMode_ = false;
}

void BottomView::alphaZero() {
    setAlphaValue(0.0);
}

void BottomView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (isFullScreenMode_) setAlphaValue(1.0);
}

void BottomView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (isFullScreenMode_) setAlphaValue(0.0);
}

void BottomView::setAlphaValue(qreal alpha) {
    alpha_ = alpha;
    opacity_->setOpacity(alpha);
    // Off again at 1.0, so that a shown bar paints directly, as it does after construction.
    opacity_->setEnabled(alpha < 1.0);
    update();
}

void BottomView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
}
