// The container reader: known answers of both versions and key modes, streaming equals
// one-shot, damaged and truncated input, and the refusals.

#include "CryptoTestSupport.h"

#include "crypto/TSDecryptor.h"
#include "crypto/TSEncryptor.h"

#include <gtest/gtest.h>

#include <functional>

using namespace cryptotest;

namespace {

// Tests TSDecryptor by reading containers two ways: one-shot through decryptData, or streamed
// through addData and finish into a HandlerLog that records the output, the error and how often
// the handler reported finished. The containers come from the shared known-answer vectors or are
// written fresh by TSEncryptor. The helpers choose password or key mode by whether a vector
// carries a password, and feed splits the input into fixed-size pieces before one finish call. The
// tests compare streamed and one-shot outcomes and pin the error code for damaged, truncated,
// foreign-mode and wrongly keyed input and for refused settings. They also check that settings
// freeze once bytes arrive and that the handler is never called after it reported finished.
std::shared_ptr<TSDecryptor> decryptorFor(const ContainerVector& v, HandlerLog& log) {
    return v.password
               ? TSDecryptor::initWithPassword(*v.password, log.handler())
               : TSDecryptor::initWithEncryptionKey(v.encryptionKey, v.HMACKey, log.handler());
}

// Makes the same mode choice as decryptorFor, but one-shot: a failure gives nullopt, and the error
// goes to *error when that pointer is given.
std::optional<QByteArray> decryptOneShot(const ContainerVector& v, const QByteArray& container,
                                         std::optional<Error>* error) {
    return v.password ? TSDecryptor::decryptData(container, *v.password, error)
                      : TSDecryptor::decryptData(container, v.encryptionKey, v.HMACKey, error);
}

// Feeds `container` in pieces of `chunk` bytes, then finishes.
void feed(TSDecryptor& decryptor, const QByteArray& container, qsizetype chunk) {
    // chunk must be positive for the loop to advance. mid clamps the last piece, so 82 bytes in
    // pieces of 33 arrive as 33, 33 and 16. For an empty container the loop never runs and only
    // finish is called.
    for (qsizetype offset = 0; offset < container.size(); offset += chunk)
        decryptor.addData(container.mid(offset, chunk));
    // The verdict on a short container comes only from finish: truncated input reports
    // IncompleteData here, not in addData.
    decryptor.finish();
}

// Later tests dereference this vector's password, so entry 0 must be a password vector.
ContainerVector passwordVector() {
    return containerVectors()[0];
}

}  // namespace

TEST(TSDecryptor, ReadsTheKnownAnswerContainersWholeAndByteByByte) {
    for (const ContainerVector& v : containerVectors()) {
        std::optional<Error> error;
        EXPECT_EQ(decryptOneShot(v, v.container, &error), kPlaintext) << v.name;
        EXPECT_FALSE(error) << v.name << " " << codeOf(error);

        // Pieces of 1, 5 and 33 bytes end inside header fields and inside cipher blocks, so every
        // boundary case of the reader is crossed.
        for (qsizetype chunk : {1, 5, 33}) {
            HandlerLog log;
            auto decryptor = decryptorFor(v, log);
            ASSERT_TRUE(decryptor) << v.name;
            feed(*decryptor, v.container, chunk);
            EXPECT_EQ(log.output, kPlaintext) << v.name << " chunk " << chunk;
            // The handler must report finished exactly once, and no call may come after that one.
            EXPECT_EQ(log.finishedCalls, 1) << v.name;
            EXPECT_EQ(log.callsAfterFinished, 0) << v.name;
            EXPECT_FALSE(log.error) << v.name << " " << codeOf(log.error);
            // Password containers always carry an HMAC; key containers carry one only when the
            // vector has an HMAC key.
            EXPECT_EQ(decryptor->hasHMAC(), v.HMACKey.has_value() || v.password.has_value());
        }
    }
}

// Vector 3 is a version-2 password container, as the assertion on its first byte checks, and it is
// read with the non-ASCII password.
TEST(TSDecryptor, Version2NonAsciiNeedsTheVersion2Rule) {
    // The same bytes under a version-3 header derive from the whole password and fail.
    QByteArray asVersion3 = containerVectors()[3].container;
    ASSERT_EQ(asVersion3[0], 2);
    // Only the version byte changes, so the failure that follows comes from the version-3 key
    // derivation alone.
    asVersion3[0] = 3;
    std::optional<Error> error;
    EXPECT_EQ(TSDecryptor::decryptData(asVersion3, kNonAsciiPassword, &error), std::nullopt);
    EXPECT_TRUE(error);
    // Reading the version-2 header switches the decryptor's settings to the version-2 rule.
    auto decryptor = TSDecryptor::initWithPassword(kNonAsciiPassword, TSDecryptor::emptyHandler());
    // Two bytes, version and options, are enough for the decryptor to switch both derivations
    // before any salt arrives.
    decryptor->addData(containerVectors()[3].container.left(2));
    EXPECT_TRUE(decryptor->settings().keySettings.hasV2Password);
    EXPECT_TRUE(decryptor->settings().HMACKeySettings.hasV2Password);
}

// Flips every byte with three masks and requires each damaged container to give nullopt and one of
// four codes. Header, salts, IV, ciphertext and HMAC are all covered.
TEST(TSDecryptor, EveryChangedByteFailsAndNeverYieldsPlaintext) {
    // A password container with one-round derivations keeps the sweep fast; the rounds
    // change nothing in how the container is read.
    TSCryptorSettings fast = TSCryptorDefaultSettings;
    // The sweep decrypts once per byte and mask, so each derivation is kept to a single round.
    fast.keySettings.rounds = 1;
    fast.HMACKeySettings.rounds = 1;
    const QByteArray passwordContainer =
        *TSEncryptor::encryptData(kPlaintext, fast, "pw", kIV, kEncryptionSalt, kHMACSalt, nullptr);
    struct Case {
        const char* name;
        QByteArray container;
        std::function<std::optional<QByteArray>(const QByteArray&, std::optional<Error>*)> decrypt;
    } cases[] = {
        {"password mode", passwordContainer,
         [&](const QByteArray& data, std::optional<Error>* error) {
             // The rounds are not stored in the container, so the decryptor must be given the same
             // one-round settings to derive the same keys.
             return TSDecryptor::decryptData(data, fast, "pw", error);
         }},
        {"key mode", containerVectors()[4].container,
         [](const QByteArray& data, std::optional<Error>* error) {
             return TSDecryptor::decryptData(data, kEncryptionKey, kHMACKey, error);
         }},
    };
    for (const Case& c : cases) {
        // The undamaged container must decrypt first; otherwise the failures below would prove
        // nothing about the flips.
        ASSERT_EQ(c.decrypt(c.container, nullptr), kPlaintext) << c.name;
        for (quint8 mask : {0x01, 0x80, 0xff}) {
            for (qsizetype i = 0; i < c.container.size(); ++i) {
                QByteArray damaged = c.container;
                // 0x01 flips the lowest bit, 0x80 the highest and 0xff all of them. For the
                // password container's version byte 3, mask 0x01 gives 2, a known version, so that
                // case fails later in reading, while 0x80 gives 0x83, an unknown header.
                damaged[i] = char(damaged[i] ^ mask);
                std::optional<Error> error;
                EXPECT_EQ(c.decrypt(damaged, &error), std::nullopt) << c.name << " byte " << i;
                ASSERT_TRUE(error) << c.name << " byte " << i;
                // Any failure, wherever the flipped byte sits, must come from the cryptor error
                // domain.
                EXPECT_EQ(error->domain(), TSCryptorErrorDomain);
                const qint64 code = error->code();
                EXPECT_TRUE(
                    code == TSCryptorErrorHMACMismatch || code == TSCryptorErrorUnknownHeader ||
                    code == TSCryptorStatusAlignmentError || code == TSCryptorStatusDecodeError)
                    << c.name << " byte " << i << " code " << code;
            }
        }
    }
}

TEST(TSDecryptor, TruncationAtEveryHeaderBoundary) {
    const QByteArray full = *TSEncryptor::encryptData(QByteArray(), TSCryptorDefaultSettings, "pw",
                                                      kIV, kEncryptionSalt, kHMACSalt, nullptr);
    // Empty plaintext: a 34-byte header (2 for version and options, 8 for the encryption salt, 8
    // for the HMAC salt, 16 for the IV), one 16-byte padding block and a 32-byte HMAC make 82
    // bytes.
    ASSERT_EQ(full.size(), 82);
    struct Case {
        const char* name;
        qsizetype length;
        qint64 code;
    } cases[] = {
        {"empty input", 0, TSCryptorErrorIncompleteData},
        {"version only", 1, TSCryptorErrorIncompleteData},
        {"version and options", 2, TSCryptorErrorIncompleteData},
        {"through the encryption salt", 10, TSCryptorErrorIncompleteData},
        {"through the HMAC salt", 18, TSCryptorErrorIncompleteData},
        {"one byte short of the IV", 33, TSCryptorErrorIncompleteData},
        {"header only", 34, TSCryptorStatusDecodeError},
        {"header and one block, no HMAC", 50, TSCryptorStatusDecodeError},
        {"header and HMAC-sized tail, no block", 66, TSCryptorStatusDecodeError},
        {"one byte short", 81, TSCryptorStatusAlignmentError},
        {"whole", 82, 0},
    };
    // Below 34 bytes the header is short, so the code is IncompleteData. From 34 on, the remainder
    // is read as ciphertext plus a 32-byte HMAC. At 50 and 66 it holds no full block before the
    // HMAC, giving DecodeError. At 81 it holds 47 bytes, leaving 15 before the HMAC, which is not
    // a block multiple, giving AlignmentError.
    for (const Case& c : cases) {
        const QByteArray input = full.left(c.length);
        std::optional<Error> error;
        const auto plaintext = TSDecryptor::decryptData(input, "pw", &error);
        EXPECT_EQ(codeOf(error), c.code) << c.name;
        EXPECT_EQ(plaintext.has_value(), c.code == 0) << c.name;

        // Streamed byte by byte the outcome is the same, and a short header yields nothing.
        HandlerLog log;
        // The decryptor returned by initWithPassword lives until the end of this full expression,
        // long enough for feed to finish it.
        feed(*TSDecryptor::initWithPassword("pw", log.handler()), input, 1);
        EXPECT_EQ(codeOf(log.error), c.code) << c.name;
        EXPECT_EQ(log.finishedCalls, 1) << c.name;
        // A short header must deliver no plaintext at all, and its error carries the fixed
        // message.
        if (c.code == TSCryptorErrorIncompleteData) {
            EXPECT_TRUE(log.output.isEmpty()) << c.name;
            EXPECT_EQ(log.error->localizedDescription(), "Incomplete data");
        }
    }
}

TEST(TSDecryptor, UnknownVersionFailsAsSoonAsTwoBytesAreIn) {
    // The values surround the known versions 2 and 3 and include both extremes of the byte.
    for (quint8 version : {0, 1, 4, 255}) {
        HandlerLog log;
        auto decryptor = TSDecryptor::initWithPassword("pw", log.handler());
        decryptor->addData(QByteArray(1, char(version)));
        // After one byte there is no verdict yet: the reader judges the header only once the
        // options byte is in.
        EXPECT_FALSE(decryptor->finished());
        decryptor->addData(QByteArray(1, char(TSCryptorPasswordOption)));
        EXPECT_TRUE(decryptor->finished()) << version;
        ASSERT_TRUE(decryptor->error()) << version;
        EXPECT_EQ(codeOf(decryptor->error()), TSCryptorErrorUnknownHeader);
        EXPECT_EQ(decryptor->error()->localizedDescription(), "Unknown header");
        // Work after the failure does nothing.
        decryptor->addData(passwordVector().container);
        decryptor->finish();
        EXPECT_EQ(log.finishedCalls, 1);
        EXPECT_EQ(log.callsAfterFinished, 0);
        EXPECT_TRUE(log.output.isEmpty());
    }
}

TEST(TSDecryptor, RefusesContainersOfTheOtherKeyMode) {
    // A key-mode container read with a password would otherwise need no password at all, and
    // a password container read with keys would be keyed by an empty password.
    const QByteArray keyContainer = *TSEncryptor::encryptData(kPlaintext, TSCryptorDefaultSettings,
                                                              kEncryptionKey, kHMACKey, nullptr);
    const QByteArray emptyPasswordContainer =
        *TSEncryptor::encryptData(kPlaintext, TSCryptorDefaultSettings, QString(), nullptr);
    std::optional<Error> error;
    EXPECT_EQ(TSDecryptor::decryptData(keyContainer, "pw", &error), std::nullopt);
    EXPECT_EQ(codeOf(error), TSCryptorErrorUnknownHeader);
    error.reset();
    EXPECT_EQ(TSDecryptor::decryptData(emptyPasswordContainer, kEncryptionKey, kHMACKey, &error),
              std::nullopt);
    EXPECT_EQ(codeOf(error), TSCryptorErrorUnknownHeader);
    // Each is fine with its own kind.
    EXPECT_EQ(TSDecryptor::decryptData(emptyPasswordContainer, QString(), nullptr), kPlaintext);
    EXPECT_EQ(TSDecryptor::decryptData(keyContainer, kEncryptionKey, kHMACKey, nullptr),
              kPlaintext);
}

TEST(TSDecryptor, WrongSecretsFail) {
    std::optional<Error> error;
    EXPECT_EQ(TSDecryptor::decryptData(passwordVector().container, "wrong", &error), std::nullopt);
    // Either code is accepted; the test does not pin which check reports a wrong password first.
    EXPECT_TRUE(codeOf(error) == TSCryptorStatusDecodeError ||
                codeOf(error) == TSCryptorErrorHMACMismatch);
    // Right encryption key, wrong HMAC key: the plaintext is fine but the HMAC is not.
    error.reset();
    // Vector 4 is a key-mode container with an HMAC, written under kEncryptionKey and kHMACKey.
    EXPECT_EQ(TSDecryptor::decryptData(containerVectors()[4].container, kEncryptionKey,
                                       QByteArray("other"), &error),
              std::nullopt);
    EXPECT_EQ(codeOf(error), TSCryptorErrorHMACMismatch);
    EXPECT_EQ(error->localizedDescription(), "HMAC Mismatch");
}

TEST(TSDecryptor, StreamedPlaintextComesBeforeTheHMACVerdict) {
    // The last call carries the outcome; a streaming reader must wait for it.
    QByteArray container = containerVectors()[4].container;
    // The last byte lies in the HMAC tail, so the ciphertext stays intact and decrypts in full.
    container[container.size() - 1] = char(container.back() ^ 1);
    HandlerLog log;
    auto decryptor = TSDecryptor::initWithEncryptionKey(kEncryptionKey, kHMACKey, log.handler());
    feed(*decryptor, container, 7);
    // All the plaintext is delivered before the mismatch is reported, so output is only good once
    // the final call comes with no error.
    EXPECT_EQ(log.output, kPlaintext);
    EXPECT_EQ(codeOf(log.error), TSCryptorErrorHMACMismatch);
    EXPECT_EQ(log.finishedCalls, 1);
}

TEST(TSDecryptor, RefusesBadKeysAndSettings) {
    HandlerLog log;
    // 20 bytes is no AES key size. The refusal gives nullptr and is also reported through the
    // handler.
    EXPECT_EQ(TSDecryptor::initWithEncryptionKey(kEncryptionKey.left(20), kHMACKey, log.handler()),
              nullptr);
    EXPECT_EQ(codeOf(log.error), TSCryptorStatusParamError);
    std::optional<Error> error;
    // An empty encryption key is refused the same way in the one-shot path.
    EXPECT_EQ(
        TSDecryptor::decryptData(containerVectors()[4].container, QByteArray(), kHMACKey, &error),
        std::nullopt);
    EXPECT_EQ(codeOf(error), TSCryptorStatusParamError);

    // Settings that would over-read the HMAC or the IV fail at once.
    for (auto change : {+[](TSCryptorSettings& s) { s.HMACLength = 64; },
                        +[](TSCryptorSettings& s) { s.IVSize = 32; }}) {
        TSCryptorSettings settings = TSCryptorDefaultSettings;
        change(settings);
        error.reset();
        EXPECT_EQ(TSDecryptor::decryptData(passwordVector().container, settings,
                                           *passwordVector().password, &error),
                  std::nullopt);
        EXPECT_EQ(codeOf(error), TSCryptorStatusParamError);
    }

    // Settings are fixed once data has arrived.
    auto decryptor = TSDecryptor::initWithPassword("pw", TSDecryptor::emptyHandler());
    TSCryptorSettings settings = TSCryptorDefaultSettings;
    settings.HMACLength = 16;
    // Before any data, setSettings is accepted.
    EXPECT_TRUE(decryptor->setSettings(settings));
    // A single byte is enough to freeze the settings.
    decryptor->addData("\x03");
    EXPECT_FALSE(decryptor->setSettings(TSCryptorDefaultSettings));
    // The refused call leaves the earlier HMACLength of 16 in place.
    EXPECT_EQ(decryptor->settings().HMACLength, 16u);
}

TEST(TSDecryptor, PasswordSettingsThatCanGiveNoKeyAreRefusedWhenSet) {
    using Change = void (*)(TSCryptorSettings&);
    struct Case {
        const char* name;
        Change change;
    } cases[] = {
        {"key size 20", [](TSCryptorSettings& s) { s.keySettings.keySize = 20; }},
        {"key size 0", [](TSCryptorSettings& s) { s.keySettings.keySize = 0; }},
        {"HMAC key size 0", [](TSCryptorSettings& s) { s.HMACKeySettings.keySize = 0; }},
        {"0 rounds", [](TSCryptorSettings& s) { s.keySettings.rounds = 0; }},
        {"0 HMAC key rounds", [](TSCryptorSettings& s) { s.HMACKeySettings.rounds = 0; }},
        {"PRF 0", [](TSCryptorSettings& s) { s.keySettings.PRF = 0; }},
        {"HMAC key PRF 6", [](TSCryptorSettings& s) { s.HMACKeySettings.PRF = 6; }},
        {"derivation 1", [](TSCryptorSettings& s) { s.keySettings.PBKDFAlgorithm = 1; }},
        {"HMAC key derivation 3",
         [](TSCryptorSettings& s) { s.HMACKeySettings.PBKDFAlgorithm = 3; }},
        {"algorithm 1", [](TSCryptorSettings& s) { s.algorithm = 1; }},
    };
    // Each case makes key derivation or the cipher impossible. The decryptor must refuse it in
    // setSettings and finish at once, before any container byte.
    for (const Case& c : cases) {
        TSCryptorSettings settings = TSCryptorDefaultSettings;
        c.change(settings);
        // The encryptor refuses them too.
        std::optional<Error> error;
        EXPECT_EQ(TSEncryptor::encryptData(kPlaintext, settings, "pw", &error), std::nullopt)
            << c.name;
        EXPECT_EQ(codeOf(error), TSCryptorStatusParamError) << c.name;

        HandlerLog log;
        auto decryptor = TSDecryptor::initWithPassword("pw", log.handler());
        EXPECT_FALSE(decryptor->setSettings(settings)) << c.name;
        // Failed before a single byte of the container.
        EXPECT_TRUE(decryptor->finished()) << c.name;
        EXPECT_EQ(log.finishedCalls, 1) << c.name;
        EXPECT_EQ(codeOf(log.error), TSCryptorStatusParamError) << c.name;
        // After that refusal, a whole valid container is ignored: no output and no further handler
        // call.
        decryptor->addData(passwordVector().container);
        decryptor->finish();
        EXPECT_EQ(log.callsAfterFinished, 0) << c.name;
        EXPECT_TRUE(log.output.isEmpty()) << c.name;
    }

    // Other AES key sizes and another PRF still read what the encryptor writes.
    for (quint64 keySize : {16, 24, 32}) {
        TSCryptorSettings settings = TSCryptorDefaultSettings;
        settings.keySettings.keySize = keySize;
        settings.HMACKeySettings.keySize = 1;
        settings.HMACKeySettings.PRF = TSCryptorPRFHmacSHA512;
        settings.keySettings.rounds = 1;
        const std::optional<QByteArray> container =
            TSEncryptor::encryptData(kPlaintext, settings, "pw", nullptr);
        ASSERT_TRUE(container) << keySize;
        HandlerLog log;
        auto decryptor = TSDecryptor::initWithPassword("pw", log.handler());
        // Settings must be set before feed, because the first byte freezes them.
        ASSERT_TRUE(decryptor->setSettings(settings)) << keySize;
        feed(*decryptor, *container, 7);
        EXPECT_EQ(log.output, kPlaintext) << keySize;
        EXPECT_FALSE(log.error) << keySize << " " << codeOf(log.error);
    }
}

TEST(TSDecryptor, ReadsWhatTheEncryptorWritesForAnyChunking) {
    QByteArray plaintext;
    // 5000 bytes, each i*13+1 truncated to char, so the plaintext is not one repeated value.
    for (int i = 0; i < 5000; ++i) plaintext += char(i * 13 + 1);
    const QByteArray container =
        *TSEncryptor::encryptData(plaintext, TSCryptorDefaultSettings, "pw", nullptr);
    // The sizes straddle the 16-byte block and the 32-byte HMAC. 100000 exceeds the whole
    // container, so it arrives in one addData.
    for (qsizetype chunk : {1, 2, 31, 32, 33, 1024, 100000}) {
        HandlerLog log;
        feed(*TSDecryptor::initWithPassword("pw", log.handler()), container, chunk);
        EXPECT_EQ(log.output, plaintext) << chunk;
        EXPECT_FALSE(log.error) << chunk;
    }
}
