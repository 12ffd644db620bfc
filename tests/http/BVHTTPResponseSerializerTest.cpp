/*
 * Tests BVHTTPResponseSerializer. validateResponse accepts or refuses a response by status code
 * and MIME type and writes into, clears, or leaves the caller's error slot.
 * responseObjectForResponse still returns the raw body alongside a status error. Further tests
 * cover the two error-chaining helpers and check that settings survive copies and archives.
 * Responses come from serializer_test::response, called with a status, an optional MIME type and
 * an optional URL.
 */
#include "http/BVHTTPResponseSerializer.h"

#include "SerializerTestSupport.h"

#include <gtest/gtest.h>

namespace {

using serializer_test::response;

TEST(BVHTTPResponseSerializerTest, NotFoundStillReturnsTheBodyWithAStatusError) {
    const auto serializer = BVHTTPResponseSerializer::serializer();
    const HTTPURLResponse answer = response(404, QStringLiteral("text/html"));
    std::optional<Error> error;
    // The 404 is refused, yet the body is still returned as raw bytes. The error in the slot
    // explains the status.
    const QVariant object =
        serializer->responseObjectForResponse(answer, QByteArray("gone"), &error);
    EXPECT_EQ(object, QVariant(QByteArray("gone")));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), QStringLiteral("com.brivaloe.error.serialization.response"));
    // -1011 is the code used for a refused status, as the acceptance table below also shows. The
    // description pairs a reason phrase with the number.
    EXPECT_EQ(error->code(), -1011);
    EXPECT_EQ(error->localizedDescription(), QStringLiteral("Request failed: not found (404)"));
    const QVariantMap& info = error->userInfo();
    EXPECT_EQ(info.value(Error::FailingURLErrorKey).toUrl(), answer.URL());
    EXPECT_EQ(info.value(BVNetworkingOperationFailingURLResponseDataErrorKey).toByteArray(),
              QByteArray("gone"));
    EXPECT_EQ(info.value(BVNetworkingOperationFailingURLResponseErrorKey)
                  .value<HTTPURLResponse>()
                  .statusCode(),
              404);
    EXPECT_FALSE(error->underlyingError());
}

TEST(BVHTTPResponseSerializerTest, AcceptanceCheckTable) {
    struct Case {
        const char* what;
        std::optional<HTTPURLResponse> answer;
        QByteArray body;
        bool mimeCheck;
        // Expected return value of validateResponse.
        bool valid;
        int code;        // 0: no error in the slot
        int underlying;  // 0: none
    } cases[] = {
        {"no response", std::nullopt, "x", true, true, 0, 0},
        {"200 without MIME check", response(200), "x", false, true, 0, 0},
        {"299 accepted", response(299, QStringLiteral("application/json")), "x", true, true, 0, 0},
        {"300 refused", response(300, QStringLiteral("application/json")), "x", true, false, -1011,
         0},
        {"negative status", response(-1, QStringLiteral("application/json")), "x", true, false,
         -1011, 0},
        {"MIME refused with body", response(200, QStringLiteral("text/html")), "x", true, false,
         -1016, 0},
        {"MIME refused, empty body: no error", response(200, QStringLiteral("text/html")), "", true,
         false, 0, 0},
        {"missing MIME type, empty body", response(204), "", true, false, 0, 0},
        {"MIME refused without URL: no error", response(200, QStringLiteral("text/html"), QUrl()),
         "x", true, false, 0, 0},
        {"status refused without URL changes nothing",
         response(500, QStringLiteral("application/json"), QUrl()), "x", true, true, 0, 0},
        {"both refused: status error over MIME error", response(500, QStringLiteral("text/html")),
         "x", true, false, -1011, -1016},
    };
    // Each case starts from a fresh serializer, limited to application/json when mimeCheck is set.
    // The slot is pre-filled with a marker error, so the test can tell an untouched slot from a
    // cleared or replaced one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto serializer = BVHTTPResponseSerializer::serializer();
        if (c.mimeCheck)
            serializer->setAcceptableContentTypes(
                QSet<QString>{QStringLiteral("application/json")});
        std::optional<Error> error = Error(QStringLiteral("untouched"), 1);
        EXPECT_EQ(serializer->validateResponse(c.answer, c.body, &error), c.valid);
        // Some refusals return false yet clear the slot to nullopt rather than writing an error.
        // This happens when an empty body or a null URL skips the MIME error. A null URL also
        // skips the status check entirely, which is why the 500 case passes.
        if (c.valid) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain(), QStringLiteral("untouched"))
                << "a valid answer leaves the slot";
        } else if (c.code == 0) {
            EXPECT_FALSE(error);
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), c.code);
            const auto under = error->underlyingError();
            // When both checks fail, the status error (-1011) is returned with the MIME error
            // (-1016) chained underneath.
            EXPECT_EQ(under ? under->code() : 0, c.underlying);
        }
    }
    // No status check at all.
    auto open = BVHTTPResponseSerializer::serializer();
    // nullopt means no status restriction, so even 999 passes. A null error pointer is accepted.
    open->setAcceptableStatusCodes(std::nullopt);
    EXPECT_TRUE(open->validateResponse(response(999), QByteArray("x"), nullptr));
}

TEST(BVHTTPResponseSerializerTest, ErrorChaining) {
    const Error outer(QStringLiteral("o"), 1);
    const Error inner(QStringLiteral("i"), 2);
    // Chaining returns whichever side is present. When both are, inner becomes outer's underlying
    // error, unless outer already has one, in which case outer comes back unchanged.
    EXPECT_FALSE(BVErrorChainingUnderlying(std::nullopt, std::nullopt));
    EXPECT_EQ(BVErrorChainingUnderlying(std::nullopt, inner), inner);
    EXPECT_EQ(BVErrorChainingUnderlying(outer, std::nullopt), outer);
    const auto chained = BVErrorChainingUnderlying(outer, inner);
    ASSERT_TRUE(chained);
    EXPECT_EQ(chained->code(), 1);
    EXPECT_EQ(chained->underlyingError(), inner);
    EXPECT_EQ(BVErrorChainingUnderlying(*chained, Error(QStringLiteral("x"), 3)), chained)
        << "an error that has an underlying error is kept as it is";

    const Error undecodable(BVURLResponseSerializationErrorDomain, -1016);
    // Undecodable means the response serialization domain with code -1016, found anywhere down the
    // underlying chain. The same code in another domain does not count.
    EXPECT_TRUE(BVErrorChainHasUndecodableContent(undecodable));
    EXPECT_TRUE(BVErrorChainHasUndecodableContent(BVErrorChainingUnderlying(
        Error(QStringLiteral("x"), 1),
        BVErrorChainingUnderlying(Error(QStringLiteral("y"), 2), undecodable))));
    EXPECT_FALSE(BVErrorChainHasUndecodableContent(Error(QStringLiteral("other"), -1016)));
    EXPECT_FALSE(BVErrorChainHasUndecodableContent(std::nullopt));
}

TEST(BVHTTPResponseSerializerTest, CopiesAndArchivesKeepEverySetting) {
    auto serializer = BVHTTPResponseSerializer::serializer();
    serializer->setAcceptableContentTypes(QSet<QString>{QStringLiteral("text/plain")});
    serializer->setAcceptableStatusCodes(QSet<int>{200, 304});
    serializer->setStringEncoding(QStringLiteral("euc-kr"));

    for (const auto& restored :
         serializer_test::restoredCopies<BVHTTPResponseSerializer>(*serializer)) {
        ASSERT_TRUE(restored);
        EXPECT_EQ(restored->acceptableContentTypes(), QSet<QString>{QStringLiteral("text/plain")});
        EXPECT_EQ(restored->acceptableStatusCodes(), (QSet<int>{200, 304}));
        EXPECT_EQ(restored->stringEncoding(), QStringLiteral("euc-kr"));
        // 304 passes only because the restored status set includes it. text/html fails because
        // only text/plain was kept.
        EXPECT_TRUE(
            restored->validateResponse(response(304, QStringLiteral("text/plain")), "x", nullptr));
        EXPECT_FALSE(
            restored->validateResponse(response(200, QStringLiteral("text/html")), "x", nullptr));
    }

    // Nil settings archive as nil; missing keys keep the defaults.
    auto open = BVHTTPResponseSerializer::serializer();
    open->setAcceptableStatusCodes(std::nullopt);
    QVariantMap openArchive;
    open->encodeWithCoder(openArchive);
    // A nil status set is archived as nil and restores as nullopt, not as the default set.
    EXPECT_FALSE(BVHTTPResponseSerializer::initWithCoder(openArchive)->acceptableStatusCodes());
    const auto sparse = BVHTTPResponseSerializer::initWithCoder(
        {{QStringLiteral("class"), QStringLiteral("BVHTTPResponseSerializer")}});
    ASSERT_TRUE(sparse);
    // Without the key, the default status set holds 100 codes. This fits the 200–299 range that
    // the acceptance table probes at both ends.
    EXPECT_EQ(sparse->acceptableStatusCodes()->size(), 100);
    EXPECT_FALSE(BVHTTPResponseSerializer::initWithCoder(
        {{QStringLiteral("class"), QStringLiteral("Nope")}}));
}

}  // namespace
