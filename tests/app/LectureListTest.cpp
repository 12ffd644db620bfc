/*
 * These tests check LectureList::read, which reads lecture records straight from JSON text,
 * against a list built from Qt's parsed tree, and they check JsonScanner's verdict against
 * QJsonDocument. Each table case runs both readers on the same text and compares records, play
 * list, names and selection. A second test keeps record copies after their list is freed and
 * compares them by content. A third feeds answers at and just past the record-count and
 * record-size bounds and expects the ones past them to be refused whole.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "app/EncryptedPayload.h"
#include "app/JsonScanner.h"
#include "app/LectureList.h"
#include "app/LectureRecord.h"

namespace {

// The list as the program read it from a parsed document, before records kept their text.
std::shared_ptr<const LectureList> readFromTree(const QByteArray& text, const QString& launched) {
    // fromJson gives a null document on any parse error, and isArray is false for it and for an
    // object, so every rejected or non-list text becomes an empty record list here.
    const QJsonDocument document = QJsonDocument::fromJson(text);
    // fromRecords works on plain variant maps, which makes it the reference for fields, urls,
    // names and selection.
    return LectureList::fromRecords(
        document.isArray() ? document.array().toVariantList() : QVariantList(), launched);
}

// Reading straight from the text gives what reading a parsed tree gave: the same fields in
// every record, play list, names and selection; and the scanner takes exactly the texts the JSON
// reader takes.
TEST(LectureList, ReadsWhatTheParsedTreeGaveTable) {
    struct Case {
        const char* what;
        QByteArray text;
        QString launched;
    };
    // 999 brackets plus the object give 1000 levels, which both readers must take alike, next to
    // the 1025-level "too deep" case.
    const QByteArray deep1000 = QByteArray(999, '[') + "{}" + QByteArray(999, ']');
    // In the second case "7" is carried by entries 0, 1 and 3; the last carrier, entry 3, equals
    // entry 1 apart from spacing and key order, so index 1 is selected.
    const Case cases[] = {
        {"three lectures",
         R"([{"lectureId":"4501","lectureName":"One","streamUrl":"http://h/1.mp4"},
             {"lectureId":"4502","lectureName":"Two","streamUrl":"https://h/2.mp4"},
             {"lectureId":"4503","lectureName":"Three","streamUrl":"http://h/3.mp4"}])",
         "4502"},
        {"the last carrier chosen, placed at its first equal in other spacing and key order",
         R"([{"lectureId":"7","lectureName":"A"},{"lectureName":"B","lectureId":"7"},
             {"lectureId":"8"},{ "lectureName" : "B" , "lectureId" : "7" }])",
         "7"},
        {"numeric ids, whole and fractional",
         R"([{"lectureId":4501},{"lectureId":4502.0},{"lectureId":4502.5}])", "4502"},
        {"escapes in keys, ids and names",
         R"([{"lecture\u0049d":"9\u00e9","lectureName":"tab\tquote\" \ud55c\uae00",
              "stream\u0055rl":"http://h/\u0041.mp4"}])",
         QStringLiteral("9\u00e9")},
        {"raw UTF-8 names", "[{\"lectureName\":\"\xed\x95\x9c\xea\xb8\x80 \xf0\x9f\x8e\x93\"}]",
         ""},
        {"entries that are not objects",
         R"([1,"x",null,true,[{"lectureId":"1"}],{"lectureId":"1"}])", "1"},
        {"URLs that are not played and names that are not text",
         R"([{"streamUrl":"ftp://h/1"},{"streamUrl":5,"lectureName":12},
             {"streamUrl":"http:///nohost","lectureName":true},{"lectureName":{"a":1}},
             {"lectureName":null,"streamUrl":""}])",
         ""},
        {"a key given twice", R"([{"lectureId":"1","lectureId":"2","lectureName":"x"}])", "2"},
        {"white space everywhere", " \r\n\t[ { \"lectureId\" : \"1\" } , { } ] \n", "1"},
        {"empty list", "[]", "1"},
        {"nested a thousand deep", deep1000, ""},
        {"raw control characters in a string", "[{\"lectureName\":\"a\x01\tb\"}]", ""},
        {"an escape the grammar does not name", R"([{"lectureName":"\x\q"}])", ""},
        {"byte order mark", "\xef\xbb\xbf[{\"lectureId\":\"1\"}]", "1"},
        // Not lists, or not JSON: an empty list.
        {"an object", R"({"lectureId":"1"})", "1"},
        {"trailing comma", "[{},]", ""},
        {"missing comma", "[{} {}]", ""},
        {"cut short", R"([{"lectureId":"1")", ""},
        {"two documents", "[][]", ""},
        {"short unicode escape", R"(["\u12"])", ""},
        {"invalid UTF-8", "[\"\xc3\x28\"]", ""},
        {"an encoded surrogate", "[\"\xed\xa0\x80\"]", ""},
        {"an overlong form", "[\"\xc0\xaf\"]", ""},
        {"leading zero", "[01]", ""},
        {"bare minus", "[-]", ""},
        {"no digits after the point, or before it", R"([{"lectureId":1.},-.5,1.e2])", "1"},
        {"no digits at all", "[-.]", ""},
        {"numbers that start with a point, or are long or tiny",
         "[.5,-.5,123456789012345678901234567890,4e-320,1.7976931348623157e308]", ""},
        {"a number too large for a double", "[1e400]", ""},
        {"a number too small for one", "[-1e-400]", ""},
        {"an escaped byte that starts no UTF-8", "[\"\\\xc3u\"]", ""},
        {"a string as the document", "\"a\"", ""},
        {"exponent without digits", "[1e]", ""},
        {"misspelt literal", "[tru]", ""},
        {"a key that is not text", "[{1:2}]", ""},
        {"mismatched brackets", "[{]}", ""},
        {"too deep", QByteArray(1025, '[') + QByteArray(1025, ']'), ""},
        {"empty text", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QJsonDocument document = QJsonDocument::fromJson(c.text);
        const JsonScanner::Scan scan = JsonScanner::scan(c.text);
        // The scanner's Invalid verdict must match exactly the texts for which Qt gives a null
        // document; a valid text that is not a list still yields no records below, because isArray
        // is false.
        EXPECT_EQ(scan.kind != JsonScanner::Kind::Invalid, !document.isNull());
        const auto read = LectureList::read(c.text, c.launched);
        const auto tree = readFromTree(c.text, c.launched);
        EXPECT_EQ(read->isArray(), document.isArray());
        // No text in this table comes near the record bounds, so even the deep and the broken ones
        // must not count as over the limit.
        EXPECT_FALSE(read->isOverLimit());
        // ASSERT rather than EXPECT, so the loop below never indexes past the shorter list.
        ASSERT_EQ(read->records().size(), tree->records().size());
        for (qsizetype i = 0; i < read->records().size(); ++i) {
            const QVariant& record = read->records().at(i);
            EXPECT_EQ(record.toMap(), tree->records().at(i).toMap()) << i;
            // Records must stay LectureRecord values that only convert to maps on request, not
            // plain maps stored in the list.
            EXPECT_EQ(record.metaType(), QMetaType::fromType<LectureRecord>()) << i;
        }
        EXPECT_EQ(read->urls(), tree->urls());
        EXPECT_EQ(read->names(), tree->names());
        EXPECT_EQ(read->selected(), tree->selected());
        // The generic selection gives the same over the read records.
        EXPECT_EQ(LectureList::selectedIndex(read->records(), c.launched), tree->selected());
    }
}

// Each record reads the text it shares with its list, so copies outlive the list, and equality
// compares parsed content, not bytes.
TEST(LectureList, RecordsCompareByTheirFieldsAndOutliveTheirList) {
    QVariantList kept;
    {
        const auto list = LectureList::read(
            R"([{"lectureId":"1","a":[1,2]},{ "a" : [1, 2], "lectureId" : "1" },
                {"lectureId":"1","a":[2,1]},{"lectureId":"2","a":[1,2]},7])",
            "1");
        // The copy is taken inside the block, so the list is destroyed at the closing brace while
        // `kept` still holds its records.
        kept = list->records();
        EXPECT_EQ(list->selected(), 2);  // the last carrier has no equal before it
    }
    // The list is gone; its records still read their shared text.
    ASSERT_EQ(kept.size(), 5);
    EXPECT_EQ(kept.at(0), kept.at(1));  // spacing and key order do not count
    EXPECT_NE(kept.at(0), kept.at(2));  // array order does
    EXPECT_NE(kept.at(0), kept.at(3));  // nor does another id
    EXPECT_NE(kept.at(4), kept.at(0));
    // The bare 7 keeps its slot, so indices still match the input entries, but it reads as an
    // empty map.
    EXPECT_TRUE(kept.at(4).toMap().isEmpty());
    EXPECT_EQ(kept.at(3).toMap().value("a").toList(), (QVariantList{1, 2}));
}

// The most records an answer may hold grows with its text; beyond it, or with a record of more
// values or bytes than a site record may hold, the answer is refused, not read.
TEST(LectureList, AnswersBeyondTheBoundsAreRefusedTable) {
    // Joins `count` copies of `entry` with commas inside brackets; a count of 0 gives "[]".
    const auto list = [](qsizetype count, const QByteArray& entry) {
        QByteArray text = "[";
        for (qsizetype i = 0; i < count; ++i) text.append(i ? "," + entry : entry);
        return text + "]";
    };
    // One object with `count` members "k0":0 up to "k<count-1>":0, which sets how many values a
    // record holds.
    const auto members = [](qsizetype count) {
        QByteArray text = "{";
        for (qsizetype i = 0; i < count; ++i)
            text.append(i ? ",\"k" : "\"k").append(QByteArray::number(i)).append("\":0");
        return text + "}";
    };
    // 9 bytes an entry with its comma: the text allows one record in every MinRecordBytes.
    const QByteArray nine = R"({"i":10})";
    // This is one and a half times the fixed allowance, so these nine-byte records can only be
    // accepted through the allowance that grows with the text.
    const qsizetype byText = (LectureList::MinRecordLimit * 3 / 2);
    // The framing {"u":" and "} is 8 bytes, so this record is exactly MaxRecordBytes long, and the
    // later case that drops `"}` and appends x"} is one byte over.
    const QByteArray longest =
        "{\"u\":\"" + QByteArray(EncryptedPayload::MaxRecordBytes - 8, 'x') + "\"}";
    struct Case {
        const char* what;
        QByteArray text;
        // A count of -1 marks an answer that must be refused.
        qsizetype records;  // -1: refused
    };
    const Case cases[] = {
        {"the fixed allowance of tiny records", list(LectureList::MinRecordLimit, "{}"),
         LectureList::MinRecordLimit},
        {"one tiny record more", list(LectureList::MinRecordLimit + 1, "{}"), -1},
        {"records long enough for the text's allowance", list(byText, nine), byText},
        {"a record with as many values as a site record", "[" + members(4095) + "]", 1},
        {"a record with one value more", "[{}," + members(4096) + "]", -1},
        {"a value nested deep in a record counts too",
         "[{\"a\":[" + list(4094, "0").mid(1).chopped(1) + "]}]", 1},
        {"records as long as a site record may be (the space between them not counted)",
         "[ " + longest + " ,\n" + longest + " ]", 2},
        {"a record one byte longer", "[{}," + longest.chopped(2) + "x\"}]", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = LectureList::read(c.text, "");
        // A refused answer exposes nothing: it is not an array and has no records and no URLs.
        if (c.records < 0) {
            EXPECT_TRUE(read->isOverLimit());
            EXPECT_FALSE(read->isArray());
            EXPECT_TRUE(read->records().isEmpty());
            EXPECT_TRUE(read->urls().isEmpty());
        } else {
            EXPECT_FALSE(read->isOverLimit());
            EXPECT_EQ(read->records().size(), c.records);
            // The play list keeps one entry for each record, even though none of these records has
            // a stream URL.
            EXPECT_EQ(read->urls().size(), c.records);
        }
    }
    // recordLimit stays inside its bounds: no text still allows MinRecordLimit records, and a
    // gigabyte of text is capped at MaxRecordLimit.
    EXPECT_EQ(LectureList::recordLimit(0), LectureList::MinRecordLimit);
    EXPECT_EQ(LectureList::recordLimit(qsizetype(1) << 30), LectureList::MaxRecordLimit);
}

}  // namespace
