/*
 * Checks that a compound response serializer hands each response to the first member that yields
 * an object, falls back to the raw body when no member does, and keeps its members through
 * archiving and copying. Every test builds its serializer through jsonThenXml.
 */
#include "http/BVCompoundResponseSerializer.h"

#include "SerializerTestSupport.h"
#include "http/BVJSONResponseSerializer.h"
#include "http/BVXMLParserResponseSerializer.h"

#include <gtest/gtest.h>

namespace {

using serializer_test::response;

// The list starts with a null entry, then JSON, then XML; after an archive round trip only the two
// real members are expected back.
std::shared_ptr<BVCompoundResponseSerializer> jsonThenXml() {
    return BVCompoundResponseSerializer::compoundSerializerWithResponseSerializers(
        {nullptr, BVJSONResponseSerializer::serializer(),
         BVXMLParserResponseSerializer::serializer()});
}

TEST(BVCompoundResponseSerializerTest, FirstMemberWithAnObjectWins) {
    std::optional<Error> error;
    const QVariant xml = jsonThenXml()->responseObjectForResponse(
        response(200, QStringLiteral("text/xml")), "<r/>", &error);
    EXPECT_TRUE(xml.value<BVXMLParserPtr>());
    // For a text/xml response the JSON member fails first, yet the XML member's success leaves no
    // error for the caller.
    EXPECT_FALSE(error) << "the JSON member's refusal is dropped";

    const QVariant json = jsonThenXml()->responseObjectForResponse(
        response(404, QStringLiteral("application/json")), "[1]", &error);
    EXPECT_EQ(json, QVariant(QVariantList{1}));
    ASSERT_TRUE(error);
    // The 404 still yields the decoded array: the winning member returns its object together with
    // its status error.
    EXPECT_EQ(error->code(), -1011) << "the winning member's error reaches the caller";
}

TEST(BVCompoundResponseSerializerTest, WithoutAWinnerTheBodyComesBack) {
    std::optional<Error> error;
    // No member accepts text/plain, so the body comes back as raw bytes, and a 200 reports no
    // error.
    EXPECT_EQ(jsonThenXml()->responseObjectForResponse(response(200, QStringLiteral("text/plain")),
                                                       "plain", &error),
              QVariant(QByteArray("plain")));
    EXPECT_FALSE(error);
    EXPECT_EQ(jsonThenXml()->responseObjectForResponse(response(503, QStringLiteral("text/plain")),
                                                       "busy", &error),
              QVariant(QByteArray("busy")));
    // The same fallback with a 503 still returns the bytes, but now with the status error.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -1011);
}

TEST(BVCompoundResponseSerializerTest, ArchivesKeepTheMembers) {
    auto compound = jsonThenXml();
    QVariantMap archive;
    compound->encodeWithCoder(archive);
    auto restored = std::dynamic_pointer_cast<BVCompoundResponseSerializer>(
        BVHTTPResponseSerializer::initWithCoder(archive));
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->responseSerializers().size(), 2);
    EXPECT_TRUE(
        std::dynamic_pointer_cast<BVJSONResponseSerializer>(restored->responseSerializers()[0]));
    EXPECT_TRUE(std::dynamic_pointer_cast<BVXMLParserResponseSerializer>(
        restored->responseSerializers()[1]));
    auto copy = std::dynamic_pointer_cast<BVCompoundResponseSerializer>(compound->copy());
    ASSERT_TRUE(copy);
    // The list holds shared pointers, so this equality holds only if the copy keeps the same
    // member objects.
    EXPECT_EQ(copy->responseSerializers(), compound->responseSerializers());
}

}  // namespace
