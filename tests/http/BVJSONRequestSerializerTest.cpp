/*
 * Tests BVJSONRequestSerializer. Body methods get a JSON body and a Content-Type, while URL
 * methods keep the inherited form-encoded query. Values JSON cannot represent give an error and no
 * request. Writing options change the output, and copies and archives keep the options and
 * timeout.
 */
#include "http/BVJSONRequestSerializer.h"

#include "SerializerTestSupport.h"

#include <QJsonDocument>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

// Only built into requests and never contacted.
const QString kUrl = QStringLiteral("http://h.test/api");

TEST(BVJSONRequestSerializerTest, BodyMethodsCarryJson) {
    const auto serializer = BVJSONRequestSerializer::serializer();
    // QVariant::fromValue(nullptr) stands for a JSON null.
    const QVariantMap parameters{
        {QStringLiteral("a"), 1},
        {QStringLiteral("b"), QVariantList{0.5, QStringLiteral("x"), true}},
        {QStringLiteral("n"), QVariant::fromValue(nullptr)}};
    std::optional<Error> error;
    const auto request =
        serializer->requestWithMethod(QStringLiteral("POST"), kUrl, parameters, &error);
    ASSERT_TRUE(request);
    EXPECT_FALSE(error);
    // QVariantMap is ordered by key, so the output order a, b, n is deterministic.
    EXPECT_EQ(request->HTTPBody(), QByteArray(R"({"a":1,"b":[0.5,"x",true],"n":null})"));
    EXPECT_EQ(request->valueForHTTPHeaderField(QStringLiteral("Content-Type")),
              QStringLiteral("application/json"));
    // Only the presence of a default User-Agent is checked, not its value.
    EXPECT_TRUE(request->valueForHTTPHeaderField(QStringLiteral("User-Agent")));

    // URL methods keep the form query of the base class.
    const auto get =
        serializer->requestWithMethod(QStringLiteral("GET"), kUrl, parameters, nullptr);
    ASSERT_TRUE(get);
    EXPECT_TRUE(get->HTTPBody().isEmpty());
    // In the query, true becomes 1, the null gives the bare key "n", and each list element becomes
    // its own "b[]=" pair.
    EXPECT_EQ(get->url().query(QUrl::FullyEncoded), QStringLiteral("a=1&b[]=0.5&b[]=x&b[]=1&n"));

    // No parameters: no body, no Content-Type.
    const auto bare =
        serializer->requestWithMethod(QStringLiteral("POST"), kUrl, QVariant(), nullptr);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->HTTPBody().isEmpty());
    EXPECT_FALSE(bare->valueForHTTPHeaderField(QStringLiteral("Content-Type")));
}

TEST(BVJSONRequestSerializerTest, UnwritableParametersAreErrorsAndNoRequest) {
    const auto serializer = BVJSONRequestSerializer::serializer();
    // Raw bytes, NaN, infinity and a top-level string (without the fragments option) all fail to
    // serialize.
    const QVariant cases[] = {
        QVariantMap{{QStringLiteral("data"), QByteArray("raw")}},
        QVariantMap{{QStringLiteral("nan"), std::nan("")}},
        QVariantMap{{QStringLiteral("inf"), std::numeric_limits<double>::infinity()}},
        QVariant(QStringLiteral("a fragment without the option")),
    };
    for (const QVariant& parameters : cases) {
        SCOPED_TRACE(parameters.typeName());
        std::optional<Error> error;
        EXPECT_FALSE(
            serializer->requestWithMethod(QStringLiteral("POST"), kUrl, parameters, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), QStringLiteral("NSCocoaErrorDomain"));
        // Every unwritable case shares one domain and code.
        EXPECT_EQ(error->code(), 3851);
    }
}

TEST(BVJSONRequestSerializerTest, WritingOptions) {
    const auto fragments = BVJSONRequestSerializer::serializerWithWritingOptions(
        BVJSONRequestSerializer::FragmentsAllowed);
    const auto request =
        fragments->requestWithMethod(QStringLiteral("PUT"), kUrl, QStringLiteral("t\"x"), nullptr);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->HTTPBody(), QByteArray(R"("t\"x")"));

    const auto pretty = BVJSONRequestSerializer::serializerWithWritingOptions(
        BVJSONRequestSerializer::PrettyPrinted);
    const auto body = pretty->requestWithMethod(QStringLiteral("POST"), kUrl,
                                                QVariantMap{{QStringLiteral("a"), 1}}, nullptr);
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->HTTPBody().contains('\n'));
    // Pretty printing adds newlines but parses back to the same value.
    EXPECT_EQ(QJsonDocument::fromJson(body->HTTPBody()).toVariant(),
              QVariant(QVariantMap{{QStringLiteral("a"), 1}}));
}

TEST(BVJSONRequestSerializerTest, CopiesAndArchivesKeepTheOptions) {
    // writingOptions is stored exactly as given, here 5, along with the timeout.
    auto serializer = BVJSONRequestSerializer::serializerWithWritingOptions(5);
    serializer->setTimeoutInterval(3);
    // Each object returned by restoredCopies must keep both settings.
    for (const auto& json : serializer_test::restoredCopies<BVJSONRequestSerializer>(*serializer)) {
        ASSERT_TRUE(json);
        EXPECT_EQ(json->writingOptions(), 5u);
        EXPECT_EQ(json->timeoutInterval(), 3.0);
    }
}

}  // namespace
