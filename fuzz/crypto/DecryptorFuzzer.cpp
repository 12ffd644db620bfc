// Feeds arbitrary bytes to the container decryptor in arbitrary chunk sizes and checks that
// the streamed outcome equals the one-shot outcome, that the handler completes exactly once,
// and that nothing fails without an error or succeeds with one.
//
// Input layout: one mode byte, four bytes seeding the chunk sizes, then the container.
// Password mode uses one-round key derivations so that each run stays fast.

#include "crypto/TSDecryptor.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

const QByteArray kEncryptionKey =
    QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const QByteArray kHMACKey("HMAC-key");

TSCryptorSettings fastSettings() {
    TSCryptorSettings settings = TSCryptorDefaultSettings;
    settings.keySettings.rounds = 1;
    settings.HMACKeySettings.rounds = 1;
    return settings;
}

void check(bool condition) {
    if (!condition) std::abort();
}

struct Outcome {
    std::optional<QByteArray> plaintext;
    qint64 code = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const uint8_t mode = data[0] % 4;
    uint32_t seed;
    std::memcpy(&seed, data + 1, 4);
    const QByteArray container(reinterpret_cast<const char*>(data + 5), qsizetype(size - 5));

    TSCryptorSettings settings = fastSettings();
    if (mode == 3) {
        // Settings drawn from the seed, valid or not.
        settings.HMACLength = seed % 70;
        settings.options = (seed >> 8) % 3;
        settings.HMACAlgorithm = (seed >> 10) % 7;
    }
    auto makeDecryptor = [&](TSCryptorOutputHandler handler) -> std::shared_ptr<TSDecryptor> {
        std::shared_ptr<TSDecryptor> decryptor;
        switch (mode) {
            case 0:
            case 3:
                decryptor = TSDecryptor::initWithPassword("fuzz", std::move(handler));
                decryptor->setSettings(settings);
                break;
            case 1:
                decryptor = TSDecryptor::initWithEncryptionKey(kEncryptionKey, kHMACKey,
                                                               std::move(handler));
                break;
            default:
                decryptor = TSDecryptor::initWithEncryptionKey(kEncryptionKey.left(16),
                                                               std::nullopt, std::move(handler));
                break;
        }
        return decryptor;
    };

    // Streamed in chunk sizes drawn from the seed: mostly small, sometimes empty or large.
    QByteArray streamed;
    int finishedCalls = 0, callsAfterFinished = 0;
    std::optional<Error> streamedError;
    auto decryptor = makeDecryptor([&](TSCryptor& cryptor, const QByteArray& chunk) {
        if (finishedCalls) ++callsAfterFinished;
        streamed += chunk;
        if (cryptor.finished()) {
            ++finishedCalls;
            streamedError = cryptor.error();
        }
    });
    check(decryptor != nullptr);
    std::minstd_rand random(seed);
    for (qsizetype offset = 0; offset < container.size();) {
        const uint32_t draw = random();
        const qsizetype chunk = draw % 8 == 0 ? qsizetype(draw % 300) : qsizetype(draw % 40);
        decryptor->addData(container.mid(offset, chunk));
        offset += chunk;
    }
    decryptor->finish();
    decryptor->finish();
    check(finishedCalls == 1 && callsAfterFinished == 0);
    check(decryptor->finished());

    // The one-shot outcome must match.
    Outcome oneShot;
    std::optional<Error> error;
    switch (mode) {
        case 0:
        case 3:
            oneShot.plaintext = TSDecryptor::decryptData(container, settings, "fuzz", &error);
            break;
        case 1:
            oneShot.plaintext =
                TSDecryptor::decryptData(container, kEncryptionKey, kHMACKey, &error);
            break;
        default:
            oneShot.plaintext =
                TSDecryptor::decryptData(container, kEncryptionKey.left(16), std::nullopt, &error);
            break;
    }
    check(oneShot.plaintext.has_value() != error.has_value());
    check(streamedError.has_value() == error.has_value());
    if (error) {
        check(streamedError->code() == error->code());
        check(error->domain() == TSCryptorErrorDomain);
    } else {
        check(*oneShot.plaintext == streamed);
    }
    return 0;
}
