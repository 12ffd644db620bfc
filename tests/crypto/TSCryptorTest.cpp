// Key derivation, the PBKDF2 fallback, random bytes, the byte-buffer helpers, the cipher
// engine and the settings checks shared by the encryptor and the decryptor.

#include "CryptoTestSupport.h"

#include "crypto/TSCryptor.h"
#include "crypto/TSCryptorByteBuffers.h"
#include "crypto/TSCryptorEngine.h"
#include "crypto/TSCryptorPBKDF2Fallback.h"

#include <gtest/gtest.h>

using namespace cryptotest;

// Equality needs equal lengths and equal bytes. A null QByteArray and an empty one compare equal,
// and an empty buffer never equals a non-empty one, in either order.
TEST(TSCryptorByteBuffers, ConstantTimeComparison) {
    const QByteArray digest = QByteArray(32, 'a') + "";
    QByteArray lastDiffers = digest;
    lastDiffers[31] = 'b';
    struct Case {
        const char* name;
        QByteArray receiver, other;
        bool equal;
    } cases[] = {
        {"32 equal bytes", digest, QByteArray(32, 'a'), true},
        {"31 bytes against their 32-byte origin", digest, digest.left(31), false},
        {"32-byte origin against 31 bytes", digest.left(31), digest, false},
        {"two empty buffers", QByteArray(), QByteArray(""), true},
        {"empty receiver", QByteArray(), QByteArray("x"), false},
        {"empty argument", QByteArray("x"), QByteArray(), false},
        {"last byte differs", digest, lastDiffers, false},
        // A receiver that repeats would match under index wrap-around.
        {"repeating receiver", QByteArray("ab"), QByteArray("abab"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rnc_isEqualInConsistentTime(c.receiver, c.other), c.equal) << c.name;
}

// TSConsumeToIndex removes the first n bytes from the buffer and returns them. With n = 0 it
// returns empty and leaves the buffer alone; with n equal to the remaining size it empties the
// buffer.
TEST(TSCryptorByteBuffers, ConsumeToIndex) {
    QByteArray buffer("abcdef");
    EXPECT_EQ(TSConsumeToIndex(buffer, 0), QByteArray());
    EXPECT_EQ(buffer, "abcdef");
    EXPECT_EQ(TSConsumeToIndex(buffer, 2), "ab");
    EXPECT_EQ(buffer, "cdef");
    EXPECT_EQ(TSConsumeToIndex(buffer, 4), "cdef");
    EXPECT_TRUE(buffer.isEmpty());
}

// Published PBKDF2-HMAC-SHA1 vectors with key lengths of 20, 20, 20, 25 and 16 bytes. The last
// case has NUL bytes inside both password and salt, so the fallback must go by the explicit
// lengths rather than stop at a terminator.
TEST(TSCryptorPBKDF2Fallback, GivesTheRfc6070Vectors) {
    struct Case {
        QByteArray password, salt;
        unsigned rounds;
        QByteArray key;
    } cases[] = {
        {"password", "salt", 1, hex("0c0420aeb2698345cf5eac70bf2d83c965ad8ee6")},
        {"password", "salt", 2, hex("ea600e44311f192490414fa62d3027f05da0c066")},
        {"password", "salt", 4096, hex("4b26e5f19ecd8cad1b1bff6b7839d8b12183b633")},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         hex("3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038")},
        {QByteArray("pass\0word", 9), QByteArray("sa\0lt", 5), 4096,
         hex("56fa6aa75548099dcc37d7f03425e0c3")},
    };
    for (const Case& c : cases) {
        // Prefilled with 0x55 so that any byte the fallback failed to write would show in the hex
        // comparison.
        QByteArray key(c.key.size(), '\x55');
        ASSERT_EQ(TSCryptorPBKDF2Fallback(
                      TSCryptorPBKDF2, c.password.constData(), size_t(c.password.size()),
                      reinterpret_cast<const uint8_t*>(c.salt.constData()), size_t(c.salt.size()),
                      TSCryptorPRFHmacSHA1, c.rounds, reinterpret_cast<uint8_t*>(key.data()),
                      size_t(key.size())),
                  0);
        EXPECT_EQ(key.toHex(), c.key.toHex()) << c.password.constData() << " " << c.rounds;
    }
}

// Status -1 means refused and 0 means success. A 65537-byte salt, zero rounds, a zero-length key,
// any algorithm but TSCryptorPBKDF2, and PRF 0 or 6 are refused. Salts of 0, 132 and 133 bytes are
// accepted.
TEST(TSCryptorPBKDF2Fallback, RefusesBadArgumentsAndLeavesTheKeyUntouched) {
    const QByteArray salt132(132, 's');
    struct Case {
        const char* name;
        uint32_t algorithm;
        qsizetype saltLength;
        uint32_t prf;
        unsigned rounds;
        size_t keyLength;
        int status;
    } cases[] = {
        {"salt of 65537 bytes", TSCryptorPBKDF2, 65537, TSCryptorPRFHmacSHA1, 1, 20, -1},
        {"0 rounds", TSCryptorPBKDF2, 8, TSCryptorPRFHmacSHA1, 0, 20, -1},
        {"empty key", TSCryptorPBKDF2, 8, TSCryptorPRFHmacSHA1, 1, 0, -1},
        {"other algorithm", 1, 8, TSCryptorPRFHmacSHA1, 1, 20, -1},
        {"PRF 0", TSCryptorPBKDF2, 8, 0, 1, 20, -1},
        {"PRF 6", TSCryptorPBKDF2, 8, 6, 1, 20, -1},
        {"salt of 132 bytes", TSCryptorPBKDF2, 132, TSCryptorPRFHmacSHA1, 1, 20, 0},
        {"salt of 133 bytes", TSCryptorPBKDF2, 133, TSCryptorPRFHmacSHA1, 1, 20, 0},
        {"empty salt", TSCryptorPBKDF2, 0, TSCryptorPRFHmacSHA1, 1, 20, 0},
    };
    for (const Case& c : cases) {
        // The buffer is one byte longer than saltLength, so the pointer is valid and non-null even
        // for the empty-salt case, while only saltLength bytes are passed.
        const QByteArray salt = QByteArray(c.saltLength + 1, 's');
        QByteArray key(20, '\x55');
        EXPECT_EQ(TSCryptorPBKDF2Fallback(c.algorithm, "pw", 2,
                                          reinterpret_cast<const uint8_t*>(salt.constData()),
                                          size_t(c.saltLength), c.prf, c.rounds,
                                          reinterpret_cast<uint8_t*>(key.data()), c.keyLength),
                  c.status)
            << c.name;
        // On refusal the key must keep its 0x55 fill, so a caller never receives a partly written
        // key.
        if (c.status != 0) {
            EXPECT_EQ(key, QByteArray(20, '\x55')) << c.name;
        }
    }
}

// keyForPassword goes through the library, and the fallback must match it byte for byte. Key sizes
// 1, 33 and 70 are not multiples of any digest size, so the last block is cut short: 33 bytes with
// SHA-1's 20-byte digest is one full block plus 13 bytes.
TEST(TSCryptorPBKDF2Fallback, AgreesWithTheLibraryForEveryPRFAndPartialLastBlocks) {
    const QByteArray salt = hex("a1a2a3a4a5a6a7a8");
    for (uint32_t prf = TSCryptorPRFHmacSHA1; prf <= TSCryptorPRFHmacSHA512; ++prf) {
        for (quint64 keySize : {1u, 20u, 33u, 70u}) {
            // Positional fields are key size, salt size, algorithm, PRF, rounds and the version-2
            // flag. The 3 rounds here match the fallback call below.
            const TSCryptorKeyDerivationSettings settings{keySize, 8, TSCryptorPBKDF2,
                                                          prf,     3, false};
            QByteArray fallback(qsizetype(keySize), '\0');
            ASSERT_EQ(
                TSCryptorPBKDF2Fallback(TSCryptorPBKDF2, "secret", 6,
                                        reinterpret_cast<const uint8_t*>(salt.constData()), 8, prf,
                                        3, reinterpret_cast<uint8_t*>(fallback.data()), keySize),
                0);
            EXPECT_EQ(TSCryptor::keyForPassword("secret", salt, settings), fallback)
                << "PRF " << prf << " key size " << keySize;
        }
    }
}

TEST(TSCryptorPBKDF2Fallback, TakesEverySaltSizeTheLibraryTakes) {
    // A container written where the library derives must read where the fallback does.
    for (qsizetype saltSize : {0, 1, 132, 133, 1000, 65536}) {
        const QByteArray salt(saltSize, 'x');
        const TSCryptorKeyDerivationSettings settings{
            32, quint64(saltSize), TSCryptorPBKDF2, TSCryptorPRFHmacSHA256, 2, false};
        const std::optional<QByteArray> library = TSCryptor::keyForPassword("pw", salt, settings);
        ASSERT_TRUE(library) << saltSize;
        QByteArray fallback(32, '\0');
        // An empty salt is passed as nullptr, and 65536 is the largest size here, since 65537 is
        // refused in the test above.
        ASSERT_EQ(TSCryptorPBKDF2Fallback(
                      TSCryptorPBKDF2, "pw", 2,
                      saltSize ? reinterpret_cast<const uint8_t*>(salt.constData()) : nullptr,
                      size_t(saltSize), TSCryptorPRFHmacSHA256, 2,
                      reinterpret_cast<uint8_t*>(fallback.data()), 32),
                  0)
            << saltSize;
        EXPECT_EQ(fallback.toHex(), library->toHex()) << saltSize;
    }
}

// Each password container's expected key came from openssl. The container's first byte picks the
// rule: 2 selects the version-2 flag, anything else the defaults.
TEST(TSCryptorKeyDerivation, MatchesTheCommandLineAndTheVersion2Rule) {
    TSCryptorKeyDerivationSettings v3 = TSCryptorDefaultSettings.keySettings;
    TSCryptorKeyDerivationSettings v2 = v3;
    v2.hasV2Password = true;
    for (const ContainerVector& v : containerVectors()) {
        if (!v.password) continue;
        const bool version2 = v.container[0] == 2;
        EXPECT_EQ(
            TSCryptor::keyForPassword(*v.password, kEncryptionSalt, version2 ? v2 : v3)->toHex(),
            v.expectedEncryptionKey.toHex())
            << v.name;
    }
    // ASCII: both rules agree. One character of two UTF-8 bytes: only the first byte counts.
    EXPECT_EQ(TSCryptor::keyForPassword(kAsciiPassword, kEncryptionSalt, v2),
              TSCryptor::keyForPassword(kAsciiPassword, kEncryptionSalt, v3));
    // 'é' is the two UTF-8 bytes C3 A9 but a single UTF-16 unit. The version-2 rule therefore
    // derives from the one byte 0xC3, using the same salt, SHA-1 and 10000 rounds as the defaults.
    QByteArray firstByteOnly(32, '\0');
    ASSERT_EQ(TSCryptorPBKDF2Fallback(TSCryptorPBKDF2, "\xC3", 1,
                                      reinterpret_cast<const uint8_t*>(kEncryptionSalt.constData()),
                                      8, TSCryptorPRFHmacSHA1, 10000,
                                      reinterpret_cast<uint8_t*>(firstByteOnly.data()), 32),
              0);
    EXPECT_EQ(TSCryptor::keyForPassword(QString::fromUtf8("é"), kEncryptionSalt, v2),
              firstByteOnly);
    // Version 3 uses the full UTF-8 encoding, so its key must differ from the one-byte key.
    EXPECT_NE(TSCryptor::keyForPassword(QString::fromUtf8("é"), kEncryptionSalt, v3),
              firstByteOnly);
}

// The fallback also refuses each setting below, and keyForPassword must turn that refusal into
// nullopt rather than return a zero-filled buffer it never wrote.
TEST(TSCryptorKeyDerivation, RefusedDerivationsGiveNoKeyInsteadOfZeros) {
    const TSCryptorKeyDerivationSettings base = TSCryptorDefaultSettings.keySettings;
    auto with = [&](auto change) {
        TSCryptorKeyDerivationSettings settings = base;
        change(settings);
        return settings;
    };
    const TSCryptorKeyDerivationSettings refused[] = {
        with([](auto& s) { s.rounds = 0; }),  with([](auto& s) { s.PRF = 0; }),
        with([](auto& s) { s.PRF = 6; }),     with([](auto& s) { s.PBKDFAlgorithm = 1; }),
        with([](auto& s) { s.keySize = 0; }),
    };
    for (const auto& settings : refused)
        EXPECT_EQ(TSCryptor::keyForPassword("pw", kEncryptionSalt, settings), std::nullopt);
    // An empty password is a valid input, not a refusal.
    EXPECT_EQ(TSCryptor::keyForPassword(QString(), kEncryptionSalt, base)->size(), 32);
}

// Zero length is a valid request for an empty array, while a negative length gives nullopt. Two
// 16-byte draws match only with negligible chance, so EXPECT_NE catches a constant source.
TEST(TSCryptorRandom, DrawsDifferentBytesOfTheAskedLength) {
    const std::optional<QByteArray> a = TSCryptor::randomDataOfLength(16);
    const std::optional<QByteArray> b = TSCryptor::randomDataOfLength(16);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 16);
    EXPECT_EQ(b->size(), 16);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(TSCryptor::randomDataOfLength(0), QByteArray());
    EXPECT_EQ(TSCryptor::randomDataOfLength(-1), std::nullopt);
}

// Key length alone selects AES-128, -192 or -256. "abc" is less than one block, so each ciphertext
// is a single padded 16-byte block.
TEST(TSCryptorEngine, PicksTheAESVariantByKeyLength) {
    // openssl enc -aes-{128,192,256}-cbc -K <first n bytes of kEncryptionKey> -iv kIV of "abc".
    struct Case {
        qsizetype keyLength;
        QByteArray ciphertext;
    } cases[] = {
        {16, hex("01810f48f8e8d2343b7dfa4683dec038")},
        {24, hex("447b7c6bd8d4f5c8bf5022c74da0dacd")},
        {32, hex("316a896d746c50bbfeb1e6cf1781188c")},
    };
    for (const Case& c : cases) {
        std::optional<Error> error;
        auto engine =
            TSCryptorEngine::initWithOperation(TSCryptorOperationEncrypt, TSCryptorDefaultSettings,
                                               kEncryptionKey.left(c.keyLength), kIV, &error);
        ASSERT_TRUE(engine) << c.keyLength;
        // value() throws if a step returned nullopt, which fails the test instead of reading an
        // empty result.
        QByteArray out = engine->addData("abc", &error).value();
        out += engine->finishWithError(&error).value();
        EXPECT_EQ(out.toHex(), c.ciphertext.toHex()) << c.keyLength;
    }
}

// Creation failures return no engine and report TSCryptorStatusParamError in TSCryptorErrorDomain.
// Problems with the data itself surface only when finishing.
TEST(TSCryptorEngine, MapsFailuresToCipherStatuses) {
    auto makeEngine = [](quint32 operation, const QByteArray& key, const QByteArray& IV,
                         quint32 options, std::optional<Error>* error) {
        TSCryptorSettings settings = TSCryptorDefaultSettings;
        settings.options = options;
        return TSCryptorEngine::initWithOperation(operation, settings, key, IV, error);
    };
    const quint32 padding = TSCryptorOptionPKCS7Padding;

    // Creation: key lengths AES does not take, a short IV, unknown options or operation.
    struct Creation {
        const char* name;
        quint32 operation;
        QByteArray key, IV;
        quint32 options;
    } creations[] = {
        {"20-byte key", TSCryptorOperationEncrypt, kEncryptionKey.left(20), kIV, padding},
        {"empty key", TSCryptorOperationDecrypt, QByteArray(), kIV, padding},
        {"15-byte IV", TSCryptorOperationEncrypt, kEncryptionKey, kIV.left(15), padding},
        {"ECB option", TSCryptorOperationEncrypt, kEncryptionKey, kIV, 2},
        {"operation 2", 2, kEncryptionKey, kIV, padding},
    };
    for (const Creation& c : creations) {
        std::optional<Error> error;
        EXPECT_EQ(makeEngine(c.operation, c.key, c.IV, c.options, &error), nullptr) << c.name;
        EXPECT_EQ(codeOf(error), TSCryptorStatusParamError) << c.name;
        EXPECT_EQ(error->domain(), TSCryptorErrorDomain) << c.name;
    }

    // Final step: misaligned input, bad padding, no ciphertext at all.
    struct Final {
        const char* name;
        quint32 operation;
        quint32 options;
        QByteArray input;
        qint64 status;
    } finals[] = {
        {"decrypt 15 bytes", TSCryptorOperationDecrypt, padding, QByteArray(15, 'x'),
         TSCryptorStatusAlignmentError},
        {"decrypt garbage block", TSCryptorOperationDecrypt, padding, QByteArray(16, 'x'),
         TSCryptorStatusDecodeError},
        {"decrypt nothing", TSCryptorOperationDecrypt, padding, QByteArray(),
         TSCryptorStatusDecodeError},
        {"encrypt 15 bytes without padding", TSCryptorOperationEncrypt, 0, QByteArray(15, 'x'),
         TSCryptorStatusAlignmentError},
        {"decrypt 17 bytes without padding", TSCryptorOperationDecrypt, 0, QByteArray(17, 'x'),
         TSCryptorStatusAlignmentError},
    };
    // With padding, decrypting nothing is a decode error because there is no final block to strip
    // padding from. 15 bytes cannot form a block at all, so that case is an alignment error.
    for (const Final& c : finals) {
        std::optional<Error> error;
        auto engine = makeEngine(c.operation, kEncryptionKey, kIV, c.options, &error);
        ASSERT_TRUE(engine) << c.name;
        // addData accepts misaligned or undecodable input, and each status below is reported only
        // by finishWithError.
        ASSERT_TRUE(engine->addData(c.input, &error)) << c.name;
        EXPECT_EQ(engine->finishWithError(&error), std::nullopt) << c.name;
        EXPECT_EQ(codeOf(error), c.status) << c.name;
    }
}

// The settings are written out in full without the padding option. 48 bytes are three whole
// blocks, so the ciphertext is exactly 48 bytes too.
TEST(TSCryptorEngine, WithoutPaddingRoundTripsWholeBlocks) {
    std::optional<Error> error;
    auto encrypt = TSCryptorEngine::initWithOperation(
        TSCryptorOperationEncrypt, {0, 16, 16, 0, 2, 32, {}, {}}, kEncryptionKey, kIV, &error);
    auto decrypt = TSCryptorEngine::initWithOperation(
        TSCryptorOperationDecrypt, {0, 16, 16, 0, 2, 32, {}, {}}, kEncryptionKey, kIV, &error);
    ASSERT_TRUE(encrypt && decrypt);
    const QByteArray plain(48, 'p');
    QByteArray cipher = *encrypt->addData(plain, &error) + *encrypt->finishWithError(&error);
    EXPECT_EQ(cipher.size(), 48);
    // Fed in odd pieces, the decryptor still gives back every byte.
    QByteArray back = *decrypt->addData(cipher.left(5), &error);
    back += *decrypt->addData(cipher.mid(5), &error);
    back += *decrypt->finishWithError(&error);
    EXPECT_EQ(back, plain);
    EXPECT_FALSE(error);
}

// validateSettings returns an Error only for unusable settings, with TSCryptorStatusParamError in
// each case here. The HMAC length must lie between 1 and its digest size: 64 for SHA-512 and 32
// for SHA-256, while the default 32 exceeds SHA-1's 20-byte digest. An 8-byte IV or block, and
// salt or key sizes near the top of quint64, are refused.
TEST(TSCryptorSettings, ValidationRefusesWhatWouldOverReadOrOverflow) {
    auto with = [](auto change) {
        TSCryptorSettings settings = TSCryptorDefaultSettings;
        change(settings);
        return settings;
    };
    struct Case {
        const char* name;
        TSCryptorSettings settings;
        bool valid;
    } cases[] = {
        {"defaults", TSCryptorDefaultSettings, true},
        {"SHA-512 HMAC of 64 bytes",
         with([](auto& s) { s.HMACAlgorithm = TSCryptorHMACAlgSHA512, s.HMACLength = 64; }), true},
        {"truncated HMAC of 1 byte", with([](auto& s) { s.HMACLength = 1; }), true},
        {"no padding", with([](auto& s) { s.options = 0; }), true},
        {"HMAC longer than its digest", with([](auto& s) { s.HMACLength = 33; }), false},
        {"SHA-1 HMAC of 32 bytes", with([](auto& s) { s.HMACAlgorithm = TSCryptorHMACAlgSHA1; }),
         false},
        {"HMAC of 0 bytes", with([](auto& s) { s.HMACLength = 0; }), false},
        {"HMAC algorithm 1", with([](auto& s) { s.HMACAlgorithm = 1; }), false},
        {"IV of 8 bytes", with([](auto& s) { s.IVSize = 8; }), false},
        {"block of 8 bytes", with([](auto& s) { s.blockSize = 8; }), false},
        {"algorithm 1", with([](auto& s) { s.algorithm = 1; }), false},
        {"ECB option", with([](auto& s) { s.options = 3; }), false},
        {"huge salt", with([](auto& s) { s.keySettings.saltSize = quint64(1) << 62; }), false},
        {"huge HMAC key", with([](auto& s) { s.HMACKeySettings.keySize = ~quint64(0); }), false},
    };
    for (const Case& c : cases) {
        const std::optional<Error> error = TSCryptor::validateSettings(c.settings);
        EXPECT_EQ(!error, c.valid) << c.name;
        if (error) {
            EXPECT_EQ(error->code(), TSCryptorStatusParamError) << c.name;
        }
    }
}
