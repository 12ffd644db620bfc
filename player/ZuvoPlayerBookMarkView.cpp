/*
 * Paints a translucent dark gray rounded panel over the whole widget, with no outline since the
 * pen is off.
 */
#include "player/ZuvoPlayerBookMarkView.h"

#include <QPainter>

ZuvoPlayerBookMarkView::ZuvoPlayerBookMarkView(QWidget* parent) : QWidget(parent) {}

void ZuvoPlayerBookMarkView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor darkGray = QColor::fromRgbF(1.0f / 3, 1.0f / 3, 1.0f / 3, 0.3f);
    painter.setBrush(darkGray);
    painter.drawRoundedRect(QRectF(rect()), 5.0, 5.0);
}
