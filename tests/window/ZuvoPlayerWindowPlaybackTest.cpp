// The real window playing a clip through libmpv, drawn with OpenGL. Needs a display (Xvfb).
#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

#include "native/ZuvoPlayerUtil.h"
#include "player/AppDataManager.h"
#include "player/MpvPlayer.h"
#include "player/PlayerManager.h"
#include "player/ZuvoPlayerViewController.h"
#include "tests/support/ClipMaker.h"
#include "tests/support/DemoSite.h"
#include "tests/support/LoopbackServer.h"
#include "ui_ZuvoPlayerViewController.h"

namespace {

// Distinct colours (to 4 bits a channel) and the share of pixels that are not near black.
struct Picture {
    int colours = 0;
    double lit = 0;
};

Picture look(const QImage& image) {
    QSet<int> colours;
    qint64 lit = 0;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) {
            const QRgb p = image.pixel(x, y);
            colours.insert((qRed(p) >> 4) << 8 | (qGreen(p) >> 4) << 4 | (qBlue(p) >> 4));
            lit += qRed(p) + qGreen(p) + qBlue(p) > 3 * 40;
        }
    const qint64 samples = qint64((image.width() + 1) / 2) * ((image.height() + 1) / 2);
    return {int(colours.size()), samples ? double(lit) / samples : 0};
}

class WindowPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs an X display (run under xvfb-run)";
        ASSERT_TRUE(home_.isValid());
        qputenv("XDG_CONFIG_HOME", home_.path().toUtf8());
        AppDataManager::instance().appDefaultDataSet();
        QJsonObject config = support::DemoSite::defaultConfig();
        const QString clips = support::DemoSite::clipsDir();
        ASSERT_FALSE(clips.isEmpty());
        config["mediaDir"] = clips;
        site_ = std::make_unique<support::DemoSite>(config);
        ASSERT_TRUE(site_->isRunning()) << site_->errorString().toStdString();
        engine_ = PlayerManager::create([] {
            return std::make_unique<MpvPlayer>(MpvPlayer::Options{.video = true, .audio = false});
        });
        window_ = std::make_unique<ZuvoPlayerViewController>(*engine_);
        window_->resize(900, 560);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }
    void TearDown() override {
        window_.reset();
        engine_.reset();
        site_.reset();
    }

    // Plays lecture 1 until the view has drawn frames of it while playing.
    void playUntilDrawn() {
        engine_->reloadPlayerWithUrlStr(site_->baseUrl() + "/media/lecture1.mp4");
        engine_->play();
        VideoView* view = window_->ui().avPlayerView;
        ASSERT_TRUE(view->isRendering());
        const quint64 drawn = view->framesDrawn();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return engine_->status() == PlayerManager::PlayerStatusPlaying &&
                       engine_->currentTime() >= 1.0f && view->framesDrawn() > drawn + 5;
            },
            30000))
            << "status " << engine_->status() << ", frames " << view->framesDrawn();
    }

    QTemporaryDir home_;
    std::unique_ptr<support::DemoSite> site_;
    std::unique_ptr<PlayerManager> engine_;
    std::unique_ptr<ZuvoPlayerViewController> window_;
};

TEST_F(WindowPlayback, TheVideoAreaShowsThePlayingClip) {
    const Picture before = look(window_->ui().avPlayerView->grabFrame());
    EXPECT_LT(before.lit, 0.01) << "black before anything plays";
    playUntilDrawn();
    const QImage shot = window_->grab().toImage();
    const QImage video = window_->ui().avPlayerView->grabFrame();
    const Picture picture = look(video);
    EXPECT_GT(picture.colours, 20);
    EXPECT_GT(picture.lit, 0.3);
    // The window's own grab carries the video too.
    EXPECT_GT(look(shot.copy(window_->ui().avPlayerView->geometry())).colours, 20);
    EXPECT_EQ(window_->ui().pauseButton->isHidden(), false);
    EXPECT_NE(window_->ui().playedTimeTextField->text(), "00:00:00");
    EXPECT_EQ(window_->ui().totalTimeTextField->text(), "00:00:04");
}

TEST_F(WindowPlayback, FullScreenHidesTheControlBarUntilThePointerEntersIt) {
    playUntilDrawn();
    BottomView* bar = window_->ui().bottomView;
    const auto barPicture = [&] { return look(window_->grab(bar->geometry()).toImage()); };
    const Picture windowed = barPicture();
    EXPECT_GT(windowed.colours, 3);  // buttons, labels and the slider

    window_->ui().fullscreenButton->click();
    ASSERT_TRUE(bar->isFullScreenMode());
    // The hide delay runs out (waited for, not timed).
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->alphaValue() == 0.0; }, 10000));
    const Picture hidden = barPicture();
    EXPECT_LE(hidden.colours, 2);
    EXPECT_LT(hidden.lit, 0.01);

    QTest::mouseMove(window_.get(), bar->geometry().center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->alphaValue() == 1.0; }, 10000));
    EXPECT_GT(barPicture().colours, 3);

    window_->ui().fullscreenButton->click();
    EXPECT_FALSE(bar->isFullScreenMode());
    EXPECT_EQ(bar->alphaValue(), 1.0);
}

TEST_F(WindowPlayback, ANewPlayerIsDrawnAndTheOldRenderContextIsGone) {
    playUntilDrawn();
    // A new launch replaces the player: the view lets go of the old handle before it ends and
    // draws the new one.
    playUntilDrawn();
    EXPECT_GT(look(window_->ui().avPlayerView->grabFrame()).colours, 20);
}

TEST_F(WindowPlayback, AViewMovedToAnotherWindowGoesOnDrawing) {
    playUntilDrawn();
    VideoView* view = window_->ui().avPlayerView;
    QWidget* home = view->parentWidget();
    QWidget other;
    other.resize(480, 360);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    // The view keeps its GL context and libmpv its video output across windows (the
    // application shares its GL contexts, as the program's does): the video goes on.
    for (QWidget* parent : {&other, home}) {
        engine_->changeCurrentTime(0);  // the clip is short: from its start again
        engine_->play();
        view->setParent(parent);
        view->setGeometry(0, 0, 480, 360);
        view->show();
        const quint64 drawn = view->framesDrawn();
        // A new context can take longer to come up than the clip lasts: a clip that reached
        // its end before the view drew starts again, so the frames waited for are frames of
        // a playing clip.
        const bool goesOn = QTest::qWaitFor(
            [&] {
                const MediaPlayer* player = engine_->avPlayer();
                if (player && player->itemCurrentTime() >= player->itemDuration() - 0.2) {
                    engine_->changeCurrentTime(0);
                    engine_->play();
                }
                return view->framesDrawn() > drawn + 5;
            },
            30000);
        ASSERT_TRUE(goesOn) << (parent == &other) << " rendering " << view->isRendering()
                            << " frames " << view->framesDrawn() - drawn << " status "
                            << engine_->status() << " at " << engine_->currentTime();
        EXPECT_TRUE(view->isRendering());
        EXPECT_GT(look(view->grabFrame()).colours, 20);
    }
}

// The play logs the engine asks for, with their study ids.
class RecordingSink final : public PlayLogSink {
public:
    void sendPlayerLogWithAction(const QString& action, const QString& studyId,
                                 const PlayLogTimes&) override {
        logs << action + " " + studyId;
    }
    QStringList logs;
};

// A media answer for `request` of `clip`: the bytes its Range asks for (206), or all of them.
support::HttpReply rangeReply(const support::HttpRequestRecord& request, const QByteArray& clip) {
    support::HttpReply reply = support::typedReply(clip, "video/mp4");
    reply.headers << qMakePair(QByteArray("Accept-Ranges"), QByteArray("bytes"));
    const QByteArray range = request.header("Range");
    if (!range.startsWith("bytes=")) return reply;
    const QList<QByteArray> bounds = range.mid(6).split('-');
    const qint64 from = bounds.value(0).toLongLong();
    qint64 to = bounds.value(1).isEmpty() ? clip.size() - 1 : bounds.value(1).toLongLong();
    to = std::min(to, qint64(clip.size()) - 1);
    if (from > to) {
        reply.status = 416;
        reply.body.clear();
        return reply;
    }
    reply.status = 206;
    reply.body = clip.mid(from, to - from + 1);
    reply.headers << qMakePair(QByteArray("Content-Range"),
                               QByteArray("bytes ") + QByteArray::number(from) + '-' +
                                   QByteArray::number(to) + '/' + QByteArray::number(clip.size()));
    return reply;
}

TEST_F(WindowPlayback, PlayOnALectureThatBrokeOffLoadsItAgainAndGoesOnFromThere) {
    const QString path = home_.filePath("lecture.mp4");
    const QString error = support::ClipMaker::make(path, 6, 320, 180);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray clip = file.readAll();
    // The first answer breaks off at 40 % of the file, and the server is dead after it (every
    // request is dropped) until the test brings it back.
    enum Server { Breaking, Dead, Back };
    std::atomic<int> server{Breaking};
    support::LoopbackServer media([&](const support::HttpRequestRecord& request) {
        support::HttpReply reply;
        switch (server.exchange(server == Breaking ? Dead : server.load())) {
            case Breaking:
                reply.raw = [&](const support::RawWriter& out) {
                    out.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                             QByteArray::number(clip.size()) + "\r\n\r\n" +
                             clip.left(clip.size() * 4 / 10));
                };
                return reply;
            case Dead:
                reply.dropConnection = true;
                return reply;
            default:
                return rangeReply(request, clip);
        }
    });
    auto sink = std::make_shared<RecordingSink>();
    engine_->setPlayLogSink(sink);
    const auto failed = [&] { return engine_->status() == PlayerManager::PlayerStatusFailed; };
    const auto playShown = [&] {
        return !window_->ui().playButton->isHidden() && window_->ui().pauseButton->isHidden();
    };

    engine_->reloadPlayerWithUrlStr(media.baseUrl() + "/lecture.mp4");
    const QString study = engine_->studyId();
    engine_->play();
    ASSERT_TRUE(QTest::qWaitFor(failed, 60000)) << engine_->status();
    const float brokeAt = engine_->currentTime();
    EXPECT_GT(brokeAt, 0.5f) << "the break came before the first tick";
    EXPECT_LT(brokeAt, 5.0f);
    EXPECT_TRUE(playShown());

    // The play button loads it again; the server is still dead, and it fails again.
    QSignalSpy statuses(engine_.get(), &PlayerManager::statusChanged);
    window_->ui().playButton->click();
    ASSERT_TRUE(QTest::qWaitFor(failed, 60000)) << engine_->status();
    QString seen;
    for (const QList<QVariant>& status : statuses) seen += status.at(0).toString() + ' ';
    EXPECT_TRUE(seen.contains(QString::number(PlayerManager::PlayerStatusPlaying)))
        << seen.toStdString();
    EXPECT_TRUE(playShown());
    EXPECT_FLOAT_EQ(engine_->currentTime(), brokeAt);

    // The server is back: Space loads it again, and it goes on from where it broke to its end.
    server = Back;
    const size_t asked = media.requests().size();
    // The positions at which it played (the ticks that counted played time).
    QList<double> positions;
    QObject::connect(engine_.get(), &PlayerManager::playedMediaTimeChanged, engine_.get(),
                     [&] { positions << engine_->avPlayer()->itemCurrentTime(); });
    QTest::keyClick(window_->ui().avPlayerView, Qt::Key_Space);
    const auto finished = [&] {
        return !sink->logs.filter(QRegularExpression("^finish ")).isEmpty();
    };
    ASSERT_TRUE(QTest::qWaitFor(finished, 60000))
        << engine_->status() << " at " << engine_->currentTime();
    EXPECT_GT(media.requests().size(), asked);
    ASSERT_FALSE(positions.isEmpty());
    QString shown;
    for (double time : positions) shown += QString::number(time) + ' ';
    EXPECT_GE(*std::min_element(positions.begin(), positions.end()), brokeAt - 1.0)
        << "broke at " << brokeAt << ", then " << shown.toStdString();
    EXPECT_GE(engine_->finalMediaTime(), 5.0f);
    // One item from its "start" to its "finish".
    EXPECT_EQ(sink->logs.filter(QRegularExpression("^(start|finish) ")),
              (QStringList{"start " + study, "finish " + study}));
}

}  // namespace
