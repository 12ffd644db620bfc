/*
 * Exercises BVPropertyListResponseSerializer on XML and binary property lists: decoded value
 * kinds, a string holding a NUL, a table of bodies, MIME types and statuses with the object and
 * error each should give, format and options kept through copies, and a budget that refuses binary
 * documents whose shared references expand too far.
 */
#include "http/BVPropertyListResponseSerializer.h"

#include "SerializerTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using serializer_test::response;

const QByteArray kPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>name</key><string>강의</string>
<key>count</key><integer>3</integer>
<key>ratio</key><real>0.5</real>
<key>on</key><true/>
<key>blob</key><data>AAH/</data>
<key>items</key><array><string>a</string><dict/></array>
</dict></plist>)";

// Integers come back as qlonglong, reals as double, data as decoded bytes, and an empty dict as an
// empty QVariantMap inside the list.
TEST(BVPropertyListResponseSerializerTest, DecodesPropertyLists) {
    std::optional<Error> error;
    const QVariant object =
        BVPropertyListResponseSerializer::serializer()->responseObjectForResponse(
            response(200, QStringLiteral("application/x-plist")), kPlist, &error);
    EXPECT_FALSE(error);
    const QVariantMap map = object.toMap();
    EXPECT_EQ(map.value(QStringLiteral("name")), QVariant(QStringLiteral("\uac15\uc758")));
    EXPECT_EQ(map.value(QStringLiteral("count")), QVariant(qlonglong(3)));
    EXPECT_EQ(map.value(QStringLiteral("ratio")).metaType().id(), QMetaType::Double);
    EXPECT_EQ(map.value(QStringLiteral("on")), QVariant(true));
    EXPECT_EQ(map.value(QStringLiteral("blob")).toByteArray(), QByteArray("\x00\x01\xff", 3));
    EXPECT_EQ(map.value(QStringLiteral("items")),
              QVariant(QVariantList{QStringLiteral("a"), QVariantMap()}));
}

TEST(BVPropertyListResponseSerializerTest, BinaryStringsMayHoldNul) {
    // {"k": "v\0al"} in the binary format; libplist's plain string getter aborts on it.
    const QByteArray binary = QByteArray::fromHex(
        "62706c6973743030d10102516b547600616c080b0d00000000000001010000000000000003000000"
        "00000000000000000000000012");
    std::optional<Error> error;
    const QVariant object = BVPropertyListResponseSerializer::propertyListWithData(binary, &error);
    EXPECT_FALSE(error);
    // Only the first character is checked, since the decoded string carries a NUL; passing means
    // decoding neither failed nor aborted.
    EXPECT_TRUE(object.toMap().value(QStringLiteral("k")).toString().startsWith(QLatin1Char('v')));
}

TEST(BVPropertyListResponseSerializerTest, FailuresTable) {
    // 600 nested arrays inside a plist element; the table expects them refused, so the reader's
    // nesting limit lies below 600.
    QByteArray deep;
    for (int i = 0; i < 600; ++i) deep += "<array>";
    for (int i = 0; i < 600; ++i) deep += "</array>";
    deep = "<plist version=\"1.0\">" + deep + "</plist>";
    struct Case {
        const char* what;
        int status;
        const char* type;
        QByteArray body;
        // Whether a valid object is expected, and the expected error code, where 0 means no error.
        bool object;
        int code;
    } cases[] = {
        {"empty body: nothing, no error", 200, "application/x-plist", "", false, 0},
        {"garbage", 200, "application/x-plist", "not a plist \xff", false, 3840},
        {"truncated binary", 200, "application/x-plist", "bplist00\xd1\x01\x02", false, 3840},
        {"nested too deeply", 200, "application/x-plist", deep, false, 3840},
        {"comments and white space between entries", 200, "application/x-plist",
         "<plist><dict> <!-- c --> <key>a</key> <!-- c -->\n <array> <!-- c --> </array> "
         "</dict></plist>",
         true, 0},
        {"key without a value", 200, "application/x-plist", "<plist><dict><key>a</key> ", false,
         3840},
        {"unclosed array", 200, "application/x-plist", "<plist><array><true/> \n", false, 3840},
        {"refused MIME type", 200, "text/html", kPlist, false, -1016},
        {"refused status still decodes", 500, "application/x-plist", kPlist, true, -1011},
    };
    // An empty body gives neither object nor error, a refused MIME type gives no object, and a
    // refused status still yields the decoded object alongside its error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<Error> error;
        const QVariant object =
            BVPropertyListResponseSerializer::serializer()->responseObjectForResponse(
                response(c.status, QString::fromLatin1(c.type)), c.body, &error);
        EXPECT_EQ(object.isValid(), c.object);
        EXPECT_EQ(error ? error->code() : 0, c.code);
    }
}

TEST(BVPropertyListResponseSerializerTest, CopiesAndArchivesKeepFormatAndOptions) {
    // The accepted types must stay the single plist MIME type on every copy.
    auto serializer = BVPropertyListResponseSerializer::serializerWithFormat(200, 2);
    for (const auto& plist :
         serializer_test::restoredCopies<BVPropertyListResponseSerializer>(*serializer)) {
        ASSERT_TRUE(plist);
        EXPECT_EQ(plist->format(), 200u);
        EXPECT_EQ(plist->readOptions(), 2u);
        EXPECT_EQ(plist->acceptableContentTypes(),
                  QSet<QString>{QStringLiteral("application/x-plist")});
    }
}

}  // namespace

namespace {

// A binary property list of `levels` arrays, each holding `fanOut` references to the next
// one, the last array's references all naming one short string: tiny on the wire, it expands
// to fanOut^levels strings. `cycle` makes the last array refer back to the first instead.
QByteArray sharedReferenceList(int levels, int fanOut, bool cycle = false) {
    QByteArray body = "bplist00";
    QList<int> offsets;
    for (int level = 0; level < levels; ++level) {
        // Object i is the array at level i and object levels is the string, so references are
        // plain level numbers; offsets are written two bytes each, high byte first, so the body
        // must stay below 65536 bytes, and fanOut and the object count each fit one byte.
        offsets.append(int(body.size()));
        body.append(char(0xAF));
        body.append(char(0x10));
        body.append(char(fanOut));
        // Each array points to the next level; with cycle the last one points back to object 0, so
        // expansion never reaches a string.
        const int target = cycle && level == levels - 1 ? 0 : level + 1;
        for (int i = 0; i < fanOut; ++i) body.append(char(target));
    }
    offsets.append(int(body.size()));
    body.append("\x51x", 2);  // the one-character string "x"
    // The offset table follows the string directly; for levels 8 and fanOut 15 that is 8 header
    // bytes, 8 arrays of 18 bytes and 2 string bytes, 154 in all, and with 18 table bytes and the
    // 32-byte trailer the document is 204 bytes.
    const int table = int(body.size());
    for (int offset : offsets) {
        body.append(char(offset >> 8));
        body.append(char(offset & 0xFF));
    }
    QByteArray trailer(32, '\0');
    trailer[6] = 2;  // offset size
    trailer[7] = 1;  // reference size
    trailer[15] = char(offsets.size());
    trailer[23] = 0;  // the top object
    trailer[30] = char(table >> 8);
    trailer[31] = char(table & 0xFF);
    return body + trailer;
}

}  // namespace

// Shared references are expanded into copies, so the reader's budget counts every use: a
// document whose expansion would pass it is refused before anything is expanded.
TEST(BVPropertyListResponseSerializerTest, ExpansionBeyondTheBudgetIsRefused) {
    // 15 times 15 is 225 and 10 cubed is 1000, both accepted, while 101 cubed is 1,030,301 and 15
    // to the 8th about 2.56 billion, both refused, so the budget lies between 1000 and 1,030,301.
    struct Case {
        const char* name;
        QByteArray body;
        qsizetype leaves;  // strings after expansion; -1: refused
    } cases[] = {
        {"shared string, small expansion", sharedReferenceList(2, 15), 15 * 15},
        {"a thousand copies", sharedReferenceList(3, 10), 1000},
        {"billions of copies from 200 bytes", sharedReferenceList(8, 15), -1},
        {"just over a million", sharedReferenceList(3, 101), -1},
        {"reference cycle", sharedReferenceList(3, 2, true), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Error> error;
        const QVariant object =
            BVPropertyListResponseSerializer::propertyListWithData(c.body, &error);
        // Refusal gives no object and error 3840, the same code as other malformed documents.
        if (c.leaves < 0) {
            EXPECT_FALSE(object.isValid());
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->code(), 3840);
            continue;
        }
        ASSERT_TRUE(object.isValid()) << error->description().toStdString();
        qsizetype leaves = 0;
        // std::function lets the lambda call itself: lists are walked, and anything else must be
        // the string x and counts as one leaf.
        std::function<void(const QVariant&)> count = [&](const QVariant& value) {
            if (value.typeId() == QMetaType::QVariantList) {
                for (const QVariant& item : value.toList()) count(item);
            } else {
                EXPECT_EQ(value.toString(), "x");
                ++leaves;
            }
        };
        count(object);
        EXPECT_EQ(leaves, c.leaves);
    }
}
