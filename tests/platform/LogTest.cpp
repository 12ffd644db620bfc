/*
 * Tests the logging helpers. escapedForLog turns control, line and paragraph separator, and bidi
 * or other format characters into backslash escapes. The three zuvo categories start with debug
 * off. The escaping message handler escapes each message and then passes it to whichever handler
 * was installed before it.
 */
#include "platform/LogCategories.h"

#include "tests/support/QtPrinters.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

TEST(LogTest, EscapesControlSeparatorAndFormatCharacters) {
    struct Case {
        const char* name;
        QString text;
        QString logged;
    };
    const Case cases[] = {
        {"line feed", QStringLiteral("a\nb"), QStringLiteral("a\\nb")},
        {"carriage return", QStringLiteral("a\rb"), QStringLiteral("a\\rb")},
        {"tab", QStringLiteral("a\tb"), QStringLiteral("a\\tb")},
        {"terminal escape", QStringLiteral("a\x1b[2Jb"), QStringLiteral("a\\u001b[2Jb")},
        {"delete", QStringLiteral("a\x7f"), QStringLiteral("a\\u007f")},
        {"C1 next line", QStringLiteral("a\u0085b"), QStringLiteral("a\\u0085b")},
        {"line separator", QStringLiteral("a\u2028b"), QStringLiteral("a\\u2028b")},
        {"paragraph separator", QStringLiteral("a\u2029b"), QStringLiteral("a\\u2029b")},
        {"right-to-left override", QStringLiteral("a\u202eb"), QStringLiteral("a\\u202eb")},
        {"left-to-right mark", QStringLiteral("a\u200eb"), QStringLiteral("a\\u200eb")},
        {"byte-order mark", QStringLiteral("\ufeffab"), QStringLiteral("\\ufeffab")},
        {"format character beyond U+FFFF", QStringLiteral("a\U000E0001b"),
         QStringLiteral("a\\U000e0001b")},
        {"forged lecture id", QStringLiteral("L1\nzuvo.app: FORGED LINE\u202e"),
         QStringLiteral("L1\\nzuvo.app: FORGED LINE\\u202e")},
        {"several in a row", QStringLiteral("\r\n\u2028"), QStringLiteral("\\r\\n\\u2028")},
        {"Hangul", QStringLiteral("강의 1 이어보기"), QStringLiteral("강의 1 이어보기")},
        {"emoji", QStringLiteral("play \U0001F600 now"), QStringLiteral("play \U0001F600 now")},
        {"plain text", QStringLiteral("Error: 404 at http://a/b?c"),
         QStringLiteral("Error: 404 at http://a/b?c")},
        {"empty", QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString logged = LogCategories::escapedForLog(c.text);
        EXPECT_EQ(logged, c.logged);
        // Text with nothing to escape is handed on as it is.
        if (c.text == c.logged) {
            // Equal data pointers show that the result shares the input's buffer instead of
            // copying it. For the empty case both pointers belong to null strings.
            EXPECT_EQ(logged.constData(), c.text.constData());
        }
    }
}

TEST(LogTest, TracesAreOffUnlessARuleTurnsThemOn) {
    struct Case {
        const char* name;
        const QLoggingCategory& category;
    };
    const Case cases[] = {
        {"zuvo.app", zuvoApp()}, {"zuvo.player", zuvoPlayer()}, {"zuvo.platform", zuvoPlatform()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.category.categoryName(), c.name);
        EXPECT_FALSE(c.category.isDebugEnabled());
        // Warnings and criticals are on by default, while debug is not.
        EXPECT_TRUE(c.category.isWarningEnabled());
        EXPECT_TRUE(c.category.isCriticalEnabled());
        // The rule enables debug for exactly one category, and the inner loop checks that it does
        // not spread to the others.
        QLoggingCategory::setFilterRules(QString::fromLatin1(c.name) + ".debug=true");
        EXPECT_TRUE(c.category.isDebugEnabled());
        for (const Case& other : cases) {
            if (&other != &c) {
                EXPECT_FALSE(other.category.isDebugEnabled()) << other.name;
            }
        }
        // Clearing the rules restores the defaults, so each case starts with debug off.
        QLoggingCategory::setFilterRules(QString());
        EXPECT_FALSE(c.category.isDebugEnabled());
    }
}

// What reaches the handler that was in place before the program's own.
QStringList& received() {
    // A function-local static collects the lines because a message handler is a plain function
    // pointer and cannot capture anything.
    static QStringList lines;
    return lines;
}

void receive(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Type, category and text are all recorded, so the expectation below checks all three.
    received() << QStringLiteral("%1 %2: %3")
                      .arg(type == QtWarningMsg    ? "warning"
                           : type == QtCriticalMsg ? "critical"
                                                   : "other",
                           QLatin1String(context.category), message);
}

TEST(LogTest, TheHandlerEscapesEveryMessageAndHandsItOn) {
    // Installing receive first makes it the handler that the escaping handler passes messages on
    // to. outer is kept so the test runner's own handler can be put back afterwards.
    const QtMessageHandler outer = qInstallMessageHandler(&receive);
    LogCategories::installEscapingMessageHandler();
    LogCategories::installEscapingMessageHandler();  // a second call changes nothing
    qCWarning(zuvoApp).noquote() << "Selected lecture 0 lectureId"
                                 << QStringLiteral("L1\nzuvo.app: FORGED LINE\u202e");
    qCCritical(zuvoPlayer).noquote() << QStringLiteral("libmpv [ffmpeg] \u2028강의\t1");
    qCWarning(zuvoPlatform) << "plain";
    qInstallMessageHandler(outer);
    // Only the escaped characters change: the tab and U+2028 become escapes while the Hangul
    // stays, and the injected newline becomes \n, so each message arrives as a single line.
    EXPECT_EQ(
        received(),
        (QStringList{
            "warning zuvo.app: Selected lecture 0 lectureId L1\\nzuvo.app: FORGED LINE\\u202e",
            "critical zuvo.player: libmpv [ffmpeg] \\u2028강의\\t1",
            "warning zuvo.platform: plain"}));
}

}  // namespace
