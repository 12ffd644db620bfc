#include "player/ZuvoPlayerBookMarkButton.h"

#include <QPainter>

ZuvoPlayerBookMarkButton::ZuvoPlayerBookMarkButton(QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
}

void ZuvoPlayerBookMarkButton::paintEvent(QPaintEvent*) {
    // Drawn by hand: the style would tint the text with the palette and may read '&' as a
    // mnemonic; the title is shown exactly as it is.
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(Qt::white);
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}
