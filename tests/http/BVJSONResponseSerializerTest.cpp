/*
 * Checks how BVJSONResponseSerializer chooses between an object, no content and an error. A table
 * covers status, Content-Type, body and charset, and other tests cover calls without an error
 * slot, null-key removal, copies and archives. The last test fetches a chunked EUC-KR reply from a
 * LoopbackServer through QNetworkAccessManager. Each case builds its response with
 * response(status, contentType).
 */
#include "http/BVJSONResponseSerializer.h"

#include "SerializerTestSupport.h"
#include "tests/support/LoopbackServer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using serializer_test::response;

TEST(BVJSONResponseSerializerTest, DecodingTable) {
    // The "underlying" field is the code of the nested error, or 0 if there is none. "500 with
    // JSON" still decodes the body while reporting the status. One space counts as no content, but
    // two reach the parser. In the last case, the status error is nested under the decoding error.
    struct Case {
        const char* what;
        int status;
        QString contentType;
        QByteArray body;
        QVariant object;  // invalid: none
        int code;         // 0: no error
        int underlying;
    } cases[] = {
        {"object", 200, "application/json", R"({"a":[1,2.5,"x",null]})",
         QVariantMap{{"a", QVariantList{1, 2.5, "x", QVariant::fromValue(nullptr)}}}, 0, 0},
        {"204 without body or MIME type", 204, "", "", {}, 0, 0},
        {"unacceptable MIME type, empty body", 200, "text/html", "", {}, 0, 0},
        {"500 HTML page", 500, "text/html", "<html>", {}, -1011, -1016},
        {"500 with JSON", 500, "application/json", R"([true])", QVariantList{true}, -1011, 0},
        {"one space is no content", 200, "application/json", " ", {}, 0, 0},
        {"two spaces go to the reader", 200, "text/json", "  ", {}, 3840, 0},
        {"fragment without the option", 200, "application/json", "3", {}, 3840, 0},
        {"Latin 1 charset", 200, "application/json; charset=ISO-8859-1", "[\"caf\xe9\"]",
         QVariantList{QStringLiteral("caf\u00e9")}, 0, 0},
        {"EUC-KR charset", 200, "text/javascript; charset=euc-kr",
         QByteArray("[\"") + QByteArray::fromHex("c7d1b1b9beee") + "\"]",
         QVariantList{QStringLiteral("\ud55c\uad6d\uc5b4")}, 0, 0},
        {"ks_c_5601-1987 charset", 200, "application/json; charset=\"ks_c_5601-1987\"",
         QByteArray("[\"") + QByteArray::fromHex("8c63") + "\"]",
         QVariantList{QStringLiteral("\ub620")}, 0, 0},
        {"unknown charset falls back to UTF-8", 200, "application/json; charset=x-nothing",
         "[\"\xc3\xa9\"]", QVariantList{QStringLiteral("\u00e9")}, 0, 0},
        {"undecodable in its charset",
         200,
         "application/json; charset=utf-8",
         "[\"\xff\xfe\"]",
         {},
         -1016,
         0},
        {"undecodable and refused status", 404, "application/json", "[\"\xff\"]", {}, -1016, -1011},
    };
    // One serializer instance serves every case, so no case may depend on state left by an earlier
    // one.
    const auto serializer = BVJSONResponseSerializer::serializer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<Error> error;
        const QVariant object = serializer->responseObjectForResponse(
            response(c.status, c.contentType), c.body, &error);
        // An invalid expected QVariant means no object was produced.
        EXPECT_EQ(object, c.object);
        if (c.code == 0) {
            // gtest evaluates the streamed message only when the expectation fails, which is
            // exactly when error holds a value.
            EXPECT_FALSE(error) << error->description().toStdString();
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.code);
        const auto under = error->underlyingError();
        // Reads the nested error's code, or 0 when there is no nested error.
        EXPECT_EQ(under ? under->code() : 0, c.underlying);
    }
}

TEST(BVJSONResponseSerializerTest, WithoutASlotAFailedCheckStopsDecoding) {
    const auto serializer = BVJSONResponseSerializer::serializer();
    // Without an error slot, a refused status stops decoding: valid JSON under status 500 still
    // gives no object.
    EXPECT_FALSE(serializer
                     ->responseObjectForResponse(response(500, QStringLiteral("application/json")),
                                                 "[1]", nullptr)
                     .isValid());
    EXPECT_EQ(serializer->responseObjectForResponse(
                  response(200, QStringLiteral("application/json")), "[1]", nullptr),
              QVariant(QVariantList{1}));
    // Reading option 4 lets a top-level string decode, where the default refuses the fragment "3"
    // in the table.
    EXPECT_EQ(BVJSONResponseSerializer::serializerWithReadingOptions(4)->responseObjectForResponse(
                  response(200, QStringLiteral("application/json")), "\"s\"", nullptr),
              QVariant(QStringLiteral("s")));
}

TEST(BVJSONResponseSerializerTest, StripsNullValuedKeysOnly) {
    auto serializer = BVJSONResponseSerializer::serializer();
    serializer->setRemovesKeysWithNullValues(true);
    const QVariant object = serializer->responseObjectForResponse(
        response(200, QStringLiteral("application/json")),
        R"({"a": null, "b": [{"c": null, "d": 1}, [null, 1]], "e": 2})", nullptr);
    // Null-valued keys are removed from dictionaries at every depth, including a dictionary inside
    // an array. Null elements of arrays stay.
    EXPECT_EQ(object, QVariant(QVariantMap{
                          {"b", QVariantList{QVariantMap{{"d", 1}},
                                             QVariantList{QVariant::fromValue(nullptr), 1}}},
                          {"e", 2}}));
}

TEST(BVJSONResponseSerializerTest, CopiesAndArchivesKeepEverySetting) {
    auto serializer = BVJSONResponseSerializer::serializerWithReadingOptions(4);
    serializer->setRemovesKeysWithNullValues(true);
    serializer->setAcceptableContentTypes(QSet<QString>{QStringLiteral("text/plain")});
    for (const auto& json :
         serializer_test::restoredCopies<BVJSONResponseSerializer>(*serializer)) {
        ASSERT_TRUE(json);
        EXPECT_EQ(json->readingOptions(), 4u);
        EXPECT_TRUE(json->removesKeysWithNullValues());
        EXPECT_EQ(json->acceptableContentTypes(), QSet<QString>{QStringLiteral("text/plain")});
    }
    QVariantMap archive;
    serializer->encodeWithCoder(archive);
    // With this key removed, decoding through the base class keeps the JSON class's default of
    // three content types.
    archive.remove(QStringLiteral("acceptableContentTypes"));
    auto sparse = BVHTTPResponseSerializer::initWithCoder(archive);
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->acceptableContentTypes()->size(), 3)
        << "a missing key keeps the class default";
}

TEST(BVJSONResponseSerializerTest, KoreanAnswerFromARealServer) {
    support::LoopbackServer server([](const support::HttpRequestRecord&) {
        support::HttpReply reply;
        reply.headers = {{"Content-Type", "application/json; charset=EUC-KR"}};
        reply.body = QByteArray("{\"msg\":\"") + QByteArray::fromHex("c7d1b1b9beee") + "\"}";
        reply.chunked = true;
        // Three-byte chunks split the two-byte EUC-KR characters across chunk boundaries, so the
        // body must be reassembled before it is decoded.
        reply.chunkSize = 3;
        return reply;
    });
    QNetworkAccessManager manager;
    QNetworkReply* reply =
        manager.get(QNetworkRequest(QUrl(server.baseUrl() + QStringLiteral("/k"))));
    // Waits up to 60 seconds while the event loop runs the network transfer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 60000));
    const QByteArray body = reply->readAll();
    QList<QPair<QString, QString>> headers;
    for (const auto& [name, value] : reply->rawHeaderPairs())
        headers.append({QString::fromLatin1(name), QString::fromLatin1(value)});
    // Rebuilds the HTTPURLResponse from the reply's URL, status code and raw headers, so the
    // serializer sees the server's charset parameter.
    const HTTPURLResponse answer(
        reply->url(), reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), headers);
    // The reply is deleted only after its body, headers and status have been copied out.
    delete reply;

    std::optional<Error> error;
    const QVariant object =
        BVJSONResponseSerializer::serializer()->responseObjectForResponse(answer, body, &error);
    EXPECT_FALSE(error);
    // The reassembled EUC-KR bytes must decode to the same string as in the table's EUC-KR case.
    EXPECT_EQ(object.toMap().value(QStringLiteral("msg")).toString(),
              QStringLiteral("\ud55c\uad6d\uc5b4"));
}

}  // namespace
