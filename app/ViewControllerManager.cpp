#include "app/ViewControllerManager.h"

#include <QDebug>
#include <QMessageBox>
#include <QPushButton>

#include "app/AlertPresenter.h"
#include "platform/LogCategories.h"

namespace {

class MessageBoxPresenter final : public AlertPresenter {
public:
    int runModal(const QString& message, const QStringList& buttons) override {
        QMessageBox box;
        box.setTextFormat(Qt::PlainText);
        box.setText(message);
        QList<QAbstractButton*> added;
        for (const QString& title : buttons)
            added.append(box.addButton(
                title, added.isEmpty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
        box.exec();
        const qsizetype index = added.indexOf(box.clickedButton());
        return index < 0 ? static_cast<int>(buttons.size()) - 1 : static_cast<int>(index);
    }
};

// Answers every alert at once with a fixed button (the test hook).
class AutoAnswerPresenter final : public AlertPresenter {
public:
    explicit AutoAnswerPresenter(int button) : button_(button) {}
    int runModal(const QString&, const QStringList& buttons) override {
        if (buttons.isEmpty()) return 0;
        const int index = std::min(button_, static_cast<int>(buttons.size()) - 1);
        qCInfo(zuvoApp).noquote() << "Alert answered:" << buttons.at(index);
        return index;
    }

private:
    int button_;
};

std::shared_ptr<AlertPresenter>& installed() {
    static std::shared_ptr<AlertPresenter> presenter;
    return presenter;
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
    installed() = std::move(presenter);
}

void ViewControllerManager::showOneButtonAlertWithMessage(const QString& message) {
    showAlertWithMessage(message, {QStringLiteral("확인")});
}

int ViewControllerManager::showAlertWithMessage(const QString& message,
                                                const QStringList& buttons) {
    qCInfo(zuvoApp).noquote() << "Alert:" << message;
    const std::shared_ptr<AlertPresenter> shown = presenter();  // kept alive across the nested loop
    return shown->runModal(message, buttons);
}
