// libmpv's own messages in the program's log: at their own level, under the player's category.
#include "platform/LogCategories.h"
#include "player/MpvPlayer.h"
#include "tests/support/ClipMaker.h"
#include "tests/support/DemoSite.h"
#include "tests/support/QtPrinters.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

constexpr int kWaitMs = 60000;
const QString kUser = QStringLiteral("clipviewer02");
const QString kPassword = QStringLiteral("Hv3Qx9Lm2Rt6Wp8Z");

struct Line {
    QtMsgType type;
    QString text;
};

// libmpv's lines the player logs while a capture lives.
class LibmpvLines {
public:
    LibmpvLines() {
        std::lock_guard lock(mutex());
        lines().clear();
        previous_ = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
                if (QLatin1String(context.category) != QLatin1String("zuvo.player") ||
                    !message.startsWith(QLatin1String("libmpv [")))
                    return;
                std::lock_guard lock(mutex());
                lines().push_back({type, message});
            });
    }
    ~LibmpvLines() { qInstallMessageHandler(previous_); }
    static std::vector<Line> all() {
        std::lock_guard lock(mutex());
        return lines();
    }
    static QString joined() {
        QString text;
        for (const Line& line : all()) text += QString::number(line.type) + ' ' + line.text + '\n';
        return text;
    }

private:
    static std::vector<Line>& lines() {
        static std::vector<Line> captured;
        return captured;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    QtMessageHandler previous_;
};

TEST(MpvPlayerLog, LibmpvMessagesPassAtTheirLevelAndTracesOnlyWhenAskedFor) {
    QTemporaryDir clips;
    const QString error = support::ClipMaker::make(clips.filePath("clip.mp4"), 1, 320, 180);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    QJsonObject config = support::DemoSite::defaultConfig();
    config["mediaDir"] = clips.path();
    config["mediaCredential"] = kUser + ':' + kPassword;
    support::DemoSite site(config);
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    const QString media =
        QStringLiteral("http://%1:%2@127.0.0.1:%3/media/").arg(kUser, kPassword).arg(site.port());

    struct Case {
        const char* name;
        QString rules;
        bool traced;  // libmpv's information and traces come too
    };
    const Case cases[] = {
        {"no rules", QString(), false},
        {"player traces on", "zuvo.player.debug=true", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QLoggingCategory::setFilterRules(c.rules);
        LibmpvLines capture;
        {
            MpvPlayer player(MpvPlayer::Options{.video = false, .audio = false});
            ASSERT_NE(player.handle(), nullptr) << player.errorString().toStdString();
            player.loadItem(media + "clip.mp4");
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return player.status() == MediaPlayer::Status::ReadyToPlay; }, kWaitMs));
            player.loadItem(media + "missing.mp4");
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return player.status() == MediaPlayer::Status::Failed; }, kWaitMs));
        }
        QLoggingCategory::setFilterRules(QString());

        const std::vector<Line> lines = LibmpvLines::all();
        bool failure = false;
        bool below = false;
        bool openingTraced = false;
        for (const Line& line : lines) {
            failure = failure || line.type == QtCriticalMsg;
            below = below || line.type == QtDebugMsg || line.type == QtInfoMsg;
            openingTraced =
                openingTraced || (line.type == QtDebugMsg && line.text.contains("Opening") &&
                                  line.text.contains("/media/clip.mp4"));
            EXPECT_FALSE(line.text.contains(kPassword)) << line.text.toStdString();
            EXPECT_FALSE(line.text.contains(kUser)) << line.text.toStdString();
        }
        // The media that cannot be opened is an error of libmpv's: reported as one.
        EXPECT_TRUE(failure) << LibmpvLines::joined().toStdString();
        EXPECT_EQ(below, c.traced) << LibmpvLines::joined().toStdString();
        EXPECT_EQ(openingTraced, c.traced) << LibmpvLines::joined().toStdString();
    }
}

}  // namespace
