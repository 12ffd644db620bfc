#include "player/ZuvoPlayerSlider.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionSlider>

#include <algorithm>
#include <cmath>

#include "player/ZuvoPlayerSilderCell.h"

namespace {
// Knob positions per unit of the slider's range.
constexpr int kSteps = 1000;
}  // namespace

ZuvoPlayerSlider::ZuvoPlayerSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setFocusPolicy(Qt::NoFocus);
    setRange(0, kSteps);
    setPageStep(kSteps / 10);
    connect(this, &QAbstractSlider::actionTriggered, this, &ZuvoPlayerSlider::onAction);
}

void ZuvoPlayerSlider::setMinValue(double minimum) {
    minimum_ = minimum;
    syncKnob();
}

void ZuvoPlayerSlider::setMaxValue(double maximum) {
    maximum_ = maximum;
    syncKnob();
}

void ZuvoPlayerSlider::setDoubleValue(double value) {
    value_ = value;
    syncKnob();
    update();
}

void ZuvoPlayerSlider::syncKnob() {
    if (isSliderDown()) return;
    const double range = maximum_ - minimum_;
    if (!std::isfinite(value_) || !std::isfinite(range) || !std::isfinite(minimum_)) return;
    // An empty range (nothing loaded, or a duration not yet known) puts the knob at its start.
    const double position =
        range > 0 ? std::clamp((value_ - minimum_) / range, 0.0, 1.0) * kSteps : 0.0;
    const QSignalBlocker block(this);
    setValue(static_cast<int>(std::lround(position)));
}

void ZuvoPlayerSlider::onAction(int) {
    // On an action the knob has moved already, the value not yet.
    const double range = maximum_ - minimum_;
    if (!std::isfinite(range) || !std::isfinite(minimum_) || range <= 0) return;
    value_ = minimum_ + range * sliderPosition() / kSteps;
    update();
    emit userValueChanged(value_);
}

void ZuvoPlayerSlider::mousePressEvent(QMouseEvent* event) {
    // The style's slider steps a page towards a click on the track; this one goes to the
    // clicked point, and the press that follows takes the knob now under the pointer.
    if (event->button() == Qt::LeftButton && isEnabled()) {
        QStyleOptionSlider option;
        initStyleOption(&option);
        const QRect handle =
            style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
        const QPoint point = event->position().toPoint();
        if (!handle.contains(point)) {
            const QRect groove =
                style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
            const int span = groove.width() - handle.width();
            const int offset = point.x() - groove.x() - handle.width() / 2;
            setSliderPosition(QStyle::sliderValueFromPosition(
                minimum(), maximum(), offset, std::max(span, 1), option.upsideDown));
        }
    }
    QSlider::mousePressEvent(event);
}

void ZuvoPlayerSlider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect groove =
        style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
    const QRectF bar(groove.x(), groove.center().y() - ZuvoPlayerSilderCell::kBarHeight / 2,
                     groove.width(), ZuvoPlayerSilderCell::kBarHeight);
    ZuvoPlayerSilderCell::drawBarInside(painter, bar, value_, minimum_, maximum_, width());
    option.subControls = QStyle::SC_SliderHandle;
    style()->drawComplexControl(QStyle::CC_Slider, &option, &painter, this);
}
