// The video view drawing a libmpv player with OpenGL. Needs a display (Xvfb).
#include "native/ZuvoPlayerUtil.h"
#include "player/AppDataManager.h"
#include "player/MpvPlayer.h"
#include "player/PlayerManager.h"
#include "player/VideoView.h"
#include "tests/player/ListSession.h"
#include "tests/support/ClipMaker.h"
#include "tests/support/LoopbackServer.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QOpenGLWidget>
#include <QScreen>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

constexpr int waitMs = 60000;

// Distinct colours of a picture, to 4 bits a channel.
int colours(const QImage& image) {
    QSet<int> seen;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) {
            const QRgb p = image.pixel(x, y);
            seen.insert((qRed(p) >> 4) << 8 | (qGreen(p) >> 4) << 4 | (qBlue(p) >> 4));
        }
    return int(seen.size());
}

bool allBlack(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) > 16) return false;
    return true;
}

// The program's settings in `home`, at their defaults, and a media credential.
void useHome(const QTemporaryDir& home) {
    ASSERT_TRUE(home.isValid());
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    AppDataManager::instance().appDefaultDataSet();
    ZuvoPlayerUtil::setCredential(QStringLiteral("viewer:Vv1ewPass0000000"));
}

// The bytes of a clip of `seconds` made in `dir`; empty (and a failure) when it cannot be made.
QByteArray makeClip(const QTemporaryDir& dir, int seconds) {
    const QString path = dir.filePath("clip.mp4");
    const QString error = support::ClipMaker::make(path, seconds, 320, 180);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(VideoView, AFailedItemShowsNoPictureOfTheItemBefore) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    QTemporaryDir home;
    useHome(home);
    const QByteArray clip = makeClip(home, 4);
    ASSERT_FALSE(clip.isEmpty());
    // The clip, and a lecture whose media is missing.
    support::LoopbackServer server([&](const support::HttpRequestRecord& request) {
        if (request.target.contains("missing"))
            return support::typedReply("no such lecture\n", "text/plain", 404);
        return support::typedReply(clip, "video/mp4");
    });

    auto engine = PlayerManager::create([] {
        return std::make_unique<MpvPlayer>(MpvPlayer::Options{.video = true, .audio = false});
    });
    VideoView view;
    QObject::connect(engine.get(), &PlayerManager::avPlayerChanged, &view, &VideoView::setPlayer);
    view.resize(320, 180);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    engine->reloadPlayerWithUrlStr(server.baseUrl() + "/clip.mp4");
    engine->play();
    ASSERT_TRUE(view.isRendering());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return engine->currentTime() >= 1.0f && view.framesDrawn() > 5; }, waitMs));
    engine->pause();
    // What the display shows: a grab of the widget would draw it anew, the screen shows what
    // was last drawn.
    const auto onScreen = [&] { return view.screen()->grabWindow(view.winId()).toImage(); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return colours(onScreen()) > 20; }, waitMs));

    // The next lecture fails to load: the view turns black instead of keeping the clip's last
    // frame.
    engine->reloadPlayerItemWithUrlStr(server.baseUrl() + "/missing.mp4");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return engine->status() == PlayerManager::PlayerStatusFailed; }, waitMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return allBlack(onScreen()); }, waitMs));
    EXPECT_TRUE(allBlack(view.grabFrame()));
}

class RecordingSink final : public PlayLogSink {
public:
    void sendPlayerLogWithAction(const QString& action, const QString&,
                                 const PlayLogTimes& times) override {
        logs.emplace_back(action, times);
    }
    std::vector<std::pair<QString, PlayLogTimes>> logs;
};

TEST(VideoView, TheNextLectureStallingShowsNoPictureOfTheOneBeforeAndCountsNoPlay) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    QTemporaryDir home;
    useHome(home);
    AppDataManager::instance().playerLoopModeSet(PlayerManager::PlayerLoopModeContinuous);
    const QByteArray clip = makeClip(home, 2);
    ASSERT_FALSE(clip.isEmpty());
    // The next lecture's server holds its answer until the test lets it go.
    auto stall = std::make_shared<support::ReplyGate>();
    support::LoopbackServer server([&](const support::HttpRequestRecord& request) {
        support::HttpReply reply = support::typedReply(clip, "video/mp4");
        if (request.target.contains("next")) reply.gate = stall;
        return reply;
    });
    const QString first = server.baseUrl() + "/first.mp4";
    const QString next = server.baseUrl() + "/next.mp4";

    auto engine = PlayerManager::create([] {
        auto player =
            std::make_unique<MpvPlayer>(MpvPlayer::Options{.video = true, .audio = false});
        // The stall, not the load deadline, decides how long the next lecture takes.
        player->setLoadDeadline(std::chrono::minutes(10));
        return player;
    });
    auto sink = std::make_shared<RecordingSink>();
    engine->setPlayLogSink(sink);
    engine->setSession(std::make_shared<ListSession>(QStringList{first, next}));
    VideoView view;
    view.setEngine(engine.get());
    QObject::connect(engine.get(), &PlayerManager::avPlayerChanged, &view, &VideoView::setPlayer);
    view.resize(320, 180);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    auto* surface = view.findChild<QOpenGLWidget*>();
    ASSERT_NE(surface, nullptr);
    const auto onScreen = [&] { return view.screen()->grabWindow(view.winId()).toImage(); };

    engine->reloadPlayerWithUrlStr(first);
    engine->play();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.framesDrawn() > 5; }, waitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return colours(onScreen()) > 20; }, waitMs));

    // The first lecture plays to its end; continuous play hands the next one to the player,
    // whose media does not come. The first paint after that shows nothing of the first one.
    int swapsSinceReplaced = 0;
    QObject::connect(engine.get(), &PlayerManager::itemReplaced, surface,
                     [&] { swapsSinceReplaced = 0; });
    QObject::connect(surface, &QOpenGLWidget::frameSwapped, [&] { ++swapsSinceReplaced; });
    QSignalSpy replaced(engine.get(), &PlayerManager::itemReplaced);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const std::vector<support::HttpRequestRecord> requests = server.requests();
            return !replaced.isEmpty() &&
                   std::any_of(requests.begin(), requests.end(),
                               [](const auto& r) { return r.target.contains("next"); });
        },
        waitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return swapsSinceReplaced > 0; }, waitMs));
    EXPECT_TRUE(allBlack(onScreen()));
    EXPECT_TRUE(allBlack(view.grabFrame()));
    const quint64 drawnBefore = view.framesDrawn();

    // While it stalls the player is asked to play, yet nothing plays: nothing is counted, and
    // the 20 s log says so.
    ASSERT_EQ(engine->status(), PlayerManager::PlayerStatusPlaying);
    for (int i = 0; i < 8; ++i) engine->playerInfoSet();
    engine->playLogSet();
    EXPECT_EQ(engine->playedTime(), 0.0f);
    EXPECT_EQ(engine->playedMediaTime(), 0.0f);
    ASSERT_EQ(sink->logs.back().first, "update");
    EXPECT_EQ(sink->logs.back().second.playedTime, 0.0f);
    EXPECT_EQ(sink->logs.back().second.playedMediaTime, 0.0f);
    EXPECT_EQ(sink->logs.back().second.finalMediaTime, 0.0f);
    EXPECT_TRUE(allBlack(onScreen()));

    // The media comes: its own picture shows, and its play is counted.
    stall->open();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            engine->playerInfoSet();
            return view.framesDrawn() > drawnBefore + 5 && engine->playedTime() > 0.0f &&
                   colours(onScreen()) > 20;
        },
        waitMs))
        << "frames " << view.framesDrawn() - drawnBefore << ", played " << engine->playedTime();
}

}  // namespace
