#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QVariantMap>

#include <limits>

#include "app/IdText.h"

namespace {

// Ids as the JSON reader hands them over: a string, or a number that may arrive as a double.
TEST(IdText, WholeNumbersAndStringsOnly) {
    const struct {
        const char* json;
        const char* expected;
    } cases[] = {
        {R"({"id":"4502"})", "4502"}, {R"({"id":"a,b"})", "a,b"},   {R"({"id":""})", ""},
        {R"({"id":4502})", "4502"},   {R"({"id":4502.0})", "4502"}, {R"({"id":-3})", "-3"},
        {R"({"id":1.5})", ""},        {R"({"id":1e300})", ""},      {R"({"id":true})", ""},
        {R"({"id":null})", ""},       {R"({"id":[1]})", ""},        {R"({})", ""},
    };
    for (const auto& c : cases) {
        const QVariantMap record = QJsonDocument::fromJson(c.json).toVariant().toMap();
        EXPECT_EQ(IdText::of(record.value("id")), QString(c.expected)) << c.json;
    }
    EXPECT_EQ(IdText::of(QVariant(qlonglong(9007199254740991))), "9007199254740991");
    EXPECT_EQ(IdText::of(QVariant(std::numeric_limits<double>::quiet_NaN())), "");
}

// The characters that make an id show as another one, or break the line it is printed in.
TEST(IdText, ControlAndFormatCharacters) {
    const struct {
        char32_t character;
        bool held;  // counts as a control or format character
    } cases[] = {
        {0x00, true},      // NUL (Cc)
        {0x09, true},      // tab (Cc)
        {0x0A, true},      // line feed (Cc)
        {0x7F, true},      // DEL (Cc)
        {0x85, true},      // next line (Cc, C1)
        {0x9F, true},      // last C1 control
        {0xAD, true},      // soft hyphen (Cf)
        {0x200B, true},    // zero width space (Cf)
        {0x200D, true},    // zero width joiner (Cf)
        {0x200E, true},    // left-to-right mark (Cf)
        {0x202E, true},    // right-to-left override (Cf)
        {0x2066, true},    // left-to-right isolate (Cf)
        {0xFEFF, true},    // byte order mark (Cf)
        {0x2028, true},    // line separator (Zl)
        {0x2029, true},    // paragraph separator (Zp)
        {0x1D173, true},   // musical symbol begin beam (Cf, beyond 16 bits)
        {0xE0001, true},   // language tag (Cf, beyond 16 bits)
        {0x20, false},     // space (Zs)
        {0xA0, false},     // no-break space (Zs)
        {0x3000, false},   // ideographic space (Zs)
        {0x0301, false},   // combining acute accent (Mn)
        {0xAC15, false},   // Hangul syllable
        {0x1F600, false},  // an emoji (So, beyond 16 bits)
        {0xE9, false},     // e with acute
    };
    for (const auto& c : cases) {
        // One code point (QString::fromUcs4 would take U+FEFF for a byte order mark and drop it).
        const QString alone = QStringView(QChar::fromUcs4(c.character)).toString();
        SCOPED_TRACE(QString::number(uint(c.character), 16).toStdString());
        EXPECT_EQ(IdText::holdsControlOrFormatCharacters(alone), c.held);
        EXPECT_EQ(IdText::holdsControlOrFormatCharacters("45" + alone + "02"), c.held);
        EXPECT_EQ(IdText::holdsControlOrFormatCharacters("4502" + alone), c.held);
    }
    EXPECT_FALSE(IdText::holdsControlOrFormatCharacters(""));
    EXPECT_FALSE(IdText::holdsControlOrFormatCharacters("4502,4503"));
}

}  // namespace
