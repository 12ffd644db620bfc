/*
 * Checks TextEncoding decode, encode and isKnown against charset names. It covers round trips for
 * several encodings under different letter cases and aliases, refusal of invalid bytes and of
 * characters the target cannot hold, and refusal of unknown names and names with iconv-style
 * option suffixes. It also checks that empty input gives an empty but present result and that a
 * large input converts in full. decode and encode return optionals where an empty optional means
 * refusal, so each case checks presence before it compares the value.
 */
#include "platform/TextEncoding.h"

#include <gtest/gtest.h>

namespace {

// One case checked in both directions: the bytes must decode to text, and the text must encode
// back to the same bytes.
struct RoundTrip {
    const char* name;
    QString text;
    QByteArray bytes;
};

TEST(TextEncodingTest, DecodesAndEncodesByIanaName) {
    const RoundTrip cases[] = {
        {"utf-8", QStringLiteral("h\u00e9 \ud55c"), QByteArray("h\xc3\xa9 \xed\x95\x9c")},
        {"UTF-8", QStringLiteral("abc"), QByteArray("abc")},
        {"iso-8859-1", QStringLiteral("caf\u00e9"), QByteArray("caf\xe9")},
        {"latin1", QStringLiteral("\u00e9"), QByteArray("\xe9")},
        {"euc-kr", QStringLiteral("\ud55c\uad6d\uc5b4"), QByteArray::fromHex("c7d1b1b9beee")},
        {"EUC-KR", QStringLiteral("\ud55c\uad6d\uc5b4"), QByteArray::fromHex("c7d1b1b9beee")},
        {"ks_c_5601-1987", QStringLiteral("\ud55c\uad6d\uc5b4"),
         QByteArray::fromHex("c7d1b1b9beee")},
        // A syllable outside KS X 1001: Korean servers labelled EUC-KR send code page 949.
        {"euc-kr", QStringLiteral("\ub620"), QByteArray::fromHex("8c63")},
        {"ks_c_5601-1987", QStringLiteral("\ub620"), QByteArray::fromHex("8c63")},
        {"shift_jis", QStringLiteral("\u65e5\u672c"), QByteArray::fromHex("93fa967b")},
        {"utf-16le", QStringLiteral("A"), QByteArray("A\0", 2)},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        // The name goes through fromLatin1, and the same name is used both ways, so the decoder
        // and encoder must agree byte for byte.
        const auto text = TextEncoding::decode(c.bytes, QString::fromLatin1(c.name));
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, c.text);
        const auto bytes = TextEncoding::encode(c.text, QString::fromLatin1(c.name));
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(*bytes, c.bytes);
    }
}

TEST(TextEncodingTest, RefusesInvalidInputInsteadOfReplacingIt) {
    // Invalid or truncated sequences never decode to replacement characters.
    EXPECT_FALSE(TextEncoding::decode(QByteArray("\xff\xfe\xfd"), QStringLiteral("utf-8")));
    // "ab" followed by a lead byte with no continuation: the whole decode is refused rather than
    // yielding a partial "ab".
    EXPECT_FALSE(TextEncoding::decode(QByteArray("ab\xc3"), QStringLiteral("utf-8")));
    EXPECT_FALSE(TextEncoding::decode(QByteArray("\xc7"), QStringLiteral("euc-kr")));
    // Characters the target cannot hold are refused, not transliterated or dropped.
    EXPECT_FALSE(TextEncoding::encode(QStringLiteral("\ud55c"), QStringLiteral("iso-8859-1")));
    EXPECT_FALSE(TextEncoding::encode(QStringLiteral("\u00e9"), QStringLiteral("us-ascii")));
    // A lone surrogate is no text.
    EXPECT_FALSE(TextEncoding::encode(QString(QChar(0xd800)), QStringLiteral("utf-8")));
}

TEST(TextEncodingTest, UnknownNamesAndIconvOptionsAreRefused) {
    // Each name is refused alike by isKnown, decode and encode, so a suffixed name is not accepted
    // as a known charset.
    for (const char* name :
         {"", "no-such-charset", "utf-8//IGNORE", "latin1//TRANSLIT", "utf-8,x"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(TextEncoding::isKnown(QString::fromLatin1(name)));
        EXPECT_FALSE(TextEncoding::decode(QByteArray("abc\xff"), QString::fromLatin1(name)));
        EXPECT_FALSE(TextEncoding::encode(QStringLiteral("abc"), QString::fromLatin1(name)));
    }
    // The alias is accepted as known on its own.
    EXPECT_TRUE(TextEncoding::isKnown(QStringLiteral("ks_c_5601-1987")));
}

TEST(TextEncodingTest, EmptyInputGivesEmptyButPresentResult) {
    const auto text = TextEncoding::decode(QByteArray(), QStringLiteral("utf-8"));
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->isEmpty());
    // The result is empty but not null, so it is told apart from a default-constructed QString.
    EXPECT_FALSE(text->isNull());
    const auto bytes = TextEncoding::encode(QString(), QStringLiteral("euc-kr"));
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(bytes->isEmpty());
}

TEST(TextEncodingTest, LargeInputConvertsWhole) {
    // Each repetition is 4 characters, and the test expects 7 bytes per repetition, 350000 in all.
    // Decoding them back must give the whole text unchanged.
    const QString text = QString(QStringLiteral("\ud55c\uad6d\uc5b4 ")).repeated(50000);
    const auto bytes = TextEncoding::encode(text, QStringLiteral("euc-kr"));
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 7 * 50000);
    EXPECT_EQ(TextEncoding::decode(*bytes, QStringLiteral("euc-kr")), text);
}

}  // namespace
