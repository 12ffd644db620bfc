/*
 * Computes the slider bar's track and orange fill from a value within a range, then draws both
 * with the given painter and restores its state afterwards.
 */
#include "player/ZuvoPlayerSilderCell.h"

#include <QColor>
#include <QPainter>

#include <algorithm>
#include <cmath>

ZuvoPlayerSilderCell::Bar ZuvoPlayerSilderCell::barGeometry(const QRectF& bar, double value,
                                                            double minimum, double maximum,
                                                            double controlWidth) {
    // The track keeps the groove's position and width at a fixed 5 px height, and any fill starts
    // at the same left edge.
    Bar result{QRectF(bar.x(), bar.y(), bar.width(), kBarHeight), std::nullopt};
    const double range = maximum - minimum;
    if (!std::isfinite(value) || !std::isfinite(minimum) || !std::isfinite(maximum) ||
        !std::isfinite(controlWidth) || !std::isfinite(range) || range <= 0.0)
        return result;
    // Example: value 30 in [0, 120] on a 208 px control gives 30 / 120 x (208 - 8) = 50 px.
    double width = (value - minimum) / range * (controlWidth - kKnobAllowance);
    width = std::min(width, result.track.width());
    // Written as a negated comparison, so a NaN width gives no fill, just as zero or a negative
    // width does.
    if (!(width > 0.0)) return result;
    result.fill = QRectF(bar.x(), bar.y(), width, kBarHeight);
    return result;
}

void ZuvoPlayerSilderCell::drawBarInside(QPainter& painter, const QRectF& bar, double value,
                                         double minimum, double maximum, double controlWidth) {
    const Bar geometry = barGeometry(bar, value, minimum, maximum, controlWidth);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(1.0f / 3, 1.0f / 3, 1.0f / 3));
    painter.drawRoundedRect(geometry.track, kRadius, kRadius);
    if (geometry.fill) {
        painter.setBrush(QColor::fromRgbF(1.0f, 0.5f, 0.0f));
        painter.drawRoundedRect(*geometry.fill, kRadius, kRadius);
    }
    painter.restore();
}
