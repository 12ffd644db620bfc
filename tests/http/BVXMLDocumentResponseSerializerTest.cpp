/*
 * Exercises the XML document response serializer through its public entry points. It covers
 * parsing valid and malformed bodies, rejecting unacceptable content types, refusing to resolve
 * external entities, DTDs and XInclude, bounding nested entity expansion, and keeping options
 * across copies and archives. A local helper runs the default serializer and turns the resulting
 * document back into bytes, so most checks look at re-serialized text rather than at the document
 * tree. One test starts a loopback server to detect any outbound fetch during parsing.
 */
#include "http/BVXMLDocumentResponseSerializer.h"

#include "SerializerTestSupport.h"
#include "tests/support/LoopbackServer.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using serializer_test::response;

// Returns an empty array when the serializer yields no object, so callers can check for content
// without testing validity; any error lands in the caller's optional.
QByteArray parse(const QByteArray& body, std::optional<Error>* error) {
    const QVariant object =
        BVXMLDocumentResponseSerializer::serializer()->responseObjectForResponse(
            response(200, QStringLiteral("application/xml")), body, error);
    if (!object.isValid()) return {};
    return BVXMLDocumentResponseSerializer::XMLDataForDocument(object.value<BVXMLDocumentPtr>());
}

TEST(BVXMLDocumentResponseSerializerTest, ParsesDocumentsAndReportsMalformedOnes) {
    std::optional<Error> error;
    // The body carries a non-ASCII UTF-8 character, so the check also confirms those bytes survive
    // the parse and re-serialization unchanged.
    const QByteArray text = parse("<?xml version=\"1.0\"?><r a=\"1\"><c>t\xc3\xa9</c></r>", &error);
    EXPECT_FALSE(error);
    EXPECT_TRUE(text.contains("<r a=\"1\"><c>t\xc3\xa9</c></r>")) << text.toStdString();

    const QVariant none = BVXMLDocumentResponseSerializer::serializer()->responseObjectForResponse(
        response(200, QStringLiteral("text/xml")), "<r><unclosed></r>", &error);
    EXPECT_FALSE(none.isValid());
    ASSERT_TRUE(error);
    // A malformed body is reported under the XML parser error domain with a nonzero code, and no
    // partial document is returned.
    EXPECT_EQ(error->domain(), QStringLiteral("NSXMLParserErrorDomain"));
    EXPECT_NE(error->code(), 0);

    // A refused MIME type stops before parsing; a refused status still parses.
    error.reset();
    EXPECT_FALSE(
        BVXMLDocumentResponseSerializer::serializer()
            ->responseObjectForResponse(response(200, QStringLiteral("text/html")), "<r/>", &error)
            .isValid());
    EXPECT_EQ(error->code(), -1016);
    error.reset();
    // A 500 status still yields a parsed object while the error is also filled in, so callers must
    // inspect both.
    EXPECT_TRUE(
        BVXMLDocumentResponseSerializer::serializer()
            ->responseObjectForResponse(response(500, QStringLiteral("text/xml")), "<r/>", &error)
            .isValid());
    EXPECT_EQ(error->code(), -1011);
}

TEST(BVXMLDocumentResponseSerializerTest, NeverLoadsEntitiesDtdsOrIncludes) {
    // The file lives in a throwaway directory, and its contents are a marker that must never
    // appear in parsed output.
    QTemporaryDir folder;
    const QString secretPath = folder.filePath(QStringLiteral("secret.txt"));
    QFile secret(secretPath);
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("TOP-SECRET");
    secret.close();
    const QByteArray fileUrl = QUrl::fromLocalFile(secretPath).toEncoded();

    // Serves a DTD fragment that defines an entity holding a second marker; any request it records
    // means the parser fetched a remote resource.
    support::LoopbackServer server([](const support::HttpRequestRecord&) {
        support::HttpReply reply;
        reply.body = "<!ENTITY leak \"NETWORK-LEAK\">";
        return reply;
    });
    const QByteArray netUrl = server.baseUrl().toLatin1() + "/evil.dtd";

    // The cases are a file-backed general entity, a file-backed parameter entity, a network
    // general entity, an external DTD subset, a network parameter entity, and an XInclude of the
    // file.
    const QByteArray documents[] = {
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + fileUrl + "\">]><r>&x;</r>",
        "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + fileUrl + "\"> %p;]><r/>",
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + netUrl + "\">]><r>&x;</r>",
        "<!DOCTYPE r SYSTEM \"" + netUrl + "\"><r>&leak;</r>",
        "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + netUrl + "\"> %p;]><r>&leak;</r>",
        "<r xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"" + fileUrl +
            "\" parse=\"text\"/></r>",
    };
    for (const QByteArray& document : documents) {
        SCOPED_TRACE(document.toStdString());
        std::optional<Error> error;
        // Parse errors are tolerated here; only a leaked marker in the output counts as a failure.
        const QByteArray text = parse(document, &error);
        EXPECT_FALSE(text.contains("TOP-SECRET"));
        EXPECT_FALSE(text.contains("NETWORK-LEAK"));
    }
    EXPECT_EQ(server.requests().size(), 0u) << "the parser went to the network";
}

TEST(BVXMLDocumentResponseSerializerTest, EntityExpansionStaysSmall) {
    // Each level references the previous one ten times, so a0 is 10 characters and a9 would expand
    // to 10^10 characters; output under 100000 bytes means expansion was refused or capped.
    QByteArray bomb = "<!DOCTYPE r [<!ENTITY a0 \"xxxxxxxxxx\">";
    for (int i = 1; i < 10; ++i)
        bomb += QStringLiteral("<!ENTITY a%1 \"%2\">")
                    .arg(i)
                    .arg(QStringLiteral("&a%1;").arg(i - 1).repeated(10))
                    .toLatin1();
    bomb += "]><r a=\"&a9;\">&a9;</r>";
    std::optional<Error> error;
    const QByteArray text = parse(bomb, &error);
    EXPECT_LT(text.size(), 100000) << "entities were expanded";
}

TEST(BVXMLDocumentResponseSerializerTest, CopiesAndArchivesKeepTheOptions) {
    // Whitespace preservation is chosen because its effect shows in the output, unlike the default
    // options.
    auto serializer = BVXMLDocumentResponseSerializer::serializerWithXMLDocumentOptions(
        BVXMLDocumentResponseSerializer::PreserveWhitespace);
    // Every restored instance is checked both for the stored option and for behaving accordingly.
    for (const auto& document :
         serializer_test::restoredCopies<BVXMLDocumentResponseSerializer>(*serializer)) {
        ASSERT_TRUE(document);
        EXPECT_EQ(document->options(), BVXMLDocumentResponseSerializer::PreserveWhitespace);
        const QVariant object = document->responseObjectForResponse(
            response(200, QStringLiteral("text/xml")), "<r>\n  <c/>\n</r>", nullptr);
        // The newline and indentation before the child element survive only if the restored
        // serializer still preserves whitespace.
        EXPECT_TRUE(
            BVXMLDocumentResponseSerializer::XMLDataForDocument(object.value<BVXMLDocumentPtr>())
                .contains("\n  <c/>"));
    }
}

}  // namespace
