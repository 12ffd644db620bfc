/*
 * Shows video through an MpvRenderWidget that fills the view where the platform supports it, and
 * otherwise paints plain black. Player, frame-count and grab queries go to that surface, with
 * fallbacks when there is none. Key presses drive the engine set by setEngine, which also links
 * the engine's item replacement to the surface.
 */
#include "player/VideoView.h"

#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "player/MpvRenderWidget.h"
#include "player/PlayerManager.h"

VideoView::VideoView(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(160, 90);
    // Without support, surface_ stays null: isRendering gives false, framesDrawn gives 0, and
    // grabFrame grabs the widget itself.
    if (MpvRenderWidget::isSupported()) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        surface_ = new MpvRenderWidget(this);
        layout->addWidget(surface_);
    }
}

void VideoView::setEngine(PlayerManager* engine) {
    // Drops the link to the previous engine first, so only the current engine can hide the
    // picture.
    disconnect(itemReplaced_);
    engine_ = engine;
    if (engine && surface_)
        itemReplaced_ = connect(engine, &PlayerManager::itemReplaced, surface_,
                                &MpvRenderWidget::hideItemPicture);
}

void VideoView::setPlayer(MediaPlayer* player) {
    if (surface_) surface_->setPlayer(player);
}

bool VideoView::isRendering() const {
    return surface_ && surface_->isRendering();
}

quint64 VideoView::framesDrawn() const {
    return surface_ ? surface_->framesDrawn() : 0;
}

QImage VideoView::grabFrame() {
    return surface_ ? surface_->grabFramebuffer() : grab().toImage();
}

void VideoView::paintEvent(QPaintEvent*) {
    if (surface_) return;
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
}

void VideoView::keyPressEvent(QKeyEvent* event) {
    QWidget::keyPressEvent(event);
    if (!engine_) return;
    switch (event->key()) {
        case Qt::Key_Space:
            engine_->playOrPause();
            break;
        case Qt::Key_Left:
            engine_->addCurrentTime(-10.0f);
            break;
        case Qt::Key_Right:
            engine_->addCurrentTime(10.0f);
            break;
        default:
            return;
    }
    event->accept();
}
