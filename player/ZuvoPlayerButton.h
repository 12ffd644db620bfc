#pragma once

#include <QPixmap>
#include <QPushButton>
#include <QString>

class QEnterEvent;

// An image button of the control bar. It shows the image named by `currentImgName`, and the
// one named by `onImgName` while the pointer is over it; an unset name leaves the image as it
// is; a disabled button shows its current image, hovered or not. When its window enters or
// leaves full screen it shows its current image again. Images are
// the application's resources ":/images/<name>". The button never takes keyboard focus (the
// video view keeps it). Thread: GUI thread.
class ZuvoPlayerButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(QString currentImgName READ currentImgName WRITE setCurrentImgName)
    Q_PROPERTY(QString defaultImgName READ defaultImgName WRITE setDefaultImgName)
    Q_PROPERTY(QString onImgName READ onImgName WRITE setOnImgName)

public:
    explicit ZuvoPlayerButton(QWidget* parent = nullptr);

    QString currentImgName() const { return currentImgName_; }
    // Stores the name and shows its image at once (also while the pointer is over the button).
    void setCurrentImgName(const QString& name);
    // The button's plain image name, kept for the window controller; not shown by itself.
    QString defaultImgName() const { return defaultImgName_; }
    void setDefaultImgName(const QString& name) { defaultImgName_ = name; }
    QString onImgName() const { return onImgName_; }
    void setOnImgName(const QString& name) { onImgName_ = name; }

    // The name of the image on show ("" while none has been shown).
    QString shownImgName() const { return shownImgName_; }

    // The resource image of `name` (a null pixmap for an unknown name).
    static QPixmap imageNamed(const QString& name);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void showImgName(const QString& name);

    QString currentImgName_;
    QString defaultImgName_;
    QString onImgName_;
    QString shownImgName_;
};
