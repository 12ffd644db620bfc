#pragma once

#include <QSlider>

// A horizontal slider over real numbers, drawn with ZuvoPlayerSilderCell's bar and the style's
// knob. The window sets it from the player's state with setMinValue/setMaxValue/setDoubleValue,
// which never report; only the user's input (dragging, clicking, keys) is reported, by
// userValueChanged. While the user holds the knob, values set from outside are stored but do not
// move the knob. Non-finite values are stored as they are and leave the knob where it is; an
// empty range (maximum not above minimum) puts the knob at the start. A disabled slider takes no
// input.
// A left click on the track puts the knob at the clicked point (reported like a drag) and holds
// it there, so that moving on from the click drags it; a press on the knob drags it as usual.
// Thread: GUI thread.
class ZuvoPlayerSlider : public QSlider {
    Q_OBJECT
    Q_PROPERTY(double minValue READ minValue WRITE setMinValue)
    Q_PROPERTY(double maxValue READ maxValue WRITE setMaxValue)
    Q_PROPERTY(double doubleValue READ doubleValue WRITE setDoubleValue)

public:
    explicit ZuvoPlayerSlider(QWidget* parent = nullptr);

    double minValue() const { return minimum_; }
    void setMinValue(double minimum);
    double maxValue() const { return maximum_; }
    void setMaxValue(double maximum);
    double doubleValue() const { return value_; }
    void setDoubleValue(double value);

signals:
    // The user moved the slider to `value`.
    void userValueChanged(double value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void syncKnob();
    void onAction(int action);

    double minimum_ = 0.0;
    double maximum_ = 1.0;
    double value_ = 0.0;
};
