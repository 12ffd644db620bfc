// What the zuvoplayer program prints while it runs against the demo site on 127.0.0.1: text
// from outside never breaks or turns a line around, and its traces follow Qt's logging rules.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>

#include "tests/support/DemoSite.h"
#include "tests/support/PlayerRun.h"
#include "tests/support/QtPrinters.h"

#ifndef ZUVO_PLAYER_BIN
#define ZUVO_PLAYER_BIN ""
#endif

namespace {

constexpr int kEventWaitMs = 90000;

#define REQUIRE_PROGRAM()                                                        \
    do {                                                                         \
        if (QString(ZUVO_PLAYER_BIN).isEmpty()) GTEST_SKIP() << "no zuvoplayer"; \
    } while (0)

const QString kForgedLine = QStringLiteral("zuvo.app: FORGED LINE");

// The demo catalogue with the first lecture's id replaced by `lectureId`.
QJsonObject configWithFirstLectureId(const QString& lectureId) {
    QJsonObject config = support::DemoSite::defaultConfig("DEMO1", "AES");
    QJsonArray courses = config.value("courses").toArray();
    QJsonObject course = courses.at(0).toObject();
    QJsonArray lectures = course.value("lectures").toArray();
    QJsonObject first = lectures.at(0).toObject();
    first["lectureId"] = lectureId;
    lectures.replace(0, first);
    course["lectures"] = lectures;
    courses.replace(0, course);
    config["courses"] = courses;
    return config;
}

TEST(LogOutput, TextFromOutsideIsEscapedInEveryLine) {
    REQUIRE_PROGRAM();
    struct Case {
        const char* name;
        QString firstLectureId;  // in the site's lecture list
        QString launchUrl;
        // What the program has logged by the time the line that would carry the text is out:
        // the selection it logs next, or the launch line, taken or refused.
        QRegularExpression logged;
        // The text as the program must log it, when it logs it.
        QString escaped;
    };
    QString courseUrl = support::DemoSite::launchUrl("DEMO1", "4502");
    courseUrl.replace(
        "c=266",
        "c=" + QString::fromLatin1(QUrl::toPercentEncoding("266\u2028" + kForgedLine + "\u202e")));
    const Case cases[] = {
        // The launched lecture is not in the list: the first one is selected, and logged.
        {"lecture record", "L1\n" + kForgedLine + "\u202e",
         support::DemoSite::launchUrl("DEMO1", "4501"),
         QRegularExpression("zuvo\\.app: Player: load [^\\n]*\\n"),
         "Selected lecture 0 lectureId L1\\n" + kForgedLine + "\\u202e"},
        {"launch URL", "4501", courseUrl,
         QRegularExpression("zuvo\\.app: Launch (1 for site|URL refused)[^\\n]*\\n"), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::DemoSite site(configWithFirstLectureId(c.firstLectureId));
        ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
        support::PlayerRun run(site.setupUrl());
        run.start(c.launchUrl);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return c.logged.match(run.log()).hasMatch(); }, kEventWaitMs))
            << run.log().toStdString();

        const QString output = run.log();
        for (const QString& line : output.split('\n'))
            EXPECT_FALSE(line.startsWith(kForgedLine)) << line.toStdString();
        for (const QChar raw : {QChar(u'\r'), QChar(0x2028), QChar(0x2029), QChar(0x202e)})
            EXPECT_FALSE(output.contains(raw)) << "U+" << std::hex << unsigned(raw.unicode());
        // The forged text appears only escaped.
        const qsizetype forged = output.count(kForgedLine);
        const qsizetype escaped = output.count("\\n" + kForgedLine + "\\u202e") +
                                  output.count("\\u2028" + kForgedLine + "\\u202e");
        EXPECT_EQ(forged, escaped) << output.toStdString();
        if (!c.escaped.isEmpty()) {
            EXPECT_TRUE(output.contains(c.escaped)) << output.toStdString();
        }
    }
}

TEST(LogOutput, TracesFollowTheLoggingRules) {
    REQUIRE_PROGRAM();
    // Traces of one launch, each logged before something seen from outside: a request the
    // site records, or a file in the library.
    const QStringList traces = {
        "zuvo.app: Launch URL received",
        "zuvo.app: Launch 1 for site DEMO1 course 266 lecture 4502",
        "zuvo.app: trying to create path at : ",
        "zuvo.app: result code : 101",
        "zuvo.app: course request JSON : ",
        "zuvo.app: Play list built with 3 lectures",
        "zuvo.app: Selected lecture 1 lectureId 4502",
        "zuvo.app: Player: load ",
        "zuvo.app: bytesRead: ",
        "zuvo.app: RES: ",
    };
    struct Case {
        const char* name;
        QString rules;  // QT_LOGGING_RULES; none when null
        bool traced;
    };
    const Case cases[] = {
        {"no rules", QString(), false},
        {"app traces on", "zuvo.app.debug=true", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::DemoSite site;
        ASSERT_TRUE(site.isRunning()) << site.errorString().toStdString();
        support::PlayerRun run(site.setupUrl());
        run.setEnvironment("QT_LOGGING_RULES", c.rules);
        const int program = run.start(support::DemoSite::launchUrl("DEMO1", "4502"));

        // The launched lecture's "start" reached the site, and the lecture list and both images
        // are in the library: every trace above has been logged, or not, by then.
        ASSERT_TRUE(site.waitForRecords(
            [](const std::vector<QJsonObject>& records) {
                for (const QJsonObject& record : records)
                    if (record.value("request").toObject().value("action").toString() == "start")
                        return true;
                return false;
            },
            kEventWaitMs))
            << run.log(program).toStdString();
        const QString siteFolder = run.libraryRoot() + "/DEMO1";
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return QFileInfo::exists(siteFolder + "/266/lecture.json") &&
                       QFileInfo::exists(siteFolder + "/icon.png") &&
                       QFileInfo::exists(siteFolder + "/splash.png");
            },
            kEventWaitMs));
        // A launch URL refused after all of them: its warning shows whatever the rules.
        const int refused = run.start("zuvoplayer://127.0.0.1?s=DEMO1");
        ASSERT_TRUE(run.waitForExit(refused));
        EXPECT_EQ(run.exitCode(refused), 0);
        ASSERT_TRUE(run.waitForLog("zuvo.app: Launch URL refused: missing value", program))
            << run.log(program).toStdString();

        const QString output = run.log(program);
        for (const QString& trace : traces)
            EXPECT_EQ(output.contains(trace), c.traced) << trace.toStdString();
        EXPECT_EQ(run.log(refused).contains("zuvo.app: "), c.traced)
            << run.log(refused).toStdString();
    }
}

}  // namespace
