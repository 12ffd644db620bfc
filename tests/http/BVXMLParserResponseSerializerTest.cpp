/*
 * Checks that the parser response serializer returns a stream reader over the response body and
 * that it rejects an unacceptable content type with an error.
 */
#include "http/BVXMLParserResponseSerializer.h"

#include "SerializerTestSupport.h"

#include <gtest/gtest.h>

namespace {

using serializer_test::response;

TEST(BVXMLParserResponseSerializerTest, GivesAFreshReaderOverTheBody) {
    QByteArray body = "<r><a>1</a><b/></r>";
    std::optional<Error> error;
    const QVariant object = BVXMLParserResponseSerializer::serializer()->responseObjectForResponse(
        response(200, QStringLiteral("application/xml")), body, &error);
    EXPECT_FALSE(error);
    // Overwriting the caller's buffer after the call shows the reader does not depend on it, since
    // the element names still match the original body.
    body.fill('x');  // the reader keeps its own copy
    const BVXMLParserPtr reader = object.value<BVXMLParserPtr>();
    ASSERT_TRUE(reader);
    QStringList names;
    // Collects start-element names in document order, so the root r comes before its children a
    // and b.
    while (!reader->atEnd())
        if (reader->readNext() == QXmlStreamReader::StartElement)
            names.append(reader->name().toString());
    EXPECT_FALSE(reader->hasError());
    EXPECT_EQ(names, (QStringList{"r", "a", "b"}));

    EXPECT_FALSE(
        BVXMLParserResponseSerializer::serializer()
            ->responseObjectForResponse(response(200, QStringLiteral("text/plain")), "<r/>", &error)
            .isValid());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -1016);
}

}  // namespace
