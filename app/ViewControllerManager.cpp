#include "app/ViewControllerManager.h"

#include <QApplication>
#include <QDebug>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

#include <algorithm>
#include <optional>

#include "app/AlertPresenter.h"
#include "platform/LogCategories.h"

namespace {

// Room a window manager's title bar takes beside the title: its buttons and margins.
constexpr int kTitleBarRoom = 160;
// No alert is narrower than this.
constexpr int kMinimumTextWidth = 280;

// The visible main window an alert belongs to, if any.
QWidget* ownerWindow() {
    if (QWidget* active = QApplication::activeWindow();
        active && !qobject_cast<QMessageBox*>(active))
        return active;
    const QWidgetList tops = QApplication::topLevelWidgets();
    for (QWidget* top : tops)
        if (top->isVisible() && !qobject_cast<QDialog*>(top)) return top;
    return nullptr;
}

// An alert over the program's window, held as a sheet of it: while the alert shows, the
// window's contents take no input (as a modal dialog would have it), yet the window can still be
// closed. Qt drops a window manager's close of a window that a modal dialog blocks, which would
// leave the window's close button dead while an alert is open; so the modality is this hold's.
// Closing the window closes the alert unanswered and the window closes (and the program quits)
// as it does otherwise; the window manager's request to close the alert itself (its close key)
// is taken as a request to close the window. Lives as long as the alert's box (its parent);
// lets go of the window when the box hides.
class SheetHold final : public QObject {
public:
    SheetHold(QMessageBox* box, QWidget* window) : QObject(box), box_(box), window_(window) {
        for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child->isWindow() || !child->isEnabled()) continue;
            child->setEnabled(false);
            held_.append(child);
        }
        window->installEventFilter(this);
        box->installEventFilter(this);
    }
    ~SheetHold() override { release(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close && watched == window_) {
            // The window goes on closing once its alert is gone.
            ViewControllerManager::closeAlert();
        } else if (event->type() == QEvent::Close && watched == box_ && event->spontaneous()) {
            event->ignore();
            if (window_)
                QMetaObject::invokeMethod(
                    window_, [window = window_] { window->close(); }, Qt::QueuedConnection);
            return true;
        } else if (event->type() == QEvent::Hide && watched == box_) {
            release();
        }
        return false;
    }

private:
    void release() {
        for (const QPointer<QWidget>& child : std::as_const(held_))
            if (child) child->setEnabled(true);
        held_.clear();
        if (window_) window_->removeEventFilter(this);
    }

    QPointer<QMessageBox> box_;
    QPointer<QWidget> window_;
    QList<QPointer<QWidget>> held_;
};

class MessageBoxPresenter final : public AlertPresenter {
public:
    void show(const QString& message, const QStringList& buttons, Answered answered) override {
        // ViewControllerManager closed the alert before (one open at a time).
        std::unique_ptr<QMessageBox> made = ViewControllerManager::makeMessageBox(message, buttons);
        QMessageBox* box = made.get();
        box->setAttribute(Qt::WA_DeleteOnClose);
        const int lastButton = std::max(0, static_cast<int>(buttons.size()) - 1);
        finished_ = QObject::connect(box, &QDialog::finished, box, [box, answered, lastButton] {
            // QMessageBox lists its buttons by role; makeMessageBox() names each by its place.
            // Dismissed without a button: the last one.
            int index = lastButton;
            if (QAbstractButton* clicked = box->clickedButton()) {
                bool ok = false;
                const int named = clicked->objectName().toInt(&ok);
                if (ok) index = named;
            }
            answered(index);
        });
        if (QWidget* owner = ownerWindow()) {
            // A sheet over the player window, without a close button of its own; the owner
            // deletes it at the latest.
            box->setParent(owner, (box->windowFlags() & ~Qt::WindowCloseButtonHint) |
                                      Qt::CustomizeWindowHint | Qt::WindowTitleHint);
            box->setWindowModality(Qt::NonModal);  // a message box is application-modal
            new SheetHold(box, owner);
            made.release();
            box->show();
        } else {
            made.release();  // deleted on close (WA_DeleteOnClose)
            box->setWindowModality(Qt::ApplicationModal);
            box->show();
        }
        box_ = box;
    }

    void close() override {
        if (!box_) return;
        QObject::disconnect(finished_);
        box_->close();
        box_ = nullptr;
    }

private:
    QPointer<QMessageBox> box_;
    QMetaObject::Connection finished_;
};

// Answers every alert at once with a fixed button (the test hook).
class AutoAnswerPresenter final : public AlertPresenter {
public:
    explicit AutoAnswerPresenter(int button) : button_(button) {}
    void show(const QString&, const QStringList& buttons, Answered answered) override {
        answered(std::clamp(button_, 0, std::max(0, static_cast<int>(buttons.size()) - 1)));
    }
    void close() override {}

private:
    int button_;
};

std::shared_ptr<AlertPresenter>& installed() {
    static std::shared_ptr<AlertPresenter> presenter;
    return presenter;
}

struct OpenAlert {
    quint64 id = 0;
    std::shared_ptr<AlertPresenter> presenter;
    std::function<void(int)> answered;
    QStringList buttons;
};

std::optional<OpenAlert>& openAlert() {
    static std::optional<OpenAlert> open;
    return open;
}

// The open alert `id` was answered: it is closed now, and its callback runs from the event
// loop, so that no caller of show() is re-entered.
void deliverAnswer(quint64 id, int button) {
    std::optional<OpenAlert>& open = openAlert();
    if (!open || open->id != id) return;  // closed or replaced before the answer came
    OpenAlert answered = std::move(*open);
    open.reset();
    qCDebug(zuvoApp).noquote() << "Alert answered:"
                               << answered.buttons.value(button, QString::number(button));
    if (!answered.answered) return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [callback = std::move(answered.answered), button] { callback(button); },
        Qt::QueuedConnection);
}

}  // namespace

std::shared_ptr<AlertPresenter> ViewControllerManager::presenter() {
    std::shared_ptr<AlertPresenter>& current = installed();
    if (!current) {
        bool ok = false;
        const int button = qEnvironmentVariableIntValue("ZUVOPLAYER_ALERT_ANSWER", &ok);
        if (ok && button >= 1)
            current = std::make_shared<AutoAnswerPresenter>(button - 1);
        else
            current = std::make_shared<MessageBoxPresenter>();
    }
    return current;
}

void ViewControllerManager::setPresenter(std::shared_ptr<AlertPresenter> presenter) {
    closeAlert();
    installed() = std::move(presenter);
}

void ViewControllerManager::showOneButtonAlertWithMessage(const QString& message) {
    showAlertWithMessage(message, {QStringLiteral("확인")}, nullptr);
}

bool ViewControllerManager::showAlertWithMessage(const QString& message, const QStringList& buttons,
                                                 std::function<void(int button)> answered,
                                                 WhenOpen whenOpen) {
    if (openAlert()) {
        if (whenOpen == WhenOpen::Keep) {
            qCDebug(zuvoApp).noquote() << "Alert not shown (another is open):" << message;
            return false;
        }
        closeAlert();
    }
    static quint64 lastId = 0;
    const quint64 id = ++lastId;
    qCDebug(zuvoApp).noquote() << "Alert:" << message;
    const std::shared_ptr<AlertPresenter> shownBy = presenter();
    openAlert() = OpenAlert{id, shownBy, std::move(answered), buttons};
    shownBy->show(message, buttons, [id](int button) { deliverAnswer(id, button); });
    return true;
}

void ViewControllerManager::closeAlert() {
    std::optional<OpenAlert>& open = openAlert();
    if (!open) return;
    const std::shared_ptr<AlertPresenter> shownBy = std::move(open->presenter);
    open.reset();
    qCDebug(zuvoApp).noquote() << "Alert closed unanswered";
    shownBy->close();
}

bool ViewControllerManager::isAlertOpen() {
    return openAlert().has_value();
}

std::unique_ptr<QMessageBox> ViewControllerManager::makeMessageBox(const QString& message,
                                                                   const QStringList& buttons) {
    auto box = std::make_unique<QMessageBox>();
    const QString title = QGuiApplication::applicationDisplayName();
    box->setWindowTitle(title);
    box->setTextFormat(Qt::PlainText);
    box->setText(message);
    box->setIcon(QMessageBox::NoIcon);
    for (qsizetype i = 0; i < buttons.size(); ++i) {
        QPushButton* button = box->addButton(
            buttons.at(i), i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        button->setObjectName(QString::number(i));
        if (i == 0) box->setDefaultButton(button);
        if (i == buttons.size() - 1) box->setEscapeButton(button);
    }
    // QMessageBox sizes itself from its text alone, so a short text leaves the window manager
    // too little room for the title; and it ignores a minimum width set on itself, so the
    // width is asked of its label.
    const QFontMetrics metrics = box->fontMetrics();
    int textWidth = kMinimumTextWidth;
    for (const QString& line : message.split(QLatin1Char('\n')))
        textWidth = std::max(textWidth, metrics.horizontalAdvance(line));
    textWidth = std::max(textWidth, metrics.horizontalAdvance(title) + kTitleBarRoom);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        textWidth = std::min(textWidth, screen->availableGeometry().width() * 3 / 4);
    box->setStyleSheet(
        QStringLiteral("QLabel#qt_msgbox_label { min-width: %1px; }").arg(textWidth));
    return box;
}
