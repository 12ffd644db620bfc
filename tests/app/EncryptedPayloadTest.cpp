#include <gtest/gtest.h>

#include <QJsonDocument>

#include "app/EncryptedPayload.h"
#include "crypto/QLCryptor.h"

namespace {

TEST(EncryptedPayload, StrictBase64Table) {
    struct Case {
        QByteArray text;
        std::optional<QByteArray> expected;
    };
    const Case cases[] = {
        {"", QByteArray("")},
        {"YWJj", QByteArray("abc")},
        {"YWI=", QByteArray("ab")},
        {"YQ==", QByteArray("a")},
        {"+/+/", QByteArray::fromBase64("+/+/")},
        {"YWJj\n", std::nullopt},   // a line break
        {"YW Jj", std::nullopt},    // a space
        {"YWI", std::nullopt},      // padding missing
        {"YQ=a", std::nullopt},     // data after padding
        {"Y===", std::nullopt},     // too much padding
        {"=YWJ", std::nullopt},     // padding first
        {"YW-_", std::nullopt},     // the URL alphabet
        {"YWJj%3D", std::nullopt},  // still form-encoded
    };
    for (const Case& c : cases)
        EXPECT_EQ(EncryptedPayload::decodeBase64(c.text), c.expected) << c.text.constData();
}

TEST(EncryptedPayload, EnvelopeRoundTripsAndRefusals) {
    const QVariantMap body{{"type", "siteInfo"}, {"n", 3}, {"list", QVariantList{"a", "b"}}};
    for (const EncryptedPayload::Cipher& cipher :
         {EncryptedPayload::Cipher{"AES", std::nullopt}, EncryptedPayload::Cipher{"AES", "k1"},
          EncryptedPayload::Cipher{"NONE", std::nullopt}}) {
        const auto text = EncryptedPayload::encode(body, cipher);
        ASSERT_TRUE(text) << cipher.type.toStdString();
        EXPECT_FALSE(text->contains('\n'));
        const auto plain = EncryptedPayload::decode(*text, cipher);
        ASSERT_TRUE(plain);
        EXPECT_EQ(EncryptedPayload::parseObject(*plain), body);
        EXPECT_TRUE(plain->contains("\n    \""));  // pretty-printed
    }
    // "NONE" is base64 of the plain JSON.
    const auto none = EncryptedPayload::encode(body, {"NONE", std::nullopt});
    EXPECT_TRUE(QJsonDocument::fromJson(QByteArray::fromBase64(none->toLatin1())).isObject());
    EXPECT_FALSE(EncryptedPayload::encode(body, {"aes", std::nullopt}));

    const auto keyed = EncryptedPayload::encode(body, {"AES", "k1"});
    EXPECT_FALSE(EncryptedPayload::decode(*keyed, {"AES", "k2"}));
    EXPECT_FALSE(EncryptedPayload::decode(*keyed, {"AES", std::nullopt}));
    // Too short to be a container: no data, not empty data.
    EXPECT_FALSE(EncryptedPayload::decode("AAAA", {"AES", std::nullopt}));
    EXPECT_FALSE(EncryptedPayload::decode(QByteArray(81, 'x').toBase64(), {"AES", "k1"}));
}

TEST(EncryptedPayload, ResultAndUrlRules) {
    EXPECT_TRUE(EncryptedPayload::isSuccess({{"resultCode", "101"}}));
    for (const QVariant& code : {QVariant(101), QVariant("101 "), QVariant("201"), QVariant()})
        EXPECT_FALSE(EncryptedPayload::isSuccess({{"resultCode", code}}))
            << code.toString().toStdString();

    struct Case {
        QVariant value;
        bool usable;
    };
    const Case cases[] = {
        {"http://h/a", true},          {"https://h:8443/a?b", true}, {"HTTP://h/a", true},
        {"file:///etc/passwd", false}, {"ftp://h/a", false},         {"javascript:alert(1)", false},
        {"http:///nohost", false},     {"/relative", false},         {"", false},
        {QVariant(5), false},          {QVariant(), false}};
    for (const Case& c : cases)
        EXPECT_EQ(EncryptedPayload::webUrl(c.value).has_value(), c.usable)
            << c.value.toString().toStdString();
}

}  // namespace
