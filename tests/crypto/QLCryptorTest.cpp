// The cipher switch: type selection, the built-in password and its base64 retry, keys.

#include "CryptoTestSupport.h"

#include "crypto/QLCryptor.h"
#include "crypto/TSDecryptor.h"

#include <gtest/gtest.h>

using namespace cryptotest;

namespace {

// Restores the default built-in password when a test changes it.
struct BuiltinPasswordGuard {
    // Runs even when an ASSERT leaves the test early, so later tests that open kBuiltinContainer
    // without a key still find the default password in force.
    ~BuiltinPasswordGuard() { QLCryptor::setBuiltinPassword(QLCryptor::QLCryptorBuiltinPassword); }
};

}  // namespace

// Only the exact text "NONE" or an absent type passes data through. Matching is case-sensitive and
// untrimmed, so "aes", "None", "AES " and the empty string are all refused with nullopt, with or
// without a key.
TEST(QLCryptor, TypesOtherThanAESPassOrRefuseTheInput) {
    const QLCryptor cryptor;
    const QByteArray data("payload");
    struct Case {
        const char* name;
        std::optional<QString> type;
        bool passes;  // else refused (nullopt)
    } cases[] = {
        {"NONE", QStringLiteral("NONE"), true},
        {"absent", std::nullopt, true},
        {"aes", QStringLiteral("aes"), false},
        {"empty", QStringLiteral(""), false},
        {"None", QStringLiteral("None"), false},
        {"AES with a space", QStringLiteral("AES "), false},
    };
    for (const Case& c : cases) {
        const std::optional<QByteArray> results[] = {
            cryptor.encryptToDataWithData(data, c.type),
            cryptor.decryptToDataWithData(data, c.type),
            cryptor.encryptToDataWithData(data, c.type, QStringLiteral("key")),
            cryptor.decryptToDataWithData(data, c.type, QStringLiteral("key")),
        };
        for (const auto& result : results) {
            if (c.passes) {
                ASSERT_TRUE(result) << c.name;
                // Comparing constData pointers checks that the pass-through hands back the
                // caller's shared buffer, not merely equal bytes.
                EXPECT_EQ(result->constData(), data.constData())
                    << c.name << ": not the same buffer";
            } else {
                EXPECT_EQ(result, std::nullopt) << c.name;
            }
        }
        if (c.passes) {
            // Even a pass-through type gives nullopt for absent input, and a key does not change
            // that.
            EXPECT_EQ(cryptor.encryptToDataWithData(std::nullopt, c.type), std::nullopt) << c.name;
            EXPECT_EQ(cryptor.decryptToDataWithData(std::nullopt, c.type, "k"), std::nullopt);
        }
    }
}

TEST(QLCryptor, AESRoundTripsWithTheDocumentedSizes) {
    const QLCryptor cryptor;
    const QString aes = QStringLiteral("AES");
    // 82 = 66 + 16. The 66 bytes are a 34-byte header (version, options, two 8-byte salts, 16-byte
    // IV) and a 32-byte HMAC. Empty plaintext still gets one whole padding block, and absent input
    // is encrypted like empty input.
    EXPECT_EQ(cryptor.encryptToDataWithData(std::nullopt, aes)->size(), 82);
    EXPECT_EQ(cryptor.encryptToDataWithData(QByteArray(), aes)->size(), 82);
    for (qsizetype n : {1, 16, 100}) {
        const QByteArray plaintext(n, 'q');
        const auto keyless = cryptor.encryptToDataWithData(plaintext, aes);
        const auto keyed =
            cryptor.encryptToDataWithData(plaintext, aes, QStringLiteral("site-key"));
        ASSERT_TRUE(keyless && keyed);
        // Padding is always added, so 1 byte gives 66 + 16 = 82, 16 bytes gives 66 + 32 = 98, and
        // 100 bytes gives 66 + 112 = 178.
        EXPECT_EQ(keyless->size(), 66 + 16 * (n / 16 + 1));
        EXPECT_EQ(cryptor.decryptToDataWithData(*keyless, aes), plaintext);
        EXPECT_EQ(cryptor.decryptToDataWithData(*keyed, aes, QStringLiteral("site-key")),
                  plaintext);
        // Each secret opens only its own containers.
        EXPECT_EQ(cryptor.decryptToDataWithData(*keyed, aes), std::nullopt);
        EXPECT_EQ(cryptor.decryptToDataWithData(*keyed, aes, QStringLiteral("other")),
                  std::nullopt);
    }
}

// Keyless decryption tries the input as a container and also as base64 text, so both forms yield
// kPlaintext.
TEST(QLCryptor, KeylessDecryptionTakesTheContainerOrItsBase64Text) {
    const QLCryptor cryptor;
    const QString aes = QStringLiteral("AES");
    EXPECT_EQ(cryptor.decryptToDataWithData(kBuiltinContainer, aes), kPlaintext);
    EXPECT_EQ(cryptor.decryptToDataWithData(kBuiltinContainerBase64, aes), kPlaintext);
    // The keyed operation makes no such retry.
    EXPECT_EQ(
        cryptor.decryptToDataWithData(kBuiltinContainer, aes, QLCryptor::QLCryptorBuiltinPassword),
        kPlaintext);
    EXPECT_EQ(cryptor.decryptToDataWithData(kBuiltinContainerBase64, aes,
                                            QLCryptor::QLCryptorBuiltinPassword),
              std::nullopt);
    // Base64 is read strictly: a line break or a foreign character is not skipped.
    QByteArray wrapped = kBuiltinContainerBase64;
    // Offset 64 falls inside the text, so the decoder meets a newline mid-stream and the whole
    // input is refused.
    wrapped.insert(64, '\n');
    EXPECT_EQ(cryptor.decryptToDataWithData(wrapped, aes), std::nullopt);
    EXPECT_EQ(cryptor.decryptToDataWithData(kBuiltinContainerBase64 + "*", aes), std::nullopt);
    // Standard base64 is padded: the same text without its padding is refused.
    QByteArray unpaddedText = QByteArray("x").repeated(31);
    const QByteArray unpadded =
        QLCryptor()
            .encryptToDataWithData(unpaddedText, aes)
            ->toBase64(QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals);
    ASSERT_NE(unpadded.size() % 4, 0);
    EXPECT_EQ(cryptor.decryptToDataWithData(unpadded, aes), std::nullopt);
    // Re-encoding the same bytes with padding gives a readable input again, so only the missing
    // '=' caused the refusal.
    EXPECT_EQ(cryptor.decryptToDataWithData(QByteArray::fromBase64(unpadded).toBase64(), aes),
              unpaddedText);
    // Binary input that is no container fails both attempts.
    EXPECT_EQ(cryptor.decryptToDataWithData(QByteArray(100, '\xfe'), aes), std::nullopt);
}

// 33 bytes is one short of the 34-byte header, so even a prefix of a real container is refused,
// with and without a key. A length of -1 in the message marks absent input.
TEST(QLCryptor, InputShorterThanAHeaderGivesNothing) {
    const QLCryptor cryptor;
    const QString aes = QStringLiteral("AES");
    for (const std::optional<QByteArray>& input :
         {std::optional<QByteArray>(), std::optional<QByteArray>(QByteArray()),
          std::optional<QByteArray>(kBuiltinContainer.left(1)),
          std::optional<QByteArray>(kBuiltinContainer.left(33))}) {
        const qsizetype length = input ? input->size() : -1;
        EXPECT_EQ(cryptor.decryptToDataWithData(input, aes), std::nullopt) << length;
        EXPECT_EQ(cryptor.decryptToDataWithData(input, aes, QStringLiteral("k")), std::nullopt)
            << length;
    }
}

// An absent key is refused in both directions, while an empty QString is an ordinary password: its
// container opens with the empty string and not with "x".
TEST(QLCryptor, AbsentKeyIsRefusedAndEmptyKeyIsUsed) {
    const QLCryptor cryptor;
    const QString aes = QStringLiteral("AES");
    EXPECT_EQ(cryptor.encryptToDataWithData(kPlaintext, aes, std::nullopt), std::nullopt);
    const auto container = cryptor.encryptToDataWithData(kPlaintext, aes, QString());
    ASSERT_TRUE(container);
    EXPECT_EQ(cryptor.decryptToDataWithData(*container, aes, std::nullopt), std::nullopt);
    EXPECT_EQ(cryptor.decryptToDataWithData(*container, aes, QString()), kPlaintext);
    EXPECT_EQ(cryptor.decryptToDataWithData(*container, aes, QStringLiteral("x")), std::nullopt);
}

// setBuiltinPassword changes what keyless operations use, even for a cryptor built before the
// change. That is why the guard restores the default.
TEST(QLCryptor, BuiltinPasswordIsASetting) {
    BuiltinPasswordGuard restore;
    const QLCryptor cryptor;
    const QString aes = QStringLiteral("AES");
    EXPECT_EQ(QLCryptor::builtinPassword(), QLCryptor::QLCryptorBuiltinPassword);
    EXPECT_EQ(QLCryptor::QLCryptorBuiltinPassword,
              "9D4E71B0C36A25F8E0B7D19C4A6F3E82B5D07C1F96A3E4B8");

    QLCryptor::setBuiltinPassword(QStringLiteral("configured"));
    EXPECT_EQ(QLCryptor::builtinPassword(), "configured");
    const auto container = cryptor.encryptToDataWithData(kPlaintext, aes);
    ASSERT_TRUE(container);
    // The keyless container is a plain password container under the configured password, so
    // TSDecryptor opens it with that password directly.
    EXPECT_EQ(TSDecryptor::decryptData(*container, QStringLiteral("configured"), nullptr),
              kPlaintext);
    // Once the setting changes, the default-password container no longer opens keylessly.
    EXPECT_EQ(cryptor.decryptToDataWithData(kBuiltinContainer, aes), std::nullopt);
}
