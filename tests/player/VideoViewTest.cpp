// The video view drawing a libmpv player with OpenGL. Needs a display (Xvfb).
#include "native/ZuvoPlayerUtil.h"
#include "player/AppDataManager.h"
#include "player/MpvPlayer.h"
#include "player/PlayerManager.h"
#include "player/VideoView.h"
#include "tests/support/ClipMaker.h"
#include "tests/support/LoopbackServer.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSet>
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

TEST(VideoView, AFailedItemShowsNoPictureOfTheItemBefore) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    AppDataManager::instance().appDefaultDataSet();
    ZuvoPlayerUtil::setCredential(QStringLiteral("viewer:Vv1ewPass0000000"));
    const QString path = home.filePath("clip.mp4");
    const QString error = support::ClipMaker::make(path, 4, 320, 180);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray clip = file.readAll();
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

}  // namespace
