#pragma once

#include <QWidget>

// The background of a bookmark item: a rounded (5 px), translucent dark gray panel. Thread: GUI
// thread.
class ZuvoPlayerBookMarkView : public QWidget {
    Q_OBJECT
public:
    explicit ZuvoPlayerBookMarkView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
