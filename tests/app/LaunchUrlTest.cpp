#include <gtest/gtest.h>

#include "app/LibraryPath.h"
#include "app/SiteManager.h"

namespace {

// The launch URL as it arrives, through both decodings, to the launch parameters (or refusal).
std::optional<QVariantMap> parse(const QString& eventUrl) {
    const std::optional<QString> once = SiteManager::removingPercentEncoding(eventUrl);
    if (!once) return std::nullopt;
    return SiteManager::launchParametersFromUrl(*once);
}

const QString kFull = QStringLiteral(
    "zuvoplayer://lms.example.com?s=QXDE&u=test01&c=266&p=110053"
    "&t=stream&l=4502&sid=high&e=__0");

TEST(LaunchUrl, FullUrlGivesExactlyTheNineParameters) {
    const auto parameters = parse(kFull + QStringLiteral("&al=false"));
    ASSERT_TRUE(parameters);
    const QVariantMap expected{
        {"siteId", "QXDE"},  {"userId", "test01"},   {"courseId", "266"},
        {"payId", "110053"}, {"linkType", "stream"}, {"lectureId", "4502"},
        {"saleId", "high"},  {"extraId", "__0"},     {"lmsDomain", "lms.example.com"},
    };
    EXPECT_EQ(*parameters, expected);
}

TEST(LaunchUrl, ValueDecodingRules) {
    struct Case {
        const char* query;  // replaces "e=__0" at the end of the full URL
        const char* extraId;
    };
    const Case cases[] = {
        {"e=a+b%2520c", "a b c"},         // first decoding over the whole URL, "+", second decoding
        {"e=x=y", "x"},                   // text after a second "=" is dropped
        {"e=first&e=second", "second"},   // a later key overwrites
        {"e=%25E2%2582%25AC", "\u20ac"},  // UTF-8 through both decodings
        {"e=ok&e", "ok"},                 // a part without "=" carries nothing
    };
    for (const Case& c : cases) {
        QString url = kFull;
        url.replace(QStringLiteral("e=__0"), QString::fromUtf8(c.query));
        const auto parameters = parse(url);
        ASSERT_TRUE(parameters) << c.query;
        EXPECT_EQ(parameters->value("extraId").toString(), QString::fromUtf8(c.extraId)) << c.query;
    }
}

TEST(LaunchUrl, ValuesPassedOnToTheSiteTakeAnyText) {
    struct Case {
        const char* from;
        const char* to;  // in the URL as it arrives
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"e=__0", "e=a%20b", "extraId", "a b"},  // a space after the first decoding
        {"e=__0", "e=a b", "extraId", "a b"},
        {"sid=high", "sid=50%25", "saleId", "50%"},  // "%" that does not decode again
        {"sid=high", "sid=%25zz", "saleId", "%zz"},
        {"e=__0", "e=%25FF", "extraId", "%FF"},  // would decode to bytes that are not UTF-8
        {"p=110053", "p=%7B1%7D", "payId", "{1}"},
        {"u=test01", "u=a%7Cb", "userId", "a|b"},
        {"u=test01", "u=a|b{c}", "userId", "a|b{c}"},
        // The file-name ids take them too when they decode and stay plain names.
        {"s=QXDE", "s=a%2520b", "siteId", "a b"},
        {"c=266", "c=%7B266%7D", "courseId", "{266}"},
        {"l=4502", "l=45%7C02", "lectureId", "45|02"},
    };
    for (const Case& c : cases) {
        QString url = kFull;
        url.replace(QString::fromUtf8(c.from), QString::fromUtf8(c.to));
        const auto parameters = parse(url);
        ASSERT_TRUE(parameters) << url.toStdString();
        EXPECT_EQ(parameters->value(QString::fromUtf8(c.key)).toString(),
                  QString::fromUtf8(c.value))
            << url.toStdString();
        EXPECT_EQ(parameters->size(), 9) << url.toStdString();
    }
}

TEST(LaunchUrl, HostKeepsItsCaseAndDropsPortAndUserInfo) {
    QString url = kFull;
    url.replace(QStringLiteral("lms.example.com"), QStringLiteral("user@LMS.Example.com:8443"));
    const auto parameters = parse(url);
    ASSERT_TRUE(parameters);
    EXPECT_EQ(parameters->value("lmsDomain").toString(), QStringLiteral("LMS.Example.com"));
}

TEST(LaunchUrl, CommaSeparatedLecturesAreAccepted) {
    QString url = kFull;
    url.replace(QStringLiteral("l=4502"), QStringLiteral("l=4502,4503"));
    const auto parameters = parse(url);
    ASSERT_TRUE(parameters);
    EXPECT_EQ(parameters->value("lectureId").toString(), QStringLiteral("4502,4503"));
}

// Lecture ids are prepared one by one and never become file names on the launch road: empty
// pieces are kept as they are. At most 1,024 pieces are taken.
TEST(LaunchUrl, LectureIdPieces) {
    const QString ids1024 = QStringList(1024, QStringLiteral("4502")).join(QLatin1Char(','));
    const QString empty1024(1023, QLatin1Char(','));
    struct Case {
        const char* name;
        QString lectureIds;  // as it stands in the URL, and as it must be taken
        bool accepted;
    };
    const Case cases[] = {
        {"a trailing empty piece", "4501,", true},
        {"a leading empty piece", ",4501", true},
        {"only empty pieces", ",", true},
        {"an empty piece in the middle", "4501,,4503", true},
        {"1,024 ids", ids1024, true},
        {"1,024 empty pieces", empty1024, true},
        {"1,025 ids", ids1024 + QStringLiteral(",4503"), false},
        {"1,025 empty pieces", empty1024 + QLatin1Char(','), false},
        {"1,025 ids, the last one empty", ids1024 + QLatin1Char(','), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString url = kFull;
        url.replace(QStringLiteral("l=4502"), QStringLiteral("l=") + c.lectureIds);
        const auto parameters = parse(url);
        ASSERT_EQ(parameters.has_value(), c.accepted);
        if (parameters) {
            EXPECT_EQ(parameters->value("lectureId").toString(), c.lectureIds);
        }
    }
}

// Site, course and lecture ids holding a control, format, line separator or paragraph separator
// character are refused, whether the character comes through the first decoding or the second.
TEST(LaunchUrl, IdsWithControlOrFormatCharactersAreRefused) {
    const struct {
        const char* name;
        char32_t character;
    } characters[] = {
        {"line separator U+2028 (Zl)", 0x2028},
        {"paragraph separator U+2029 (Zp)", 0x2029},
        {"right-to-left override U+202E (Cf)", 0x202E},
        {"left-to-right mark U+200E (Cf)", 0x200E},
        {"byte order mark U+FEFF (Cf)", 0xFEFF},
        {"bell U+0007 (Cc)", 0x07},
        {"next line U+0085 (Cc)", 0x85},
        {"language tag U+E0001 (Cf, beyond 16 bits)", 0xE0001},
    };
    const struct {
        const char* from;
        const char* prefix;  // the text before the character in the new value
    } places[] = {
        {"s=QXDE", "s=QX"}, {"c=266", "c=26"}, {"l=4502", "l=45"}, {"l=4502", "l=4501,45"}};
    for (const auto& character : characters) {
        // One code point (QString::fromUcs4 would take U+FEFF for a byte order mark and drop it).
        const QByteArray utf8 = QStringView(QChar::fromUcs4(character.character)).toUtf8();
        const QByteArray once = utf8.toPercentEncoding();  // "%E2%80%A8"
        QByteArray twice = once;
        twice.replace("%", "%25");  // "%25E2%2580%25A8"
        for (const auto& place : places) {
            for (const QByteArray& encoded : {once, twice}) {
                SCOPED_TRACE(std::string(character.name) + " in " + place.prefix + " as " +
                             encoded.toStdString());
                QString url = kFull;
                url.replace(QString::fromUtf8(place.from), QString::fromUtf8(place.prefix) +
                                                               QString::fromLatin1(encoded) +
                                                               QStringLiteral("2"));
                QString reason;
                const std::optional<QString> decoded = SiteManager::removingPercentEncoding(url);
                ASSERT_TRUE(decoded);
                EXPECT_FALSE(SiteManager::launchParametersFromUrl(*decoded, &reason));
                EXPECT_TRUE(reason.contains(QLatin1String("not a usable name")))
                    << reason.toStdString();
            }
        }
    }
    // Visible letters of any script stay usable.
    QString url = kFull;
    url.replace(QStringLiteral("c=266"), QStringLiteral("c=%EA%B0%95%EC%9D%98"));
    url.replace(QStringLiteral("l=4502"), QStringLiteral("l=caf%C3%A9,%EA%B0%95"));
    const auto parameters = parse(url);
    ASSERT_TRUE(parameters);
    EXPECT_EQ(parameters->value("courseId").toString(), QStringLiteral("강의"));
    EXPECT_EQ(parameters->value("lectureId").toString(), QStringLiteral("café,강"));
}

TEST(LaunchUrl, RefusedUrls) {
    struct Case {
        const char* from;
        const char* to;
    };
    const Case cases[] = {
        {"zuvoplayer://", "https://"},                      // another scheme
        {"zuvoplayer://lms.example.com", "zuvoplayer://"},  // no host
        {"&u=test01", ""},                                  // a missing value
        {"u=test01", "u="},                                 // an empty value
        {"sid=high", "sid=%zz"},                            // the whole-string decoding fails
        {"s=QXDE", "s=.."},                                 // site id not usable as a folder name
        {"s=QXDE", "s=."},
        {"s=QXDE", "s=a%252Fb"},           // "/" after decoding
        {"s=QXDE", "s=a%5Cb"},             // "\"
        {"c=266", "c=..%252F..%252Fetc"},  // path traversal in the course id
        {"c=266", "c=%2500"},              // NUL
        {"s=QXDE", "s=QX%2509DE"},         // a tab
        {"c=266", "c=26%250A6"},           // a line break
        {"l=4502", "l=4502,45%2509"},      // a tab in one lecture piece
        {"l=4502", "l=4502,.."},           // a traversal piece
        // The ids that become file names must decode a second time.
        {"s=QXDE", "s=50%25"},
        {"c=266", "c=%25zz"},
        {"l=4502", "l=4502,%25FF"},  // bytes that are not UTF-8
        {"zuvoplayer://lms.example.com", "zuvoplayer://lms example.com"},  // not a URL
    };
    for (const Case& c : cases) {
        QString url = kFull;
        url.replace(QString::fromUtf8(c.from), QString::fromUtf8(c.to));
        EXPECT_FALSE(parse(url)) << url.toStdString();
    }
    QString longSite = kFull;
    longSite.replace(QStringLiteral("s=QXDE"),
                     QStringLiteral("s=") + QString(256, QLatin1Char('a')));
    EXPECT_FALSE(parse(longSite));
}

TEST(LibraryPath, ComponentCheck) {
    struct Case {
        QString name;
        bool safe;
    };
    const Case cases[] = {
        {"QXDE", true},
        {"266", true},
        {"lecture.json", true},
        {"..a", true},
        {QString(255, QLatin1Char('x')), true},
        {QString(256, QLatin1Char('x')), false},
        {QString(85, QChar(0xAC00)), true},   // 255 bytes of UTF-8
        {QString(86, QChar(0xAC00)), false},  // 258 bytes
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {QString("a") + QChar(u'\0') + "b", false},
        {"a\tb", false},
        {"a\nb", false},
        {"a\rb", false},
        {"\x1b[31m", false},
        {QString("a") + QChar(0x7F), false},
        {QString("a") + QChar(0x85), false},  // C1 "next line"
        {"a b", true},
        {QString("caf") + QChar(0xE9), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LibraryPath::isSafeComponent(c.name), c.safe) << c.name.toStdString();
}

TEST(LibraryPath, RelativePathsAndContainment) {
    EXPECT_TRUE(LibraryPath::isSafeRelativePath("PravikPlayer/QXDE/266"));
    EXPECT_FALSE(LibraryPath::isSafeRelativePath("PravikPlayer/../etc"));
    EXPECT_FALSE(LibraryPath::isSafeRelativePath("/PravikPlayer"));
    EXPECT_FALSE(LibraryPath::isSafeRelativePath("PravikPlayer//x"));
    EXPECT_FALSE(LibraryPath::isSafeRelativePath(""));

    EXPECT_TRUE(LibraryPath::isInside("/data/PravikPlayer", "/data/PravikPlayer"));
    EXPECT_TRUE(LibraryPath::isInside("/data/PravikPlayer", "/data/PravikPlayer/QXDE/x.json"));
    EXPECT_FALSE(LibraryPath::isInside("/data/PravikPlayer", "/data/PravikPlayer/../secret"));
    EXPECT_FALSE(LibraryPath::isInside("/data/PravikPlayer", "/data/PravikPlayerX/a"));
    EXPECT_FALSE(LibraryPath::isInside("/data/PravikPlayer", "/etc/passwd"));
}

}  // namespace
