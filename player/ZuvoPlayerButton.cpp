/*
 * Swaps the button's icon between its current and hover images as the pointer enters and leaves
 * and as it is disabled. It also reloads the current image around full-screen changes. Every path
 * goes through showImgName, which records the name it shows.
 */
#include "player/ZuvoPlayerButton.h"

#include <QEnterEvent>

#include "player/FullScreenWatcher.h"

ZuvoPlayerButton::ZuvoPlayerButton(QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    auto* watcher = new FullScreenWatcher(this);
    connect(watcher, &FullScreenWatcher::willEnterFullScreen, this,
            [this] { showImgName(currentImgName_); });
    connect(watcher, &FullScreenWatcher::willExitFullScreen, this,
            [this] { showImgName(currentImgName_); });
}

QPixmap ZuvoPlayerButton::imageNamed(const QString& name) {
    return QPixmap(QStringLiteral(":/images/") + name);
}

void ZuvoPlayerButton::setCurrentImgName(const QString& name) {
    currentImgName_ = name;
    showImgName(name);
}

void ZuvoPlayerButton::showImgName(const QString& name) {
    // An empty name leaves both the icon and shownImgName as they were.
    if (name.isEmpty()) return;
    const QPixmap image = imageNamed(name);
    setIcon(QIcon(image));
    // The icon size follows the image's device-independent size. A missing resource still replaces
    // the icon but keeps the old size.
    if (!image.isNull()) setIconSize(image.deviceIndependentSize().toSize());
    shownImgName_ = name;
}

void ZuvoPlayerButton::enterEvent(QEnterEvent* event) {
    QPushButton::enterEvent(event);
    // A disabled button offers nothing to press.
    if (isEnabled()) showImgName(onImgName_);
}

void ZuvoPlayerButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    // Disabling while the pointer is over the button drops the hover image at once.
    if (event->type() == QEvent::EnabledChange && !isEnabled()) showImgName(currentImgName_);
}

void ZuvoPlayerButton::leaveEvent(QEvent* event) {
    QPushButton::leaveEvent(event);
    showImgName(currentImgName_);
}
