// The container writer: known answers, sizes, streaming equals one-shot, the handler contract
// and the refusals at creation.

#include "CryptoTestSupport.h"

#include "crypto/TSDecryptor.h"
#include "crypto/TSEncryptor.h"

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <atomic>
#include <thread>

using namespace cryptotest;

namespace {

// Streams `plaintext` in pieces of `chunk` bytes (0: no addData at all) through a password
// encryptor with the fixed salts and IV.
QByteArray streamPasswordContainer(const QByteArray& plaintext, qsizetype chunk,
                                   const QString& password, HandlerLog& log) {
    // Tests TSEncryptor: one-shot encryptData and streamed initWithSettings, addData and finish
    // are compared byte for byte with the known-answer containers and with each other, using the
    // fixed IV and salts so the output is deterministic. Containers are read back through
    // TSDecryptor. The tests cover sizes, key-mode layouts with and without an HMAC, the handler
    // contract (header first, one call per addData plus the closing call, finished once), refusals
    // at creation reported both as nullptr and through the handler, concurrent feeders, and a
    // failing random generator in a child process. The streaming helper returns log.output, the
    // container exactly as the handler received it.
    auto encryptor = TSEncryptor::initWithSettings(TSCryptorDefaultSettings, password, kIV,
                                                   kEncryptionSalt, kHMACSalt, log.handler());
    EXPECT_TRUE(encryptor);
    // gtest's ASSERT cannot be used in a function that returns a value, so EXPECT records the
    // failure and an empty container makes the caller's comparison fail too.
    if (!encryptor) return {};
    // With chunk 0 the loop is skipped, so finish alone writes the container.
    for (qsizetype offset = 0; chunk > 0 && offset < plaintext.size(); offset += chunk)
        encryptor->addData(plaintext.mid(offset, chunk));
    encryptor->finish();
    return log.output;
}

}  // namespace

TEST(TSEncryptor, WritesTheKnownAnswerContainers) {
    for (const ContainerVector& v : containerVectors()) {
        if (v.container[0] != 3) continue;  // this writer only writes version 3
        std::optional<Error> error;
        const std::optional<QByteArray> container =
            v.password ? TSEncryptor::encryptData(kPlaintext, TSCryptorDefaultSettings, *v.password,
                                                  kIV, kEncryptionSalt, kHMACSalt, &error)
                       : TSEncryptor::encryptData(kPlaintext, TSCryptorDefaultSettings,
                                                  v.encryptionKey, v.HMACKey, kIV, &error);
        ASSERT_TRUE(container) << v.name << " " << codeOf(error);
        // Comparing hex strings makes a mismatch print in readable form.
        EXPECT_EQ(container->toHex().toStdString(), v.container.toHex().toStdString()) << v.name;
        EXPECT_FALSE(error) << v.name;
    }
    // One more known answer: a fixed password with the same IV and salts must reproduce
    // kBuiltinContainer exactly.
    EXPECT_EQ(
        TSEncryptor::encryptData(kPlaintext, TSCryptorDefaultSettings,
                                 QStringLiteral("9D4E71B0C36A25F8E0B7D19C4A6F3E82B5D07C1F96A3E4B8"),
                                 kIV, kEncryptionSalt, kHMACSalt, nullptr)
            ->toHex(),
        kBuiltinContainer.toHex());
}

TEST(TSEncryptor, PasswordContainersHaveTheDocumentedSizeAndFreshRandomness) {
    for (qsizetype n : {0, 1, 3, 15, 16, 17, 1000}) {
        const QByteArray plaintext(n, 'x');
        const auto first =
            TSEncryptor::encryptData(plaintext, TSCryptorDefaultSettings, "pw", nullptr);
        const auto second =
            TSEncryptor::encryptData(plaintext, TSCryptorDefaultSettings, "pw", nullptr);
        ASSERT_TRUE(first && second) << n;
        // 66 is the 34-byte header plus the 32-byte HMAC, and padding always adds at least one
        // byte. So n=15 gives 16 bytes of ciphertext (82 total), n=16 gives 32 (98 total), and
        // n=1000 gives 1008 (1074 total).
        EXPECT_EQ(first->size(), 66 + 16 * (n / 16 + 1)) << n;
        EXPECT_EQ(quint8(first->at(0)), 3);
        EXPECT_EQ(quint8(first->at(1)), TSCryptorPasswordOption);
        // Salts and IV (bytes 2..33) and the ciphertext differ between calls.
        EXPECT_NE(first->mid(2, 32), second->mid(2, 32)) << n;
        EXPECT_NE(first->mid(34, 16), second->mid(34, 16)) << n;
        EXPECT_EQ(TSDecryptor::decryptData(*first, "pw", nullptr), plaintext) << n;
    }
}

TEST(TSEncryptor, KeyModeShapes) {
    // Without an HMAC key: the 18-byte header and the ciphertext, nothing after it.
    const auto bare = TSEncryptor::encryptData(QByteArray(16, 'k'), TSCryptorDefaultSettings,
                                               kEncryptionKey, std::nullopt, nullptr);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->size(), 18 + 32);  // 16 bytes of plaintext get a whole block of padding
    // Version 3, options 0 (key mode), then the 16-byte IV make up the 18-byte header.
    EXPECT_EQ(bare->left(2), hex("0300"));
    const auto withHMAC = TSEncryptor::encryptData(QByteArray(16, 'k'), TSCryptorDefaultSettings,
                                                   kEncryptionKey, kHMACKey, nullptr);
    ASSERT_TRUE(withHMAC);
    EXPECT_EQ(withHMAC->size(), 18 + 32 + 32);
    EXPECT_EQ(TSDecryptor::decryptData(*withHMAC, kEncryptionKey, kHMACKey, nullptr),
              QByteArray(16, 'k'));
    // An empty HMAC key is a key: the container still carries and checks an HMAC.
    const auto emptyHMACKey = TSEncryptor::encryptData(
        QByteArray(16, 'k'), TSCryptorDefaultSettings, kEncryptionKey, QByteArray(""), nullptr);
    ASSERT_TRUE(emptyHMACKey);
    EXPECT_EQ(emptyHMACKey->size(), 18 + 32 + 32);
    EXPECT_EQ(TSDecryptor::decryptData(*emptyHMACKey, kEncryptionKey, QByteArray(""), nullptr),
              QByteArray(16, 'k'));
    // A different HMAC key fails against the HMAC made with the empty key.
    EXPECT_EQ(TSDecryptor::decryptData(*emptyHMACKey, kEncryptionKey, kHMACKey, nullptr),
              std::nullopt);
}

TEST(TSEncryptor, StreamingInAnyChunkingEqualsOneShot) {
    QByteArray plaintext;
    for (int i = 0; i < 1000; ++i) plaintext += char(i * 7);
    const auto oneShot = TSEncryptor::encryptData(plaintext, TSCryptorDefaultSettings, "pw", kIV,
                                                  kEncryptionSalt, kHMACSalt, nullptr);
    ASSERT_TRUE(oneShot);
    // The sizes fall below, at and across the 16-byte block, and one exceeds the whole plaintext.
    for (qsizetype chunk : {1, 7, 16, 999, 4096}) {
        HandlerLog log;
        EXPECT_EQ(streamPasswordContainer(plaintext, chunk, "pw", log), *oneShot) << chunk;
        // The handler contract: the header first, one call per chunk plus the last call,
        // which alone reports finished, with no error.
        EXPECT_EQ(log.chunks.front().left(34), oneShot->left(34)) << chunk;
        // ceil(1000/chunk) addData calls plus the final one: chunk 7 gives 143 + 1 = 144 handler
        // calls, and chunk 4096 gives 1 + 1 = 2.
        EXPECT_EQ(qsizetype(log.chunks.size()), (plaintext.size() + chunk - 1) / chunk + 1);
        EXPECT_EQ(log.finishedCalls, 1);
        EXPECT_EQ(log.callsAfterFinished, 0);
        EXPECT_FALSE(log.error);
    }
}

TEST(TSEncryptor, FinishWithoutDataWritesACompleteValidContainer) {
    HandlerLog log;
    const QByteArray container = streamPasswordContainer(QByteArray(), 0, "pw", log);
    EXPECT_EQ(container, TSEncryptor::encryptData(QByteArray(), TSCryptorDefaultSettings, "pw", kIV,
                                                  kEncryptionSalt, kHMACSalt, nullptr));
    // With no plaintext, the one padding block makes this 34 + 16 + 32 bytes.
    EXPECT_EQ(container.size(), 82);
    // The decryptor returns an empty array, not nullopt, for an empty plaintext.
    EXPECT_EQ(TSDecryptor::decryptData(container, "pw", nullptr), QByteArray(""));
}

TEST(TSEncryptor, CompletesExactlyOnce) {
    HandlerLog log;
    auto encryptor = TSEncryptor::initWithSettings(TSCryptorDefaultSettings, kEncryptionKey,
                                                   kHMACKey, log.handler());
    ASSERT_TRUE(encryptor);
    encryptor->addData("abc");
    EXPECT_FALSE(encryptor->finished());
    encryptor->finish();
    EXPECT_TRUE(encryptor->finished());
    const QByteArray container = log.output;
    encryptor->addData("more");
    encryptor->finish();
    // addData and finish after finishing must change nothing and make no handler call.
    EXPECT_EQ(log.output, container);
    EXPECT_EQ(log.finishedCalls, 1);
    EXPECT_EQ(log.callsAfterFinished, 0);
    EXPECT_EQ(TSDecryptor::decryptData(container, kEncryptionKey, kHMACKey, nullptr), "abc");
}

TEST(TSEncryptor, AlwaysDerivesByTheVersion3Rule) {
    TSCryptorSettings v2Settings = TSCryptorDefaultSettings;
    v2Settings.keySettings.hasV2Password = true;
    v2Settings.HMACKeySettings.hasV2Password = true;
    // hasV2Password is set on both derivations, yet the output must equal vector 1's container.
    // The flags change nothing in what this writer produces.
    const auto container = TSEncryptor::encryptData(kPlaintext, v2Settings, kNonAsciiPassword, kIV,
                                                    kEncryptionSalt, kHMACSalt, nullptr);
    ASSERT_TRUE(container);
    EXPECT_EQ(container->toHex(), containerVectors()[1].container.toHex());
}

TEST(TSEncryptor, HonoursNonDefaultSettings) {
    TSCryptorSettings settings = TSCryptorDefaultSettings;
    settings.HMACAlgorithm = TSCryptorHMACAlgSHA512;
    settings.HMACLength = 40;
    // The fields go keySize, salt size, derivation, PRF, rounds, hasV2Password, so this gives a
    // 12-byte encryption salt and a 4-byte HMAC salt.
    settings.keySettings = {16, 12, TSCryptorPBKDF2, TSCryptorPRFHmacSHA256, 100, false};
    settings.HMACKeySettings = {20, 4, TSCryptorPBKDF2, TSCryptorPRFHmacSHA512, 50, false};
    const QByteArray plaintext(100, 's');
    std::optional<Error> error;
    const auto container = TSEncryptor::encryptData(plaintext, settings, "pw", &error);
    ASSERT_TRUE(container) << codeOf(error);
    // 100 bytes pad to 7 blocks, 112 bytes. A 40-byte HMAC fits because SHA-512 yields 64. The
    // total is 186.
    EXPECT_EQ(container->size(), 2 + 12 + 4 + 16 + 112 + 40);
    EXPECT_EQ(TSDecryptor::decryptData(*container, settings, "pw", &error), plaintext);
    // Read with the default settings the header boundaries are wrong: it must fail.
    EXPECT_EQ(TSDecryptor::decryptData(*container, "pw", &error), std::nullopt);
}

TEST(TSEncryptor, RefusesBadInputAtCreationAndTellsTheHandler) {
    // Returns a copy of the defaults with one change applied.
    auto with = [](auto change) {
        TSCryptorSettings settings = TSCryptorDefaultSettings;
        change(settings);
        return settings;
    };
    struct Case {
        const char* name;
        TSCryptorSettings settings;
        QByteArray key, IV, encryptionSalt;  // key mode when key is set
    } cases[] = {
        {"IV of 15 bytes", TSCryptorDefaultSettings, {}, kIV.left(15), kEncryptionSalt},
        {"salt shorter than announced", TSCryptorDefaultSettings, {}, kIV, kEncryptionSalt.left(7)},
        {"salt longer than announced", TSCryptorDefaultSettings, {}, kIV, kEncryptionSalt + "x"},
        {"HMAC longer than SHA-256",
         with([](auto& s) { s.HMACLength = 33; }),
         {},
         kIV,
         kEncryptionSalt},
        {"HMAC of 0 bytes", with([](auto& s) { s.HMACLength = 0; }), {}, kIV, kEncryptionSalt},
        {"derived key of 20 bytes",
         with([](auto& s) { s.keySettings.keySize = 20; }),
         {},
         kIV,
         kEncryptionSalt},
        {"0 rounds", with([](auto& s) { s.keySettings.rounds = 0; }), {}, kIV, kEncryptionSalt},
        {"PRF 9", with([](auto& s) { s.HMACKeySettings.PRF = 9; }), {}, kIV, kEncryptionSalt},
        {"block of 8 bytes", with([](auto& s) { s.blockSize = 8; }), {}, kIV, kEncryptionSalt},
        {"key of 20 bytes", TSCryptorDefaultSettings, kEncryptionKey.left(20), kIV, {}},
        {"IV of 17 bytes in key mode", TSCryptorDefaultSettings, kEncryptionKey, kIV + "x", {}},
    };
    // Each case must be refused in both paths: initWithSettings gives nullptr and one handler call
    // with ParamError and no output, and encryptData gives nullopt with the same code.
    for (const Case& c : cases) {
        HandlerLog log;
        const bool keyMode = !c.key.isEmpty();
        auto encryptor =
            keyMode
                ? TSEncryptor::initWithSettings(c.settings, c.key, kHMACKey, c.IV, log.handler())
                : TSEncryptor::initWithSettings(c.settings, "pw", c.IV, c.encryptionSalt, kHMACSalt,
                                                log.handler());
        EXPECT_EQ(encryptor, nullptr) << c.name;
        EXPECT_EQ(log.finishedCalls, 1) << c.name;
        EXPECT_EQ(codeOf(log.error), TSCryptorStatusParamError) << c.name;
        EXPECT_TRUE(log.output.isEmpty()) << c.name;

        std::optional<Error> error;
        const auto oneShot =
            keyMode ? TSEncryptor::encryptData("x", c.settings, c.key, kHMACKey, c.IV, &error)
                    : TSEncryptor::encryptData("x", c.settings, "pw", c.IV, c.encryptionSalt,
                                               kHMACSalt, &error);
        EXPECT_EQ(oneShot, std::nullopt) << c.name;
        EXPECT_EQ(codeOf(error), TSCryptorStatusParamError) << c.name;
    }
}

TEST(TSEncryptor, ConcurrentFeedersNeverOverlapInTheHandler) {
    // Every chunk is the same whole block, so the container's plaintext is known whatever
    // order the threads take the lock in.
    constexpr int kThreads = 8, kChunksEach = 200;
    const QByteArray chunk(64, 'c');
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // container is appended without its own lock, so the test depends on handler calls not
    // overlapping, which overlapped records.
    QByteArray container;
    auto encryptor =
        TSEncryptor::initWithSettings(TSCryptorDefaultSettings, kEncryptionKey, kHMACKey,
                                      [&](TSCryptor&, const QByteArray& data) {
                                          // fetch_add returns the previous count, so a non-zero
                                          // value means another handler call was still running.
                                          if (inside.fetch_add(1) != 0) overlapped = true;
                                          container += data;
                                          inside.fetch_sub(1);
                                      });
    ASSERT_TRUE(encryptor);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kChunksEach; ++i) {
                encryptor->addData(chunk);
                (void)encryptor->finished();
            }
        });
    for (std::thread& thread : threads) thread.join();
    // finish runs only after every feeder has joined, so all 1600 chunks are in the container.
    encryptor->finish();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(TSDecryptor::decryptData(container, kEncryptionKey, kHMACKey, nullptr),
              chunk.repeated(kThreads * kChunksEach));
}

TEST(TSEncryptor, AFailedRandomDrawFailsTheEncryptor) {
    // In a fresh child process, point the random generator at a type that does not exist
    // before its first use, so that every draw fails.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto drawFails = [] {
        if (RAND_set_DRBG_type(nullptr, "no-such-generator", nullptr, nullptr, nullptr) != 1)
            std::exit(2);
        // Exit codes: 2 if the generator type could not be set, 3 if a draw still succeeded, 1 if
        // a refusal looked wrong, 0 if all was as expected.
        if (TSCryptor::randomDataOfLength(16)) std::exit(3);
        HandlerLog log;
        auto encryptor =
            TSEncryptor::initWithSettings(TSCryptorDefaultSettings, "pw", log.handler());
        std::optional<Error> error;
        const auto oneShot = TSEncryptor::encryptData(kPlaintext, TSCryptorDefaultSettings,
                                                      kEncryptionKey, kHMACKey, &error);
        // Both paths need random bytes: the password encryptor for its salts and IV, and key-mode
        // encryptData for its IV. Each must report RNGFailure, and the streaming one must also
        // finish its handler once.
        const bool refused = !encryptor && log.finishedCalls == 1 &&
                             codeOf(log.error) == TSCryptorStatusRNGFailure && !oneShot &&
                             codeOf(error) == TSCryptorStatusRNGFailure;
        std::exit(refused ? 0 : 1);
    };
    EXPECT_EXIT(drawFails(), testing::ExitedWithCode(0), "");
}
