/*
 * Filters events of both the widget and its top-level window. The widget's Show and ParentChange
 * events move the filter to its current window. The window's state changes compare the old
 * full-screen flag with the new one to emit the enter or leave signal.
 */
#include "player/FullScreenWatcher.h"

#include <QEvent>
#include <QWindowStateChangeEvent>

FullScreenWatcher::FullScreenWatcher(QWidget* widget) : QObject(widget), widget_(widget) {
    widget_->installEventFilter(this);
    follow();
}

void FullScreenWatcher::follow() {
    QWidget* window = widget_->window();
    if (window == window_) return;
    if (window_) window_->removeEventFilter(this);
    window_ = window;
    // A widget that is its own window already has the filter from the constructor.
    if (window_ && window_ != widget_) window_->installEventFilter(this);
}

bool FullScreenWatcher::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget_ &&
        (event->type() == QEvent::Show || event->type() == QEvent::ParentChange))
        follow();
    if (watched == window_ && event->type() == QEvent::WindowStateChange) {
        const auto* change = static_cast<QWindowStateChangeEvent*>(event);
        const bool was = change->oldState().testFlag(Qt::WindowFullScreen);
        const bool is = window_->windowState().testFlag(Qt::WindowFullScreen);
        if (!was && is) emit willEnterFullScreen();
        if (was && !is) emit willExitFullScreen();
    }
    return QObject::eventFilter(watched, event);
}
