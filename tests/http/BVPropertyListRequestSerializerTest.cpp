/*
 * Checks that BVPropertyListRequestSerializer writes POST parameters as a property-list body that
 * BVPropertyListResponseSerializer reads back to equal values in formats 100 and 200. Values or
 * formats it cannot write fail with error 3851 and no request, GET keeps parameters in the URL
 * query, and copies and archives keep the format and write options.
 */
#include "http/BVPropertyListRequestSerializer.h"

#include "SerializerTestSupport.h"
#include "http/BVPropertyListResponseSerializer.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

const QString kUrl = QStringLiteral("http://h.test/plist");

TEST(BVPropertyListRequestSerializerTest, BodiesRoundTripInBothFormats) {
    // Each entry tests one value kind in the round trip: non-ASCII text with & and angle brackets,
    // a negative 64-bit integer, a real, a boolean, bytes including NUL and 0xff, a UTC date, and
    // a list nesting a map.
    const QVariantMap parameters{
        {QStringLiteral("s"), QStringLiteral("\ud55c\uae00 & <x>")},
        {QStringLiteral("i"), qlonglong(-42)},
        {QStringLiteral("d"), 2.5},
        {QStringLiteral("b"), true},
        {QStringLiteral("raw"), QByteArray("\x00\x01\xff", 3)},
        {QStringLiteral("when"), QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), QTimeZone::utc())},
        {QStringLiteral("list"),
         QVariantList{1, QVariantMap{{QStringLiteral("k"), QStringLiteral("v")}}}},
    };
    // Format 200 yields a body starting with bplist00 and 100 one that does not; the second
    // argument, 0, is the write options.
    for (unsigned format : {100u, 200u}) {
        SCOPED_TRACE(format);
        const auto serializer = BVPropertyListRequestSerializer::serializerWithFormat(format, 0);
        std::optional<Error> error;
        const auto request =
            serializer->requestWithMethod(QStringLiteral("POST"), kUrl, parameters, &error);
        ASSERT_TRUE(request);
        EXPECT_FALSE(error);
        EXPECT_EQ(request->valueForHTTPHeaderField(QStringLiteral("Content-Type")),
                  QStringLiteral("application/x-plist"));
        EXPECT_EQ(request->HTTPBody().startsWith("bplist00"), format == 200u);
        const QVariant back =
            BVPropertyListResponseSerializer::propertyListWithData(request->HTTPBody(), &error);
        EXPECT_FALSE(error);
        const QVariantMap map = back.toMap();
        EXPECT_EQ(map.value(QStringLiteral("s")), parameters.value(QStringLiteral("s")));
        EXPECT_EQ(map.value(QStringLiteral("i")).toLongLong(), -42);
        EXPECT_EQ(map.value(QStringLiteral("d")).toDouble(), 2.5);
        EXPECT_EQ(map.value(QStringLiteral("b")), QVariant(true));
        EXPECT_EQ(map.value(QStringLiteral("raw")).toByteArray(), QByteArray("\x00\x01\xff", 3));
        // Compared as QDateTime, so the instant must survive whatever time zone the reader
        // attaches.
        EXPECT_EQ(map.value(QStringLiteral("when")).toDateTime(),
                  parameters.value(QStringLiteral("when")).toDateTime());
        EXPECT_EQ(
            map.value(QStringLiteral("list")).toList().value(1).toMap().value(QStringLiteral("k")),
            QVariant(QStringLiteral("v")));
    }
}

TEST(BVPropertyListRequestSerializerTest, UnwritableBodiesAreErrors) {
    struct Case {
        const char* what;
        unsigned format;
        QVariant parameters;
    } cases[] = {
        {"null has no property-list form", 100,
         QVariantMap{{QStringLiteral("n"), QVariant::fromValue(nullptr)}}},
        {"OpenStep cannot be written", 1, QVariantMap{{QStringLiteral("a"), 1}}},
        {"unknown format", 7, QVariantMap{{QStringLiteral("a"), 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto serializer = BVPropertyListRequestSerializer::serializerWithFormat(c.format, 0);
        std::optional<Error> error;
        EXPECT_FALSE(
            serializer->requestWithMethod(QStringLiteral("POST"), kUrl, c.parameters, &error));
        ASSERT_TRUE(error);
        // A null value, format 1 and unknown format 7 all fail with the same code and yield no
        // request.
        EXPECT_EQ(error->code(), 3851);
    }
    // URL methods never write a body.
    const auto get = BVPropertyListRequestSerializer::serializer()->requestWithMethod(
        QStringLiteral("GET"), kUrl, QVariantMap{{QStringLiteral("a"), 1}}, nullptr);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->url().query(), QStringLiteral("a=1"));
}

TEST(BVPropertyListRequestSerializerTest, CopiesAndArchivesKeepFormatAndOptions) {
    // Each object restoredCopies yields must be non-null and keep format 200 and write options 3.
    auto serializer = BVPropertyListRequestSerializer::serializerWithFormat(200, 3);
    for (const auto& plist :
         serializer_test::restoredCopies<BVPropertyListRequestSerializer>(*serializer)) {
        ASSERT_TRUE(plist);
        EXPECT_EQ(plist->format(), 200u);
        EXPECT_EQ(plist->writeOptions(), 3u);
    }
    QVariantMap archive;
    serializer->encodeWithCoder(archive);
    // Without the format key the restored object keeps the class default 100 rather than failing,
    // and initWithCoder still returns a BVPropertyListRequestSerializer.
    archive.remove(QStringLiteral("format"));
    auto sparse = std::dynamic_pointer_cast<BVPropertyListRequestSerializer>(
        BVHTTPRequestSerializer::initWithCoder(archive));
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->format(), 100u) << "a missing key keeps the class default";
}

}  // namespace
