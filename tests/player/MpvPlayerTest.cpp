#include "native/ZuvoPlayerUtil.h"
#include "player/AppDataManager.h"
#include "player/MpvPlayer.h"
#include "player/PlayerManager.h"
#include "tests/player/ListSession.h"
#include "tests/support/ClipMaker.h"
#include "tests/support/DemoSite.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestCertificates.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <mpv/client.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

namespace {

const QString credential = QStringLiteral("clipviewer01:Kq7Lm2Np4Rs6Tv8W");
constexpr int waitMs = 60000;

class RecordingSink final : public PlayLogSink {
public:
    void sendPlayerLogWithAction(const QString& action, const QString&,
                                 const PlayLogTimes&) override {
        actions << action;
    }
    QStringList actions;
};

// Every message the program logs while a test runs.
class LogCapture {
public:
    LogCapture() {
        lines().clear();
        previous_ = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& message) {
                std::lock_guard lock(mutex());
                lines() << message;
            });
    }
    ~LogCapture() { qInstallMessageHandler(previous_); }
    static QStringList all() {
        std::lock_guard lock(mutex());
        return lines();
    }

private:
    static QStringList& lines() {
        static QStringList captured;
        return captured;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    QtMessageHandler previous_;
};

class MpvPlayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        clips_ = new QTemporaryDir;
        for (const char* name : {"clip1", "clip2"}) {
            const QString error =
                support::ClipMaker::make(clips_->filePath(QString(name) + ".mp4"), 2, 320, 180);
            ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        }
        QJsonObject config = support::DemoSite::defaultConfig();
        config["mediaDir"] = clips_->path();
        config["mediaCredential"] = credential;
        site_ = new support::DemoSite(config);
        ASSERT_TRUE(site_->isRunning()) << site_->errorString().toStdString();
    }
    static void TearDownTestSuite() {
        delete site_;
        delete clips_;
    }

    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        qputenv("XDG_CONFIG_HOME", home_.path().toUtf8());
        AppDataManager::instance().appDefaultDataSet();
        ZuvoPlayerUtil::setCredential(credential);
        engine_ = PlayerManager::create(
            [] {
                return std::make_unique<MpvPlayer>(
                    MpvPlayer::Options{.video = false, .audio = false});
            },
            PlayerManager::Timers::Off);
        engine_->setPlayLogSink(sink_);
    }

    static QString clipUrl(const QString& name) { return site_->baseUrl() + "/media/" + name; }
    MpvPlayer* player() const { return static_cast<MpvPlayer*>(engine_->avPlayer()); }
    // Loads `url` with continuous play on, in a list where clip2.mp4 follows it.
    std::shared_ptr<ListSession> playContinuously(const QString& url) {
        AppDataManager::instance().playerLoopModeSet(PlayerManager::PlayerLoopModeContinuous);
        auto session = std::make_shared<ListSession>(QStringList{url, clipUrl("clip2.mp4")});
        engine_->setSession(session);
        engine_->reloadPlayerWithUrlStr(url);
        return session;
    }
    bool waitForStatus(MediaPlayer::Status status) const {
        return QTest::qWaitFor([&] { return player()->status() == status; }, waitMs);
    }
    bool waitForActions(qsizetype count) const {
        return QTest::qWaitFor([&] { return sink_->actions.size() >= count; }, waitMs);
    }
    bool mpvFlag(const char* name) const {
        int flag = -1;
        EXPECT_GE(mpv_get_property(player()->handle(), name, MPV_FORMAT_FLAG, &flag), 0);
        return flag == 1;
    }

    static inline QTemporaryDir* clips_ = nullptr;
    static inline support::DemoSite* site_ = nullptr;
    QTemporaryDir home_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::unique_ptr<PlayerManager> engine_;
};

TEST_F(MpvPlayerTest, LoadsPausedPlaysToEachEndOnceAndGoesOnToTheNextClip) {
    AppDataManager::instance().playerLoopModeSet(PlayerManager::PlayerLoopModeContinuous);
    auto session =
        std::make_shared<ListSession>(QStringList{clipUrl("clip1.mp4"), clipUrl("clip2.mp4")});
    engine_->setSession(session);
    engine_->reloadPlayerWithUrlStr(*session->currentURLStr());
    ASSERT_NE(player(), nullptr);
    ASSERT_NE(player()->handle(), nullptr) << player()->errorString().toStdString();
    ASSERT_TRUE(waitForStatus(MediaPlayer::Status::ReadyToPlay));
    // Loaded, and waiting for play.
    EXPECT_EQ(engine_->status(), PlayerManager::PlayerStatusPrepared);
    EXPECT_TRUE(mpvFlag("pause"));
    EXPECT_DOUBLE_EQ(player()->rate(), 0.0);
    EXPECT_NEAR(player()->itemCurrentTime(), 0.0, 0.05);
    EXPECT_NEAR(player()->itemDuration(), 2.0, 0.2);

    engine_->changeRate(4.0f);
    engine_->play();
    EXPECT_EQ(engine_->status(), PlayerManager::PlayerStatusPlaying);
    EXPECT_FALSE(mpvFlag("pause"));
    double speed = 0;
    mpv_get_property(player()->handle(), "speed", MPV_FORMAT_DOUBLE, &speed);
    EXPECT_DOUBLE_EQ(speed, 4.0);

    // The end of clip 1: "finish", then clip 2 loads into the same player and plays.
    MediaPlayer* const first = player();
    ASSERT_TRUE(waitForActions(3)) << sink_->actions.join(",").toStdString();
    EXPECT_EQ(sink_->actions, (QStringList{"start", "finish", "start"}));
    EXPECT_EQ(player(), first);
    EXPECT_EQ(session->index, 1u);
    // Clip 2 loading shows that every notice of clip 1 has been handled: one end only.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return std::isfinite(player()->itemCurrentTime()) && !mpvFlag("eof-reached"); },
        waitMs));
    // Clip 2 is the last one continuous play runs through.
    AppDataManager::instance().playerLoopModeSet(PlayerManager::PlayerLoopModeOff);
    ASSERT_TRUE(waitForActions(4));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return engine_->status() == PlayerManager::PlayerStatusPaused; }, waitMs));
    EXPECT_NEAR(player()->itemCurrentTime(), 2.0, 0.2);
    // Standing at the end, nothing plays.
    EXPECT_TRUE(player()->isAtEnd());
    EXPECT_DOUBLE_EQ(player()->rate(), 0.0);
    // Back and to the end once more: a second arrival, a second "finish".
    engine_->changeCurrentTime(1.0f);
    engine_->play();
    ASSERT_EQ(engine_->status(), PlayerManager::PlayerStatusPlaying);
    ASSERT_TRUE(waitForActions(5)) << sink_->actions.join(",").toStdString();
    EXPECT_EQ(engine_->status(), PlayerManager::PlayerStatusPaused);
    EXPECT_NEAR(player()->itemCurrentTime(), 2.0, 0.2);
    // Play at the end starts the clip again from its start, and it runs to a third arrival.
    engine_->play();
    ASSERT_EQ(engine_->status(), PlayerManager::PlayerStatusPlaying);
    ASSERT_TRUE(waitForActions(6)) << sink_->actions.join(",").toStdString();
    // Loading clip 1 again flushes clip 2's notices: one "finish" for each arrival.
    engine_->reloadPlayerItemWithUrlStr(clipUrl("clip1.mp4"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return std::isfinite(player()->itemCurrentTime()); }, waitMs));
    EXPECT_EQ(sink_->actions,
              (QStringList{"start", "finish", "start", "finish", "finish", "finish", "start"}));
    EXPECT_EQ(session->index, 1u);
    // Both clips were fetched with the credential (after the server's challenge).
    // A media line is written once its answer has been sent or the client has left.
    for (const QString& clip : {QStringLiteral("clip1.mp4"), QStringLiteral("clip2.mp4")}) {
        EXPECT_TRUE(site_->waitForRecords(
            [&](const std::vector<QJsonObject>&) {
                const auto records = site_->records("media");
                return std::any_of(records.begin(), records.end(), [&](const QJsonObject& line) {
                    return line.value("path").toString().endsWith(clip) &&
                           line.value("authorized").toBool();
                });
            },
            waitMs))
            << clip.toStdString();
    }
}

TEST_F(MpvPlayerTest, PlayAfterASeekPastTheEndStartsTheItemAgain) {
    engine_->reloadPlayerWithUrlStr(clipUrl("clip1.mp4"));
    ASSERT_NE(player()->handle(), nullptr) << player()->errorString().toStdString();
    engine_->changeRate(4.0f);
    engine_->play();
    ASSERT_TRUE(waitForActions(2)) << sink_->actions.join(",").toStdString();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return engine_->status() == PlayerManager::PlayerStatusPaused; }, waitMs));
    ASSERT_TRUE(player()->isAtEnd());
    // Standing at the end, a step forward lands at the end again: the same stay, no new end.
    QSignalSpy landed(player(), &MediaPlayer::seekCompleted);
    engine_->addCurrentTime(10.0f);
    ASSERT_TRUE(landed.wait(waitMs));
    EXPECT_TRUE(player()->isAtEnd());
    EXPECT_DOUBLE_EQ(player()->rate(), 0.0);
    EXPECT_NEAR(engine_->currentTime(), 2.0, 0.2);
    EXPECT_EQ(sink_->actions, (QStringList{"start", "finish"}));
    // Play there starts the clip from its start, and it runs to its end once more.
    engine_->play();
    ASSERT_EQ(engine_->status(), PlayerManager::PlayerStatusPlaying);
    EXPECT_FALSE(player()->isAtEnd());
    ASSERT_TRUE(landed.wait(waitMs));
    EXPECT_LT(engine_->currentTime(), 1.0f);
    ASSERT_TRUE(waitForActions(3)) << sink_->actions.join(",").toStdString();
    EXPECT_TRUE(player()->isAtEnd());
    // From short of the end, a step past it is an arrival of its own.
    engine_->changeCurrentTime(1.0f);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !player()->isAtEnd() && !mpvFlag("seeking"); }, waitMs));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !mpvFlag("eof-reached") && std::abs(engine_->currentTime() - 1.0f) < 0.5f; },
        waitMs));
    engine_->addCurrentTime(10.0f);
    ASSERT_TRUE(waitForActions(4)) << sink_->actions.join(",").toStdString();
    EXPECT_TRUE(player()->isAtEnd());
    // Loading another clip flushes this one's notices: one "finish" for each arrival.
    engine_->reloadPlayerItemWithUrlStr(clipUrl("clip2.mp4"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return std::isfinite(player()->itemCurrentTime()); }, waitMs));
    EXPECT_EQ(sink_->actions, (QStringList{"start", "finish", "finish", "finish", "start"}));
}

TEST_F(MpvPlayerTest, APlayerMadeForAWindowPlaysWithoutOne) {
    engine_->setPlayerFactory([] {
        return std::make_unique<MpvPlayer>(MpvPlayer::Options{.video = true, .audio = false});
    });
    engine_->reloadPlayerWithUrlStr(clipUrl("clip1.mp4"));
    engine_->changeRate(4.0f);
    engine_->play();
    ASSERT_TRUE(waitForActions(2)) << sink_->actions.join(",").toStdString();
    EXPECT_EQ(sink_->actions, (QStringList{"start", "finish"}));
    EXPECT_EQ(player()->status(), MediaPlayer::Status::ReadyToPlay);
}

TEST_F(MpvPlayerTest, FailedLoadsSetStatusFiveAndNeverEndTheItem) {
    QTemporaryDir local;
    ASSERT_TRUE(QFile::copy(clips_->filePath("clip1.mp4"), local.filePath("clip.mp4")));
    // A media server whose answer sends the player to a local file.
    support::LoopbackServer redirecting([&](const support::HttpRequestRecord&) {
        support::HttpReply reply;
        reply.status = 302;
        reply.headers << qMakePair(QByteArray("Location"),
                                   ("file://" + local.filePath("clip.mp4")).toUtf8());
        return reply;
    });
    struct Case {
        const char* name;
        QString url;
        QString credential;
    };
    const Case cases[] = {
        {"missing file", clipUrl("missing.mp4"), credential},
        {"refused credential", clipUrl("clip1.mp4"), "clipviewer01:wrongPassword000"},
        {"redirect to a local file", redirecting.baseUrl() + "/clip.mp4", credential},
    };
    AppDataManager::instance().playerLoopModeSet(PlayerManager::PlayerLoopModeContinuous);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ZuvoPlayerUtil::setCredential(c.credential);
        sink_->actions.clear();
        auto session = std::make_shared<ListSession>(QStringList{c.url, c.url});
        engine_->setSession(session);
        engine_->reloadPlayerWithUrlStr(c.url);
        engine_->play();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return engine_->status() == PlayerManager::PlayerStatusFailed; }, waitMs));
        EXPECT_EQ(player()->status(), MediaPlayer::Status::Failed);
        EXPECT_FALSE(player()->hasItem());
        // Play loads the failed item again, and it fails again.
        engine_->play();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return engine_->status() == PlayerManager::PlayerStatusFailed; }, waitMs));
        engine_->playLogSet();
        EXPECT_EQ(engine_->status(), PlayerManager::PlayerStatusFailed);
        // No end of item: continuous play does not run on through failing lectures.
        EXPECT_EQ(sink_->actions, (QStringList{"start"}));
        EXPECT_EQ(session->index, 0u);
        for (const QString& line : LogCapture::all()) {
            EXPECT_FALSE(line.contains(c.credential)) << line.toStdString();
            EXPECT_FALSE(line.contains(credential)) << line.toStdString();
        }
    }
}

TEST_F(MpvPlayerTest, NonHttpUrlsNeverReachLibmpv) {
    MpvPlayer player(MpvPlayer::Options{.video = false, .audio = false});
    ASSERT_NE(player.handle(), nullptr) << player.errorString().toStdString();
    const QString local = clips_->filePath("clip1.mp4");
    for (const QString& url :
         QStringList{local, "file://" + local, "av://lavfi:testsrc", "memory://abc"}) {
        SCOPED_TRACE(url.toStdString());
        QSignalSpy statuses(&player, &MediaPlayer::statusChanged);
        player.loadItem(url);
        EXPECT_EQ(statuses.count(), 1);
        EXPECT_EQ(player.status(), MediaPlayer::Status::Failed);
        EXPECT_FALSE(player.hasItem());
        char* path = mpv_get_property_string(player.handle(), "path");
        EXPECT_EQ(path, nullptr);
        mpv_free(path);
    }
    // And through the engine a stream URL like that loads nothing at all.
    engine_->reloadPlayerWithUrlStr("file://" + local);
    EXPECT_EQ(engine_->status(), PlayerManager::PlayerStatusFailed);
    EXPECT_FALSE(engine_->avPlayer()->hasItem());
}

TEST_F(MpvPlayerTest, SeeksLandWithinASecondOfTheirTarget) {
    engine_->reloadPlayerWithUrlStr(clipUrl("clip2.mp4"));
    // Asked for before the clip is loaded (the resume offer does so), then after.
    engine_->changeCurrentTime(1.0f);
    ASSERT_TRUE(waitForStatus(MediaPlayer::Status::ReadyToPlay));
    for (const auto& [seek, target] :
         {std::pair{std::function<void()>([] {}), 1.0},
          std::pair{std::function<void()>([&] { engine_->changeCurrentTime(0.0f); }), 0.0},
          std::pair{std::function<void()>([&] { engine_->addCurrentTime(2.0f); }), 2.0},
          std::pair{std::function<void()>([&] { engine_->addCurrentTime(-30.0f); }), 0.0}}) {
        SCOPED_TRACE(target);
        const double goal = target;  // clang 14 cannot capture a structured binding
        seek();
        // Paused: the position stays where the seek put it, and the engine shows it once the
        // seek has landed, though it is not playing.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                const double position = player()->itemCurrentTime();
                return std::isfinite(position) && std::abs(position - goal) <= 1.0 &&
                       !mpvFlag("seeking") && std::abs(engine_->currentTime() - position) < 0.01;
            },
            waitMs))
            << player()->itemCurrentTime() << " shown " << engine_->currentTime();
        EXPECT_NEAR(engine_->duration(), 2.0, 0.2);
        EXPECT_EQ(engine_->status(), PlayerManager::PlayerStatusPrepared);
        EXPECT_EQ(engine_->playedTime(), 0.0f);
    }
}

TEST_F(MpvPlayerTest, AReplacedPlayerIsSilencedAndItsHandleOutlivesTheNoticeOfItsEnd) {
    engine_->reloadPlayerWithUrlStr(clipUrl("clip1.mp4"));
    ASSERT_TRUE(waitForStatus(MediaPlayer::Status::ReadyToPlay));
    engine_->play();
    int noticed = 0;
    MpvPlayer* const old = player();
    QObject::connect(old, &MpvPlayer::handleAboutToBeDestroyed, [&] {
        // The window has already been told that the engine has no player.
        EXPECT_EQ(engine_->avPlayer(), nullptr);
        mpv_handle* handle = old->handle();
        ASSERT_NE(handle, nullptr);
        // Still usable: a window frees its render context on it here. The probe is a property
        // libmpv has whether or not a file is loaded: the stop sent before this notice unloads
        // the clip on libmpv's own thread, at a moment of its choosing.
        int paused = -1;
        EXPECT_GE(mpv_get_property(handle, "pause", MPV_FORMAT_FLAG, &paused), 0);
        EXPECT_NE(paused, -1);
        ++noticed;
    });
    engine_->reloadPlayerWithUrlStr(clipUrl("clip2.mp4"));
    EXPECT_EQ(noticed, 1);
    // The playing clip 1 stopped without a word to the engine: no "finish", no status of its
    // own; the new player waits, prepared, for play.
    ASSERT_TRUE(waitForStatus(MediaPlayer::Status::ReadyToPlay));
    EXPECT_EQ(engine_->status(), PlayerManager::PlayerStatusPrepared);
    EXPECT_EQ(sink_->actions, (QStringList{"start", "start"}));
}

// A bare libmpv handle with a player's options, some of them changed: the control that shows
// a fixture would work on a handle without the player's hardening.
using Handle = std::unique_ptr<mpv_handle, decltype(&mpv_terminate_destroy)>;
Handle bareHandle(const std::map<std::string, std::string>& changed) {
    Handle handle(mpv_create(), &mpv_terminate_destroy);
    for (const MpvPlayer::Setting& option :
         MpvPlayer::settings(MpvPlayer::Options{.video = false, .audio = false})) {
        const auto change = changed.find(option.name);
        const char* value = change == changed.end() ? option.value : change->second.c_str();
        mpv_set_option_string(handle.get(), option.name, value);
    }
    EXPECT_GE(mpv_initialize(handle.get()), 0);
    return handle;
}

// Loads `url` into a bare handle and waits for the outcome: loaded or not.
bool bareHandleLoads(mpv_handle* handle, const QString& url) {
    const QByteArray utf8 = url.toUtf8();
    const char* command[] = {"loadfile", utf8.constData(), "replace", nullptr};
    if (mpv_command(handle, command) < 0) return false;
    for (int waited = 0; waited < waitMs / 1000;) {
        const mpv_event* event = mpv_wait_event(handle, 1.0);
        if (event->event_id == MPV_EVENT_NONE) ++waited;
        if (event->event_id == MPV_EVENT_FILE_LOADED) return true;
        if (event->event_id == MPV_EVENT_END_FILE) return false;
    }
    return false;
}

TEST_F(MpvPlayerTest, NoConfigFileScriptOrUnverifiedServerReachesThePlayer) {
    // A user's libmpv configuration and script, where libmpv would look for them.
    QDir config(home_.path());
    ASSERT_TRUE(config.mkpath("mpv/scripts"));
    const QString marker = home_.filePath("script-ran");
    {
        QFile conf(config.filePath("mpv/mpv.conf"));
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write("speed=3\n");
        QFile script(config.filePath("mpv/scripts/marker.lua"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(("io.open('" + marker + "', 'w'):close()\n").toUtf8());
    }
    // A media server on TLS with a certificate nobody vouches for.
    const support::TestCertificate certificate =
        support::makeSelfSignedCertificate("127.0.0.1", {}, {"127.0.0.1"});
    QFile clip(clips_->filePath("clip1.mp4"));
    ASSERT_TRUE(clip.open(QIODevice::ReadOnly));
    const QByteArray clipBytes = clip.readAll();
    support::LoopbackServer tls(
        [&](const support::HttpRequestRecord&) {
            support::HttpReply reply;
            reply.headers << qMakePair(QByteArray("Content-Type"), QByteArray("video/mp4"));
            reply.body = clipBytes;
            return reply;
        },
        support::TlsIdentity{certificate.certificatePem, certificate.keyPem});
    const QString tlsUrl = tls.baseUrl() + "/clip1.mp4";

    // The controls: a handle that reads configuration and scripts takes both, and one that
    // does not verify TLS plays from the server.
    {
        Handle loose = bareHandle({{"config", "yes"}, {"load-scripts", "yes"}});
        double speed = 0;
        mpv_get_property(loose.get(), "speed", MPV_FORMAT_DOUBLE, &speed);
        EXPECT_DOUBLE_EQ(speed, 3.0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(marker); }, waitMs));
        QFile::remove(marker);
        Handle unverified = bareHandle({{"tls-verify", "no"}});
        EXPECT_TRUE(bareHandleLoads(unverified.get(), tlsUrl));
    }

    LogCapture log;
    engine_->reloadPlayerWithUrlStr(clipUrl("clip1.mp4"));
    ASSERT_TRUE(waitForStatus(MediaPlayer::Status::ReadyToPlay));
    double speed = 0;
    mpv_get_property(player()->handle(), "speed", MPV_FORMAT_DOUBLE, &speed);
    EXPECT_DOUBLE_EQ(speed, 1.0);
    EXPECT_FALSE(QFile::exists(marker));

    const size_t servedBefore = tls.requests().size();
    engine_->reloadPlayerItemWithUrlStr(tlsUrl);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return engine_->status() == PlayerManager::PlayerStatusFailed; }, waitMs));
    // Refused in the handshake: not one request reached the server.
    EXPECT_EQ(tls.requests().size(), servedBefore);
    for (const QString& line : LogCapture::all())
        EXPECT_FALSE(line.contains(credential)) << line.toStdString();
}

TEST(MpvPlayerLogTest, LogLinesLoseUserInformationAndTheSecret) {
    const QString secret = QStringLiteral("viewer:S3cret/Pass");
    struct Case {
        QString line;
        QString redacted;
    };
    const Case cases[] = {
        {"Opening http://viewer:S3cret/Pass@host/a.mp4 failed", "Opening http://host/a.mp4 failed"},
        {"https://u:p@h:8080/x?y=1 and http://a@b/c", "https://h:8080/x and http://b/c"},
        {"key viewer:S3cret/Pass leaked", "key *** leaked"},
        {"key viewer:S3cret%2FPass leaked", "key *** leaked"},
        {"HTTP error 401 Unauthorized", "HTTP error 401 Unauthorized"},
        {"Opening http://h/a.mp4?token=T0k3n&x=1 failed", "Opening http://h/a.mp4 failed"},
        {"[ffmpeg] https://u:p@h/a.mp4?sig=abc#t=3: 404", "[ffmpeg] https://h/a.mp4#t=3: 404"},
        {"a question? and http://h/p?", "a question? and http://h/p"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MpvPlayer::redactLogLine(c.line, secret), c.redacted) << c.line.toStdString();
}

// Whether anything opened a file of one folder, seen through inotify from the moment it is made;
// a FIFO is also taken as opened while a reader is waiting on it.
class OpenWatch {
public:
    explicit OpenWatch(const QString& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(inotify_add_watch(fd_, QFile::encodeName(folder).constData(), IN_OPEN), 0);
    }
    ~OpenWatch() { ::close(fd_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // Names opened so far.
    QStringList opened(const QStringList& fifos = {}) {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) names_ << QFile::decodeName(event->name);
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        // A reader blocked in opening a FIFO shows to a writer that does not wait.
        for (const QString& fifo : fifos) {
            const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                names_ << QFileInfo(fifo).fileName();
                ::close(writer);
            }
        }
        names_.removeDuplicates();
        return names_;
    }

private:
    int fd_;
    QStringList names_;
};

// A media server whose every answer is `body` with `type`, counting the answers.
std::unique_ptr<support::LoopbackServer> serve(const QByteArray& body, const QByteArray& type) {
    return std::make_unique<support::LoopbackServer>(
        [body, type](const support::HttpRequestRecord&) {
            return support::typedReply(body, type);
        });
}

TEST_F(MpvPlayerTest, APlaylistAnsweredForTheMediaOpensNothingLocal) {
    QTemporaryDir local;
    ASSERT_TRUE(QFile::copy(clips_->filePath("clip1.mp4"), local.filePath("clip.mp4")));
    ASSERT_TRUE(QFile::copy(clips_->filePath("clip1.mp4"), local.filePath("clip.ts")));
    const QString fifo = local.filePath("fifo.ts");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString clip = local.filePath("clip.mp4");
    const QString segment = local.filePath("clip.ts");
    struct Case {
        const char* name;
        QByteArray type;
        QByteArray body;
    };
    const QByteArray hls = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n";
    const Case cases[] = {
        {"m3u naming a file", "audio/x-mpegurl", ("#EXTM3U\n" + clip + "\n").toUtf8()},
        {"m3u naming a file URL", "audio/x-mpegurl", ("file://" + clip + "\n").toUtf8()},
        {"m3u naming a FIFO", "audio/x-mpegurl", ("#EXTM3U\n" + fifo + "\n").toUtf8()},
        {"HLS naming a file", "application/vnd.apple.mpegurl",
         hls + ("#EXTINF:2.0,\nfile://" + segment + "\n#EXT-X-ENDLIST\n").toUtf8()},
        {"HLS naming a FIFO", "application/vnd.apple.mpegurl",
         hls + ("#EXTINF:2.0,\nfile://" + fifo + "\n#EXT-X-ENDLIST\n").toUtf8()},
    };

    // The control: a handle whose protocol whitelist also allows files opens the local file
    // an HLS playlist names.
    {
        auto server = serve(cases[3].body, cases[3].type);
        OpenWatch watch(local.path());
        Handle widened =
            bareHandle({{"stream-lavf-o", "protocol_whitelist=[http,https,tcp,tls,crypto,file]"}});
        bareHandleLoads(widened.get(), server->baseUrl() + "/lecture.m3u8");
        EXPECT_TRUE(watch.opened().contains("clip.ts")) << watch.opened().join(",").toStdString();
    }

    AppDataManager::instance().playerLoopModeSet(PlayerManager::PlayerLoopModeContinuous);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = serve(c.body, c.type);
        OpenWatch watch(local.path());
        sink_->actions.clear();
        const QString url = server->baseUrl() + "/lecture.m3u8";
        auto session = std::make_shared<ListSession>(QStringList{url, url});
        engine_->setSession(session);
        engine_->reloadPlayerWithUrlStr(url);
        engine_->play();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return engine_->status() == PlayerManager::PlayerStatusFailed ||
                       !watch.opened({fifo}).isEmpty();
            },
            waitMs));
        EXPECT_EQ(engine_->status(), PlayerManager::PlayerStatusFailed);
        EXPECT_TRUE(server->requests().size() >= 1);
        // Nothing local was opened, now or once libmpv has stopped.
        engine_->reloadPlayerWithUrlStr(clipUrl("clip2.mp4"));
        ASSERT_TRUE(waitForStatus(MediaPlayer::Status::ReadyToPlay));
        EXPECT_EQ(watch.opened({fifo}), QStringList{});
        EXPECT_EQ(sink_->actions, (QStringList{"start", "start"}));
    }
}

TEST_F(MpvPlayerTest, MediaThatBreaksOffFailsTheItemWithoutAnEnd) {
    QTemporaryDir dir;
    const QString path = dir.filePath("long.mp4");
    const QString error = support::ClipMaker::make(path, 6, 320, 180);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray clip = file.readAll();
    const QByteArray part = clip.left(clip.size() * 4 / 10);
    struct Case {
        const char* name;
        // The first answer; every later request is dropped unanswered.
        std::function<support::HttpReply()> first;
    };
    const Case cases[] = {
        {"the connection closes at 40 %",
         [&] {
             support::HttpReply reply;
             reply.raw = [&](const support::RawWriter& out) {
                 out.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                          QByteArray::number(clip.size()) + "\r\n\r\n" + part);
             };
             return reply;
         }},
        {"a whole answer of the first 40 %",
         [&] { return support::typedReply(part, "video/mp4"); }},
    };
    AppDataManager::instance().playerLoopModeSet(PlayerManager::PlayerLoopModeContinuous);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::atomic<int> answered{0};
        auto server =
            std::make_unique<support::LoopbackServer>([&](const support::HttpRequestRecord&) {
                if (answered++ == 0) return c.first();
                support::HttpReply refused;
                refused.dropConnection = true;
                return refused;
            });
        sink_->actions.clear();
        const QString url = server->baseUrl() + "/long.mp4";
        auto session = std::make_shared<ListSession>(QStringList{url, clipUrl("clip2.mp4")});
        engine_->setSession(session);
        engine_->reloadPlayerWithUrlStr(url);
        engine_->changeRate(4.0f);
        engine_->play();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                engine_->playerInfoSet();
                return engine_->status() != PlayerManager::PlayerStatusPlaying &&
                       engine_->status() != PlayerManager::PlayerStatusPrepared;
            },
            waitMs));
        // The server is gone for good: no connection is taken any more.
        server.reset();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return engine_->status() == PlayerManager::PlayerStatusFailed; }, waitMs))
            << engine_->status();
        EXPECT_EQ(player()->status(), MediaPlayer::Status::Failed);
        EXPECT_FALSE(player()->hasItem());
        // It played some of the media, but never reached an end.
        EXPECT_GT(engine_->finalMediaTime(), 0.0f);
        EXPECT_LT(engine_->finalMediaTime(), 4.0f);
        // Play loads the failed item again: with its server gone, it fails again.
        engine_->play();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return engine_->status() == PlayerManager::PlayerStatusFailed; }, waitMs));
        engine_->playLogSet();
        EXPECT_EQ(engine_->status(), PlayerManager::PlayerStatusFailed);
        EXPECT_EQ(sink_->actions, (QStringList{"start"}));
        EXPECT_EQ(session->index, 0u);
        // The player's own line says why.
        EXPECT_FALSE(LogCapture::all().filter("Player: the item failed:").isEmpty())
            << LogCapture::all().join("\n").toStdString();
    }
}

TEST_F(MpvPlayerTest, AnItemThatDoesNotLoadInTimeFails) {
    // A host whose answer head drips one byte a second, for far longer than the deadline.
    const QByteArray head =
        "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nX-Padding: " + QByteArray(600, 'a') +
        "\r\n\r\n";
    support::LoopbackServer dripping([&](const support::HttpRequestRecord&) {
        support::HttpReply reply;
        reply.raw = support::drip(QByteArray(), head, 1000);
        return reply;
    });
    engine_->setPlayerFactory([] {
        auto player =
            std::make_unique<MpvPlayer>(MpvPlayer::Options{.video = false, .audio = false});
        player->setLoadDeadline(std::chrono::seconds(2));
        return player;
    });
    AppDataManager::instance().playerLoopModeSet(PlayerManager::PlayerLoopModeContinuous);
    const QString url = dripping.baseUrl() + "/slow.mp4";
    auto session = std::make_shared<ListSession>(QStringList{url, clipUrl("clip1.mp4")});
    engine_->setSession(session);
    LogCapture log;
    engine_->reloadPlayerWithUrlStr(url);
    engine_->play();
    // Spinning the event loop: each file starts once the player has read the log of the one
    // before, on this thread.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dripping.requests().empty(); }, waitMs));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return engine_->status() == PlayerManager::PlayerStatusFailed; }, waitMs));
    EXPECT_EQ(player()->status(), MediaPlayer::Status::Failed);
    EXPECT_FALSE(player()->hasItem());
    EXPECT_EQ(sink_->actions, (QStringList{"start"}));
    EXPECT_EQ(session->index, 0u);
    EXPECT_FALSE(LogCapture::all().filter("did not load within 2 s").isEmpty())
        << LogCapture::all().join("\n").toStdString();
    // The next item of the same player loads as usual (given the usual time).
    player()->setLoadDeadline(std::chrono::seconds(60));
    engine_->reloadPlayerItemWithUrlStr(clipUrl("clip1.mp4"));
    EXPECT_TRUE(waitForStatus(MediaPlayer::Status::ReadyToPlay))
        << LogCapture::all().join("\n").toStdString();
}

// The top-level boxes of an MP4 file, in file order.
struct Box {
    QByteArray type;
    qint64 offset = 0;
    qint64 size = 0;
};
std::vector<Box> topBoxes(const QByteArray& file) {
    std::vector<Box> boxes;
    for (qint64 at = 0; at + 8 <= file.size();) {
        const auto* bytes = reinterpret_cast<const uchar*>(file.constData() + at);
        const qint64 size = qint64(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
        if (size < 8) break;
        boxes.push_back({file.mid(at + 4, 4), at, size});
        at += size;
    }
    return boxes;
}
Box boxOf(const std::vector<Box>& boxes, const QByteArray& type) {
    for (const Box& box : boxes)
        if (box.type == type) return box;
    ADD_FAILURE() << "no " << type.toStdString() << " box";
    return {};
}

// Where the transfer of one file of a media host breaks: an answer that reaches the cut stops
// there (its promised length unmet) and its connection closes; a request for bytes from the cut
// up to `resumeAt` is dropped unanswered; bytes from `resumeAt` on are served (an index at the
// end of the file fetched on a connection of its own).
struct TransferBreak {
    QString file;  // relative to the host's folder
    qint64 cut = 0;
    qint64 resumeAt = std::numeric_limits<qint64>::max();
};

// A media host serving the files of a folder, with single byte ranges, as web servers do.
class MediaHost {
public:
    explicit MediaHost(QString folder, std::optional<TransferBreak> broken = std::nullopt)
        : folder_(std::move(folder)),
          broken_(std::move(broken)),
          server_([this](const support::HttpRequestRecord& request) { return answer(request); }) {}

    // The URL of a file of the folder, its path percent-encoded.
    QString url(const QString& file) const {
        return server_.baseUrl() + '/' + QString::fromLatin1(QUrl::toPercentEncoding(file, "/"));
    }
    const support::LoopbackServer& server() const { return server_; }

private:
    support::HttpReply answer(const support::HttpRequestRecord& request) const {
        const QString file = QUrl::fromPercentEncoding(request.target.mid(1).split('?').first());
        QFile source(QDir(folder_).filePath(file));
        if (file.contains("..") || !source.open(QIODevice::ReadOnly))
            return support::typedReply("no such file\n", "text/plain", 404);
        const QByteArray bytes = source.readAll();
        const qint64 size = bytes.size();
        const QByteArray type = file.endsWith(".m3u8") ? "application/vnd.apple.mpegurl"
                                : file.endsWith(".ts") ? "video/mp2t"
                                                       : "video/mp4";
        qint64 first = 0;
        qint64 last = size - 1;
        static const QRegularExpression rangePattern(QStringLiteral("^bytes=(\\d+)-(\\d*)$"));
        const QRegularExpressionMatch range =
            rangePattern.match(QString::fromLatin1(request.header("Range")));
        if (range.hasMatch()) {
            first = range.captured(1).toLongLong();
            if (!range.captured(2).isEmpty()) last = std::min(last, range.captured(2).toLongLong());
            if (first >= size) {
                support::HttpReply refused = support::typedReply("", type, 416);
                refused.headers << qMakePair(QByteArray("Content-Range"),
                                             "bytes */" + QByteArray::number(size));
                return refused;
            }
        }
        QList<QPair<QByteArray, QByteArray>> headers = {{"Content-Type", type},
                                                        {"Accept-Ranges", "bytes"}};
        if (range.hasMatch())
            headers << qMakePair(QByteArray("Content-Range"), "bytes " + QByteArray::number(first) +
                                                                  '-' + QByteArray::number(last) +
                                                                  '/' + QByteArray::number(size));
        const int status = range.hasMatch() ? 206 : 200;
        if (broken_ && broken_->file == file && first < broken_->resumeAt) {
            support::HttpReply reply;
            if (first >= broken_->cut) {
                reply.dropConnection = true;
                return reply;
            }
            // The promised length, and the body up to the cut.
            QByteArray head = "HTTP/1.1 " + QByteArray::number(status) +
                              (status == 206 ? " Partial Content\r\n" : " OK\r\n");
            for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
            head += "Content-Length: " + QByteArray::number(last - first + 1) + "\r\n\r\n";
            const QByteArray body = bytes.mid(first, std::min(broken_->cut, last + 1) - first);
            reply.raw = [head, body](const support::RawWriter& out) { out.send(head + body); };
            return reply;
        }
        support::HttpReply reply =
            support::typedReply(bytes.mid(first, last - first + 1), type, status);
        reply.headers = headers;
        return reply;
    }

    QString folder_;
    std::optional<TransferBreak> broken_;
    support::LoopbackServer server_;
};

// Media as learning sites serve it, made by ffmpeg: how long it declares itself and how far
// libmpv gets in it.
struct EndCase {
    const char* name;
    enum class Media { Hls, SoundPastPicture } media;
    bool sound;        // false: the player plays no sound (a machine without an output)
    double declared;   // the duration the media declares
    double lastFrame;  // where libmpv stands at its end
};

void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.name;
}

class MediaEndTest : public MpvPlayerTest, public ::testing::WithParamInterface<EndCase> {};

// Continuous play on: the lecture's end is told once, "finish" goes out and the next lecture
// loads, although libmpv stands more than a second short of what the media declares.
TEST_P(MediaEndTest, PlaysToItsTrueEndOnceAndGoesOn) {
    const EndCase& c = GetParam();
    QTemporaryDir media;
    ASSERT_TRUE(media.isValid());
    QString file;
    if (c.media == EndCase::Media::Hls) {
        // A folder name with a space and Hangul, percent-encoded in the URL.
        file = QStringLiteral("강의 1/lecture.m3u8");
        ASSERT_TRUE(QDir(media.path()).mkpath(QStringLiteral("강의 1")));
        const QString error = support::ClipMaker::makeHls(media.filePath(QStringLiteral("강의 1")),
                                                          QStringLiteral("lecture.m3u8"), 18.2, 3);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    } else {
        file = QStringLiteral("lecture.mp4");
        const QString error =
            support::ClipMaker::make(media.filePath(file), {.videoSeconds = 8, .audioSeconds = 11});
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }
    MediaHost host(media.path());
    // Where the lecture stands when its end is told, and the duration it declares: read first
    // thing (the engine loads the next lecture as soon as it hears of the end).
    struct Stand {
        double position = NAN;
        double duration = NAN;
    };
    auto stand = std::make_shared<Stand>();
    engine_->setPlayerFactory([stand, sound = c.sound] {
        auto player =
            std::make_unique<MpvPlayer>(MpvPlayer::Options{.video = false, .audio = false});
        // As libmpv does when no audio output opens: it plays the picture alone.
        if (!sound) mpv_set_property_string(player->handle(), "aid", "no");
        MpvPlayer* const raw = player.get();
        QObject::connect(raw, &MediaPlayer::itemDidPlayToEnd, raw, [stand, raw] {
            if (!std::isnan(stand->position)) return;
            stand->position = raw->itemCurrentTime();
            stand->duration = raw->itemDuration();
        });
        return player;
    });
    LogCapture log;
    const auto session = playContinuously(host.url(file));
    MpvPlayer* const lecture = player();
    ASSERT_NE(lecture->handle(), nullptr) << lecture->errorString().toStdString();
    QSignalSpy ends(lecture, &MediaPlayer::itemDidPlayToEnd);
    ASSERT_TRUE(waitForStatus(MediaPlayer::Status::ReadyToPlay));
    engine_->changeRate(4.0f);
    engine_->play();
    ASSERT_TRUE(waitForActions(3)) << sink_->actions.join(",").toStdString() << "\n"
                                   << LogCapture::all().join("\n").toStdString();
    EXPECT_EQ(sink_->actions, (QStringList{"start", "finish", "start"}));
    EXPECT_EQ(session->index, 1u);
    EXPECT_EQ(player(), lecture);
    // The next lecture loading shows that every notice of this one has been handled.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return std::isfinite(player()->itemCurrentTime()); }, waitMs));
    EXPECT_EQ(ends.count(), 1);
    EXPECT_EQ(player()->status(), MediaPlayer::Status::ReadyToPlay);
    // What made the old rule take this end for a break.
    EXPECT_NEAR(stand->duration, c.declared, 0.1);
    EXPECT_NEAR(stand->position, c.lastFrame, 0.3);
    EXPECT_TRUE(LogCapture::all().filter("Player: the item failed").isEmpty())
        << LogCapture::all().join("\n").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    MediaAsSitesServeIt, MediaEndTest,
    ::testing::Values(EndCase{"HlsWithWholeSecondSegmentLengths", EndCase::Media::Hls, true, 21.0,
                              18.2},
                      EndCase{"Mp4WhoseSoundOutlastsItsPicture", EndCase::Media::SoundPastPicture,
                              true, 11.0, 11.0},
                      EndCase{"Mp4WhoseSoundOutlastsItsPicturePlayedWithoutSound",
                              EndCase::Media::SoundPastPicture, false, 11.0, 8.0}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// A transfer that breaks off for good at one byte of the media.
struct BreakCase {
    const char* name;
    enum class Media { IndexFirst, IndexLast, Hls } media;
    // Where it breaks, given the folder with the media.
    std::function<TransferBreak(const QString& folder)> where;
    // The furthest position the player may give: nothing past the break plays, and a lecture
    // broken before its first frame stays at its start.
    double furthest;
};

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// The MP4 lecture "lecture.mp4", broken at the offset `at` gives from its boxes and its size;
// the index at the end of the file stays within reach.
std::function<TransferBreak(const QString&)> mp4Break(
    std::function<qint64(const std::vector<Box>&, qint64 size)> at) {
    return [at](const QString& folder) {
        const QByteArray bytes = fileBytes(QDir(folder).filePath("lecture.mp4"));
        const std::vector<Box> boxes = topBoxes(bytes);
        const Box moov = boxOf(boxes, "moov");
        const qint64 cut = at(boxes, bytes.size());
        return TransferBreak{"lecture.mp4", cut, moov.offset > cut ? moov.offset : bytes.size()};
    };
}
// The HLS lecture's file `file`, broken at the offset `at` gives from its size.
std::function<TransferBreak(const QString&)> hlsBreak(QString file,
                                                      std::function<qint64(qint64 size)> at) {
    return [file, at](const QString& folder) {
        return TransferBreak{file, at(fileBytes(QDir(folder).filePath(file)).size())};
    };
}
// Into the first sample of the media data: the index is in, no frame is.
qint64 intoTheFirstFrame(const std::vector<Box>& boxes, qint64) {
    return boxOf(boxes, "mdat").offset + 8 + 64;
}
qint64 midData(const std::vector<Box>& boxes, qint64) {
    const Box mdat = boxOf(boxes, "mdat");
    return mdat.offset + mdat.size / 2;
}
qint64 insideTheIndex(const std::vector<Box>& boxes, qint64) {
    const Box moov = boxOf(boxes, "moov");
    return moov.offset + moov.size / 2;
}
qint64 eightBytesShort(const std::vector<Box>&, qint64 size) {
    return size - 8;
}

void PrintTo(const BreakCase& c, std::ostream* out) {
    *out << c.name;
}

class MediaBreakTest : public MpvPlayerTest, public ::testing::WithParamInterface<BreakCase> {};

// Continuous play on: the item fails (status Failed, the failure logged), with no end notice,
// no "finish" and no move to the next lecture, wherever the transfer breaks.
TEST_P(MediaBreakTest, FailsTheItemWithoutAnEnd) {
    const BreakCase& c = GetParam();
    QTemporaryDir media;
    ASSERT_TRUE(media.isValid());
    QString file = QStringLiteral("lecture.mp4");
    if (c.media == BreakCase::Media::Hls) {
        // 3 s segments 0 to 2, and a last one of 0.2 s.
        file = QStringLiteral("lecture.m3u8");
        const QString error = support::ClipMaker::makeHls(media.path(), file, 9.2, 3);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    } else {
        const QString error = support::ClipMaker::make(
            media.filePath(file), {.videoSeconds = 6,
                                   .audioSeconds = 6,
                                   .indexFirst = c.media == BreakCase::Media::IndexFirst});
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }
    const TransferBreak broken = c.where(media.path());
    MediaHost host(media.path(), broken);
    LogCapture log;
    const auto session = playContinuously(host.url(file));
    MpvPlayer* const lecture = player();
    ASSERT_NE(lecture->handle(), nullptr) << lecture->errorString().toStdString();
    QSignalSpy ends(lecture, &MediaPlayer::itemDidPlayToEnd);
    // The furthest position the player gives, also when libmpv pauses at the last frame.
    auto seen = std::make_shared<double>(0.0);
    const auto look = [seen, lecture] {
        const double position = lecture->itemCurrentTime();
        if (std::isfinite(position)) *seen = std::max(*seen, position);
    };
    QObject::connect(lecture, &MediaPlayer::rateChanged, lecture, look);
    engine_->changeRate(4.0f);
    engine_->play();
    // ffmpeg retries a broken read for about 11 s, a few times over when it seeks. A "finish"
    // would come where the failure does.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            look();
            return engine_->status() == PlayerManager::PlayerStatusFailed ||
                   sink_->actions.contains("finish");
        },
        3 * waitMs))
        << engine_->status() << " " << sink_->actions.join(",").toStdString() << "\n"
        << LogCapture::all().join("\n").toStdString();
    // The break was met: some request reached the cut.
    const auto requests = host.server().requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const auto& request) {
        return QUrl::fromPercentEncoding(request.target).endsWith(broken.file);
    }));
    EXPECT_EQ(player(), lecture);
    EXPECT_EQ(lecture->status(), MediaPlayer::Status::Failed);
    EXPECT_FALSE(lecture->hasItem());
    EXPECT_EQ(ends.count(), 0);
    EXPECT_LE(*seen, c.furthest);
    EXPECT_FALSE(sink_->actions.contains("finish")) << sink_->actions.join(",").toStdString();
    EXPECT_EQ(session->index, 0u);
    EXPECT_FALSE(LogCapture::all().filter("Player: the item failed:").isEmpty())
        << LogCapture::all().join("\n").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    TransfersCutShort, MediaBreakTest,
    ::testing::Values(
        BreakCase{"IndexFirstCutInsideTheIndex", BreakCase::Media::IndexFirst,
                  mp4Break(insideTheIndex), 0.5},
        BreakCase{"IndexFirstCutJustAfterTheIndex", BreakCase::Media::IndexFirst,
                  mp4Break(intoTheFirstFrame), 0.5},
        BreakCase{"IndexFirstCutMidFile", BreakCase::Media::IndexFirst, mp4Break(midData), 4.0},
        BreakCase{"IndexFirstCutEightBytesShortOfTheEnd", BreakCase::Media::IndexFirst,
                  mp4Break(eightBytesShort), 6.5},
        BreakCase{"IndexLastCutIntoTheFirstFrame", BreakCase::Media::IndexLast,
                  mp4Break(intoTheFirstFrame), 0.5},
        BreakCase{"IndexLastCutMidData", BreakCase::Media::IndexLast, mp4Break(midData), 4.0},
        BreakCase{"IndexLastCutInsideTheIndex", BreakCase::Media::IndexLast,
                  mp4Break(insideTheIndex), 0.5},
        BreakCase{"IndexLastCutEightBytesShortOfTheEnd", BreakCase::Media::IndexLast,
                  mp4Break(eightBytesShort), 0.5},
        BreakCase{"HlsPlaylistCutInTheMiddle", BreakCase::Media::Hls,
                  hlsBreak("lecture.m3u8", [](qint64 size) { return size / 2; }), 0.5},
        BreakCase{"HlsSegmentCutInTheMiddle", BreakCase::Media::Hls,
                  hlsBreak("segment1.ts", [](qint64 size) { return size / 2; }), 10.0},
        BreakCase{"HlsLastSegmentEightBytesShort", BreakCase::Media::Hls,
                  hlsBreak("segment3.ts", [](qint64 size) { return size - 8; }), 10.0},
        BreakCase{"HlsSegmentGoneFromItsFirstByte", BreakCase::Media::Hls,
                  hlsBreak("segment1.ts", [](qint64) { return qint64(0); }), 10.0}),
    [](const ::testing::TestParamInfo<BreakCase>& info) { return std::string(info.param.name); });

}  // namespace
