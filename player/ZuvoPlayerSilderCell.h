#pragma once

#include <QRectF>

#include <optional>

class QPainter;

// The bar of the window's sliders: a thin (5 px) rounded dark gray track with the part up to
// the value filled in orange. Thread: any (pure geometry), GUI thread for drawing.
class ZuvoPlayerSilderCell {
public:
    struct Bar {
        QRectF track;
        std::optional<QRectF> fill;  // none: nothing orange is drawn
    };

    static constexpr double kBarHeight = 5.0;
    static constexpr double kRadius = 2.5;
    // The fill runs over the control's width less this (the knob's travel).
    static constexpr double kKnobAllowance = 8.0;

    // The track and fill for `bar` (the slider's groove) with value `value` in [`minimum`,
    // `maximum`] on a control `controlWidth` wide. The fill is (value - minimum) / (maximum -
    // minimum) x (controlWidth - 8) wide, cut to the track. There is no fill when the range is
    // empty, any input is not finite, or the width comes out at 0 or less.
    static Bar barGeometry(const QRectF& bar, double value, double minimum, double maximum,
                           double controlWidth);

    // Draws barGeometry() with `painter`.
    static void drawBarInside(QPainter& painter, const QRectF& bar, double value, double minimum,
                              double maximum, double controlWidth);
};
