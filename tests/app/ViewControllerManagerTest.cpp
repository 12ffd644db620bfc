// Alerts that never block and never nest, on a real X server (Xvfb) for the message boxes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "app/LoginManager.h"
#include "app/PlayerLogManager.h"
#include "app/SiteListManager.h"
#include "app/SiteManager.h"
#include "app/ViewControllerManager.h"
#include "app/ZuvoPlayerAppController.h"
#include "platform/DispatchQueue.h"
#include "tests/app/LibraryFixture.h"
#include "tests/support/DemoSite.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int kWaitMs = 20000;

// The message boxes the program has open.
std::vector<QMessageBox*> openBoxes() {
    std::vector<QMessageBox*> boxes;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible())
            boxes.push_back(box);
    return boxes;
}

QPushButton* buttonTitled(QMessageBox* box, const QString& title) {
    for (QAbstractButton* button : box->buttons())
        if (button->text() == title) return qobject_cast<QPushButton*>(button);
    return nullptr;
}

class AlertTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        presenter_->holdOpen = true;
    }
    void TearDown() override {
        ViewControllerManager::closeAlert();
        LibraryTest::TearDown();
    }
    // Records each answer given to the alerts shown through answerTo().
    std::function<void(int)> answerTo(const QString& alert) {
        return [this, alert](int button) { answers_.push_back({alert, button}); };
    }
    std::vector<std::pair<QString, int>> answers_;
};

// One alert at a time: a second one is logged, not stacked; a replacing one closes the open one
// without its answer; an answer comes from the event loop, never from within the call.
TEST_F(AlertTest, OneAtATimeAndAnswersFromTheEventLoop) {
    LogCapture log;
    EXPECT_TRUE(
        ViewControllerManager::showAlertWithMessage("first", {"확인", "취소"}, answerTo("first")));
    EXPECT_TRUE(ViewControllerManager::isAlertOpen());
    EXPECT_FALSE(
        ViewControllerManager::showAlertWithMessage("second", {"확인"}, answerTo("second")));
    ViewControllerManager::showOneButtonAlertWithMessage("third");
    ASSERT_EQ(presenter_->shown.size(), 1u);
    EXPECT_TRUE(log.joined().contains("Alert not shown (another is open): second"));
    EXPECT_TRUE(log.joined().contains("Alert not shown (another is open): third"));

    // Replaced: the first closes unanswered, and a press on it afterwards does nothing.
    EXPECT_TRUE(ViewControllerManager::showAlertWithMessage(
        "fourth", {"확인", "취소"}, answerTo("fourth"), ViewControllerManager::WhenOpen::Replace));
    ASSERT_EQ(presenter_->shown.size(), 2u);
    EXPECT_TRUE(presenter_->shown[0].closedUnanswered);

    presenter_->press(1);
    EXPECT_FALSE(ViewControllerManager::isAlertOpen());
    EXPECT_TRUE(answers_.empty()) << "answered inside the press";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answers_.empty(); }, kWaitMs));
    EXPECT_EQ(answers_, (std::vector<std::pair<QString, int>>{{"fourth", 1}}));

    // An alert answered at once by its presenter is closed by the time the call returns, and
    // its answer still waits for the event loop.
    presenter_->holdOpen = false;
    presenter_->answer = 0;
    EXPECT_TRUE(ViewControllerManager::showAlertWithMessage("fifth", {"확인"}, answerTo("fifth")));
    EXPECT_EQ(answers_.size(), 1u);
    EXPECT_FALSE(ViewControllerManager::isAlertOpen());
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers_.size() == 2; }, kWaitMs));
    EXPECT_EQ(answers_.back(), (std::pair<QString, int>{"fifth", 0}));

    // Closed by the program: never answered.
    presenter_->holdOpen = true;
    EXPECT_TRUE(ViewControllerManager::showAlertWithMessage("sixth", {"확인"}, answerTo("sixth")));
    ViewControllerManager::closeAlert();
    EXPECT_TRUE(presenter_->shown.back().closedUnanswered);
    EXPECT_TRUE(ViewControllerManager::showAlertWithMessage("seventh", {"확인"}, answerTo("x")));
    presenter_->press(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers_.size() == 3; }, kWaitMs));
    EXPECT_EQ(answers_.back().first, QString("x"));
}

// The program's message box: shown without a nested loop, answered by a click, closed by the
// program without an answer.
TEST_F(AlertTest, MessageBoxShowsWithoutBlocking) {
    ViewControllerManager::setPresenter(nullptr);  // the QMessageBox presenter
    ASSERT_TRUE(ViewControllerManager::showAlertWithMessage("이어보시겠습니까", {"확인", "취소"},
                                                            answerTo("offer")));
    // The call has returned with the box on screen.
    ASSERT_TRUE(QTest::qWaitFor([] { return openBoxes().size() == 1; }, kWaitMs));
    QPointer<QMessageBox> box = openBoxes().front();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box.data(), kWaitMs));
    EXPECT_EQ(box->text(), QString("이어보시겠습니까"));
    QPushButton* cancel = buttonTitled(box, "취소");
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(box->defaultButton(), buttonTitled(box, "확인"));
    QTest::mouseClick(cancel, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answers_.empty(); }, kWaitMs));
    EXPECT_EQ(answers_, (std::vector<std::pair<QString, int>>{{"offer", 1}}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return box.isNull(); }, kWaitMs));

    // Escape dismisses with the last button.
    ASSERT_TRUE(
        ViewControllerManager::showAlertWithMessage("x", {"확인", "취소"}, answerTo("esc")));
    ASSERT_TRUE(QTest::qWaitFor([] { return openBoxes().size() == 1; }, kWaitMs));
    box = openBoxes().front();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box.data(), kWaitMs));
    QTest::keyClick(box.data(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers_.size() == 2; }, kWaitMs));
    EXPECT_EQ(answers_.back(), (std::pair<QString, int>{"esc", 1}));

    // Closed by the program: gone, and no answer.
    ASSERT_TRUE(ViewControllerManager::showAlertWithMessage("y", {"확인"}, answerTo("closed")));
    ASSERT_TRUE(QTest::qWaitFor([] { return openBoxes().size() == 1; }, kWaitMs));
    box = openBoxes().front();
    ViewControllerManager::closeAlert();
    ASSERT_TRUE(QTest::qWaitFor([&] { return box.isNull(); }, kWaitMs));
    ASSERT_TRUE(ViewControllerManager::showAlertWithMessage("z", {"확인"}, answerTo("last")));
    ASSERT_TRUE(QTest::qWaitFor([] { return openBoxes().size() == 1; }, kWaitMs));
    QTest::mouseClick(buttonTitled(openBoxes().front(), "확인"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers_.size() == 3; }, kWaitMs));
    EXPECT_EQ(answers_.back(), (std::pair<QString, int>{"last", 0}));
}

// Asks `widget`'s window to close as a window manager does for its close button or close key:
// the X server delivers WM_DELETE_WINDOW to the program, through the platform's own road.
void askToCloseAsTheWindowManager(QWidget* widget) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_NE(x11, nullptr);
    xcb_connection_t* connection = x11->connection();
    const auto atom = [connection](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(widget->winId());
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
}

// An alert over the program's window holds the window's input as a modal sheet would, but the
// window can be closed: its close (by the window manager, as its close button or Alt+F4 ask)
// closes the alert unanswered and the window closes, the last one open, so the program quits.
// The window manager's request to close the alert itself closes the window the same way.
TEST_F(AlertTest, ClosingTheWindowClosesItsAlertUnansweredAndQuits) {
    ViewControllerManager::setPresenter(nullptr);  // the QMessageBox presenter
    for (const bool closeTheAlert : {false, true}) {
        SCOPED_TRACE(closeTheAlert ? "the alert asked to close" : "the window asked to close");
        LogCapture log;
        QWidget window;
        window.setWindowTitle(QStringLiteral("ZuvoPlayer"));
        auto* play = new QPushButton(QStringLiteral("play"), &window);
        int played = 0;
        QObject::connect(play, &QPushButton::clicked, [&] { ++played; });
        window.resize(640, 360);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kWaitMs));
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window, kWaitMs));

        ASSERT_TRUE(ViewControllerManager::showAlertWithMessage(
            *ZuvoPlayerAppController::resumeMessage(2), {"확인", "취소"}, answerTo("offer")));
        ASSERT_TRUE(QTest::qWaitFor([] { return openBoxes().size() == 1; }, kWaitMs));
        QPointer<QMessageBox> box = openBoxes().front();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box.data(), kWaitMs));
        EXPECT_EQ(box->parentWidget(), &window);
        // The window takes no input while its alert is open.
        QTest::mouseClick(play, Qt::LeftButton);
        EXPECT_EQ(played, 0);

        askToCloseAsTheWindowManager(closeTheAlert ? static_cast<QWidget*>(box.data()) : &window);
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.isHidden(); }, kWaitMs));
        EXPECT_TRUE(box.isNull() || box->isHidden());
        EXPECT_FALSE(ViewControllerManager::isAlertOpen());
        // No window is left open: the program quits as after its last window closed.
        const QWidgetList tops = QApplication::topLevelWidgets();
        EXPECT_TRUE(
            std::none_of(tops.begin(), tops.end(), [](QWidget* w) { return w->isVisible(); }));
        EXPECT_TRUE(log.joined().contains("Alert closed unanswered"));
        EXPECT_FALSE(log.joined().contains("Alert answered"));
        // An answer would have been queued before this marker.
        bool marker = false;
        QMetaObject::invokeMethod(
            qApp, [&] { marker = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(QTest::qWaitFor([&] { return marker; }, kWaitMs));
        EXPECT_TRUE(answers_.empty());
    }

    // The alert's buttons and Escape still answer it, and the window's input comes back.
    QWidget window;
    auto* play = new QPushButton(QStringLiteral("play"), &window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kWaitMs));
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, kWaitMs));
    ASSERT_TRUE(
        ViewControllerManager::showAlertWithMessage("x", {"확인", "취소"}, answerTo("answered")));
    ASSERT_TRUE(QTest::qWaitFor([] { return openBoxes().size() == 1; }, kWaitMs));
    EXPECT_FALSE(play->isEnabled());
    QTest::mouseClick(buttonTitled(openBoxes().front(), "확인"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers_.size() == 1; }, kWaitMs));
    EXPECT_EQ(answers_.back(), (std::pair<QString, int>{"answered", 0}));
    EXPECT_TRUE(play->isEnabled());
    EXPECT_TRUE(window.isVisible());
}

// Main-queue blocks (as request answers are) queued before and while an alert is open run
// while it stays open.
TEST_F(AlertTest, MainQueueRunsWhileAnAlertIsOpen) {
    ViewControllerManager::setPresenter(nullptr);  // the QMessageBox presenter
    auto main = DispatchQueue::mainQueue();
    std::vector<QString> ran;
    main->async([] { ViewControllerManager::showOneButtonAlertWithMessage(QStringLiteral("x")); });
    main->async([&] { ran.push_back(QStringLiteral("queued before")); });
    ASSERT_TRUE(QTest::qWaitFor([] { return openBoxes().size() == 1; }, kWaitMs));
    main->async([&] { ran.push_back(QStringLiteral("queued while open")); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == 2; }, kWaitMs));
    EXPECT_EQ(ran, (std::vector<QString>{QStringLiteral("queued before"),
                                         QStringLiteral("queued while open")}));
    EXPECT_EQ(openBoxes().size(), 1u);
    EXPECT_TRUE(ViewControllerManager::isAlertOpen());
}

// Every alert text and button of the program is drawn from the alert's font (with the packages
// the install step puts in, a Hangul font among them), and the box is wide enough for its
// title beside the title bar's buttons and for its text on one line.
TEST_F(AlertTest, AlertTextsAreInTheFontAndFit) {
    const QString resume = *ZuvoPlayerAppController::resumeMessage(3725);
    const QString texts[] = {SiteManager::RefusedLaunchMessage,
                             resume,
                             SiteListManager::SetupFailedMessage,
                             SiteListManager::SiteOptionFailedMessage,
                             LoginManager::NoLoginUrlMessage,
                             LoginManager::ConnectionFailedMessage,
                             PlayerLogManager::PrepareDownloadFailedMessage};
    const QStringList buttons = {"확인", "취소"};
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        std::unique_ptr<QMessageBox> box = ViewControllerManager::makeMessageBox(text, buttons);
        box->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get(), kWaitMs));
        auto* label = box->findChild<QLabel*>("qt_msgbox_label");
        ASSERT_NE(label, nullptr);
        const QFontMetrics metrics(label->font());
        for (const char32_t c : text.toUcs4())
            EXPECT_TRUE(metrics.inFontUcs4(c)) << "U+" << std::hex << uint(c);
        for (const QString& title : buttons) {
            QPushButton* button = buttonTitled(box.get(), title);
            ASSERT_NE(button, nullptr);
            const QFontMetrics buttonMetrics(button->font());
            for (const char32_t c : title.toUcs4())
                EXPECT_TRUE(buttonMetrics.inFontUcs4(c)) << "U+" << std::hex << uint(c);
        }
        EXPECT_GE(label->width(), metrics.horizontalAdvance(text));
        EXPECT_GE(box->width(), metrics.horizontalAdvance(box->windowTitle()) + 100);
        EXPECT_FALSE(box->windowTitle().isEmpty());
    }
}

// A valid launch URL that arrives while an alert of an earlier launch is open closes that alert
// without acting on it, and its own road runs to the lecture list.
TEST_F(AlertTest, ValidLaunchClosesTheOpenAlertAndRuns) {
    QJsonObject config = support::DemoSite::defaultConfig("DEMO1", "AES");
    config["faults"] =
        QJsonObject{{"setup", QJsonObject{{"count", 2},
                                          {"refuse", QJsonObject{{"resultCode", "301"},
                                                                 {"errorMsg", "no such site"}}}}}};
    support::DemoSite site(config);
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    setSetupUrl(site.setupUrl());

    ZuvoPlayerAppController* controller = ZuvoPlayerAppController::instance();
    ASSERT_TRUE(controller->startWithEventURL(support::DemoSite::launchUrl()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return presenter_->isOpen(); }, kWaitMs));
    ASSERT_EQ(presenter_->shown.front().message, QStringLiteral("no such site"));

    // A refusal while it is open is not stacked; a valid launch closes it and runs.
    EXPECT_FALSE(controller->startWithEventURL("zuvoplayer://h?s=%zz"));
    EXPECT_EQ(presenter_->shown.size(), 1u);
    EXPECT_TRUE(presenter_->isOpen());
    ASSERT_TRUE(controller->startWithEventURL(support::DemoSite::launchUrl()));
    EXPECT_TRUE(presenter_->shown.front().closedUnanswered);
    EXPECT_FALSE(ViewControllerManager::isAlertOpen());
    ASSERT_TRUE(QTest::qWaitFor(
        [] { return SiteManager::instance()->lectureListArray().size() == 3; }, kWaitMs));
    const auto lectures = site.records("lecture");
    ASSERT_EQ(lectures.size(), 1u);
    EXPECT_EQ(lectures.front().value("answer").toString(), "array");
}

}  // namespace
