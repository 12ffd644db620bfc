// The zuvoplayer program playing lectures from the demo site on 127.0.0.1: what its play logs
// report across lectures, and what it does when a lecture's media breaks off.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include "tests/support/ClipMaker.h"
#include "tests/support/DemoSite.h"
#include "tests/support/PlayerRun.h"
#include "tests/support/QtPrinters.h"

#ifndef ZUVO_PLAYER_BIN
#define ZUVO_PLAYER_BIN ""
#endif

namespace {

// The bound of a wait for something the program does: generous, as a loaded machine starts
// the program, its player and its worker threads late; a wait that sees its event ends at once.
constexpr int kEventWaitMs = 90000;
const QString kCredential = QStringLiteral("lecturer:playback-e2e-s3cret");
// Every stream URL carries it in its query, as a site's signed media links do.
const QString kToken = QStringLiteral("tok3n-from-the-site-9f2c");

// The settings of every run: the media credential, and continuous play on.
QVariantMap runSettings() {
    return {{"APP_INFO_KEY_MEDIA_CREDENTIAL", kCredential}, {"APP_INFO_KEY_PLAYER_LOOPMODE", 1}};
}

#define REQUIRE_PROGRAM()                                                        \
    do {                                                                         \
        if (QString(ZUVO_PLAYER_BIN).isEmpty()) GTEST_SKIP() << "no zuvoplayer"; \
    } while (0)

// A media folder with lecture1..3 of the given lengths, and the demo catalogue serving them
// with stream URLs that carry the token.
class PlaybackEndToEnd : public ::testing::Test {
protected:
    QJsonObject configWithClips(const std::map<QString, int>& seconds) {
        for (const auto& [name, length] : seconds) {
            const QString error = support::ClipMaker::make(media_.filePath(name), length, 320, 180);
            EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        }
        QJsonObject config = support::DemoSite::defaultConfig("DEMO1", "AES");
        config["mediaDir"] = media_.path();
        config["mediaCredential"] = kCredential;
        QJsonArray courses = config.value("courses").toArray();
        QJsonObject course = courses.at(0).toObject();
        QJsonArray lectures = course.value("lectures").toArray();
        for (qsizetype i = 0; i < lectures.size(); ++i) {
            QJsonObject lecture = lectures.at(i).toObject();
            lecture["streamUrl"] = lecture.value("streamUrl").toString() + "?token=" + kToken;
            lectures.replace(i, lecture);
        }
        course["lectures"] = lectures;
        courses.replace(0, course);
        config["courses"] = courses;
        return config;
    }

    // The running play logs the site received ("start", "update", "finish"), in order.
    static std::vector<QJsonObject> runningLogs(const support::DemoSite& site) {
        std::vector<QJsonObject> logs;
        for (const QJsonObject& line : site.records("playlog")) {
            const QJsonObject request = line.value("request").toObject();
            if (request.value("action").toString() != "prepare") logs.push_back(request);
        }
        return logs;
    }
    static double seconds(const QJsonObject& log, const char* key) {
        return log.value(key).toVariant().toDouble();
    }

    QTemporaryDir media_;
};

TEST_F(PlaybackEndToEnd, ContinuousPlayIntoAShortLectureReportsOnlyItsOwnPositions) {
    REQUIRE_PROGRAM();
    // The launched lecture runs 8 s, the next one 3 s.
    support::DemoSite site(
        configWithClips({{"lecture1.mp4", 3}, {"lecture2.mp4", 8}, {"lecture3.mp4", 3}}));
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    support::PlayerRun run(site.setupUrl(), runSettings());
    run.start(support::DemoSite::launchUrl("DEMO1", "4502"));

    // The items in the order they were loaded, each named by the study id of its "start".
    const auto studies = [&] {
        QStringList ids;
        for (const QJsonObject& log : runningLogs(site))
            if (log.value("action").toString() == "start") ids << log.value("studyId").toString();
        return ids;
    };
    // Wait for the short lecture's "finish": all of its logs are in by then.
    const auto shortFinished = [&] {
        const QStringList ids = studies();
        if (ids.size() < 2) return false;
        for (const QJsonObject& log : runningLogs(site))
            if (log.value("action").toString() == "finish" &&
                log.value("studyId").toString() == ids[1])
                return true;
        return false;
    };
    ASSERT_TRUE(QTest::qWaitFor(shortFinished, kEventWaitMs))
        << run.log().toStdString() << "\nsite: " << site.records().size() << " lines, studies "
        << studies().size();

    const QString longStudy = studies()[0];
    const QString shortStudy = studies()[1];
    double longFurthest = 0;
    QStringList shortActions;
    for (const QJsonObject& log : runningLogs(site)) {
        const QString study = log.value("studyId").toString();
        const QString action = log.value("action").toString();
        if (study == longStudy)
            longFurthest = std::max(longFurthest, seconds(log, "finalMediaTime"));
        if (study != shortStudy) continue;
        SCOPED_TRACE(action.toStdString());
        shortActions << action;
        // Nothing of the 8 s lecture: every position within the short lecture's 3 s.
        EXPECT_LE(seconds(log, "lastMediaTime"), 3.2);
        EXPECT_LE(seconds(log, "finalMediaTime"), 3.2);
        if (action == "start") {
            EXPECT_EQ(seconds(log, "lastMediaTime"), 0.0);
            EXPECT_EQ(seconds(log, "finalMediaTime"), 0.0);
        }
    }
    // The long lecture did get far beyond the short one's length first.
    EXPECT_GT(longFurthest, 6.0);
    EXPECT_EQ(shortActions.first(), "start");
    EXPECT_EQ(shortActions.last(), "finish");
    EXPECT_FALSE(run.log().contains(kToken));
}

TEST_F(PlaybackEndToEnd, MediaThatStopsForGoodAt40PercentIsNoEndOfTheLecture) {
    REQUIRE_PROGRAM();
    QJsonObject config =
        configWithClips({{"lecture1.mp4", 3}, {"lecture2.mp4", 8}, {"lecture3.mp4", 3}});
    // The launched lecture's media stops at 40 % of its file, and its host takes no more.
    config["faults"] = QJsonObject{{"media:lecture2.mp4", QJsonObject{{"cutAtFraction", 0.4}}}};
    support::DemoSite site(config);
    ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
    support::PlayerRun run(site.setupUrl(), runSettings());
    run.start(support::DemoSite::launchUrl("DEMO1", "4502"));

    ASSERT_TRUE(QTest::qWaitFor([&] { return run.log().contains("Player: the item failed"); },
                                kEventWaitMs))
        << run.log().toStdString();
    // The body was cut as planned, and the failure took the place of the end of the lecture:
    // no "finish", no move to the next lecture.
    bool cut = false;
    for (const QJsonObject& line : site.records("media")) {
        cut = cut || line.value("note").toString().startsWith("cut after");
        EXPECT_NE(line.value("path").toString(), "/media/lecture3.mp4");
    }
    EXPECT_TRUE(cut);
    QStringList actions;
    for (const QJsonObject& log : runningLogs(site)) {
        actions << log.value("action").toString();
        EXPECT_EQ(log.value("lectureId").toString(), "4502");
    }
    EXPECT_FALSE(actions.contains("finish")) << actions.join(",").toStdString();
    EXPECT_EQ(actions.count("start"), 1);
    for (const QJsonObject& line : site.records("playlog"))
        EXPECT_NE(line.value("request").toObject().value("lectureId").toString(), "4503");
    // The stream URL's token and the media credential appear in no line of the program's.
    EXPECT_FALSE(run.log().contains(kToken)) << run.log().toStdString();
    EXPECT_FALSE(run.log().contains("playback-e2e-s3cret"));
}

}  // namespace
