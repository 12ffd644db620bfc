#pragma once

#include <QPushButton>
#include <QString>

// The time button of a bookmark item: a flat button whose title is drawn centred in white, as
// plain text. Thread: GUI thread.
class ZuvoPlayerBookMarkButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(QString title READ title WRITE setTitle)

public:
    explicit ZuvoPlayerBookMarkButton(QWidget* parent = nullptr);

    QString title() const { return text(); }
    void setTitle(const QString& title) { setText(title); }

protected:
    void paintEvent(QPaintEvent* event) override;
};
