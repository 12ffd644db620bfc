/*
 * Implements the shared part of the cryptors: output delivery, one-time completion and the
 * synchronous driver, plus PBKDF2 key derivation, secure random bytes and settings checks. Output
 * collects in outData_ and reaches the handler through deliverOutData() or, once, through
 * cleanupAndNotifyWithError(), and both are called with the lock held. Key derivation uses the
 * crypto library's PBKDF2 when the library offers it, and TSCryptorPBKDF2Fallback otherwise.
 */
#include "crypto/TSCryptor.h"

#include "crypto/TSCryptorHMACContext.h"
#include "crypto/TSCryptorPBKDF2Fallback.h"
#include "platform/VectorState.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <climits>

namespace {

constexpr quint64 kMaxSaltOrKeySize = TSCryptorMaxSaltOrKeySize;

// Whether the crypto library offers PBKDF2 (a provider configuration may leave it out).
bool libraryHasPBKDF2() {
    // The library is probed once per process. The fetched KDF is freed at once and only whether it
    // exists is kept; function-local static initialisation runs once even with concurrent callers.
    static const bool available = [] {
        EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
        EVP_KDF_free(kdf);
        return kdf != nullptr;
    }();
    return available;
}

}  // namespace

TSCryptor::TSCryptor(TSCryptorOutputHandler handler) : handler_(std::move(handler)) {}

TSCryptor::~TSCryptor() = default;

// In the base, addData() and finish() do nothing. finished_ is set only in
// cleanupAndNotifyWithError().
void TSCryptor::addData(const QByteArray&) {}

void TSCryptor::finish() {}

std::optional<Error> TSCryptor::error() const {
    // The error is returned only once finished() is true. The acquire load pairs with the release
    // store in cleanupAndNotifyWithError(), so a caller that sees finished() as true also sees the
    // stored error.
    if (!finished()) return std::nullopt;
    return error_;
}

void TSCryptor::setHandler(TSCryptorOutputHandler handler) {
    std::lock_guard guard(mutex_);
    handler_ = std::move(handler);
}

void TSCryptor::deliverOutData() {
    // Each call hands over only the bytes produced since the previous call, because the buffer is
    // emptied afterwards.
    if (handler_) handler_(*this, outData_);
    outData_ = QByteArray();
}

void TSCryptor::cleanupAndNotifyWithError(const std::optional<Error>& error) {
    // The first outcome wins: a later call, such as a failure after a success, changes nothing.
    if (finished()) return;
    error_ = error;
    // This is set before the handler runs, so the last handler call sees finished() as true and
    // can read error().
    finished_.store(true, std::memory_order_release);
    // The handler is moved out first, so the cryptor no longer holds it, or anything it captures,
    // once this last call returns.
    TSCryptorOutputHandler handler = std::move(handler_);
    handler_ = nullptr;
    if (handler) handler(*this, outData_);
    outData_ = QByteArray();
}

std::optional<QByteArray> TSCryptor::synchronousResultForCryptor(
    const std::shared_ptr<TSCryptor>& cryptor, const QByteArray& data,
    std::optional<Error>* error) {
    if (!cryptor) {
        if (error) *error = TSCryptorMakeError(TSCryptorStatusParamError);
        return std::nullopt;
    }
    QByteArray result;
    cryptor->setHandler([&result](TSCryptor&, const QByteArray& chunk) {
        // The first chunk is shared, not copied; the cryptor leaves room for the rest in it.
        if (result.isNull())
            result = chunk;
        else
            result.append(chunk);
    });
    cryptor->addData(data);
    cryptor->finish();
    cryptor->setHandler(nullptr);  // a cryptor finished before the call still holds it
    // A cryptor that finish() left unfinished counts as failed with an unspecified error, so
    // partial output is never returned as a result.
    if (std::optional<Error> failure = cryptor->error(); failure || !cryptor->finished()) {
        if (error)
            *error = failure ? *failure : TSCryptorMakeError(TSCryptorStatusUnspecifiedError);
        return std::nullopt;
    }
    // A success with no output gives a non-null empty array rather than a null one.
    if (result.isNull()) result = QByteArray("");
    return result;
}

std::optional<QByteArray> TSCryptor::keyForPassword(
    const QString& password, const QByteArray& salt,
    const TSCryptorKeyDerivationSettings& settings) {
    // md is fetched before the checks; if the PRF is unknown, keyDerivationIsValid() rejects it
    // before md is used.
    const EVP_MD* md = TSCryptorDigestForPRF(settings.PRF);
    if (!keyDerivationIsValid(settings) || quint64(salt.size()) > kMaxSaltOrKeySize)
        return std::nullopt;
    QByteArray passwordBytes = password.toUtf8();
    // The version-2 rule: as many UTF-8 bytes as the password has UTF-16 code units.
    if (settings.hasV2Password) passwordBytes.truncate(password.size());

    // The key starts filled with zeros, but it is returned only after the derivation reports
    // success.
    QByteArray key(qsizetype(settings.keySize), '\0');
    int status;
    // Dirty upper vector state left by other code on this thread would slow the SSE code of
    // the derivation about twofold.
    VectorState::clearUpper();
    if (libraryHasPBKDF2()) {
        // The library call returns 1 on success. It is mapped to 0 so that both branches share the
        // fallback's convention that 0 means success.
        status = PKCS5_PBKDF2_HMAC(passwordBytes.constData(), int(passwordBytes.size()),
                                   reinterpret_cast<const unsigned char*>(salt.constData()),
                                   int(salt.size()), int(settings.rounds), md, int(key.size()),
                                   reinterpret_cast<unsigned char*>(key.data()))
                     ? 0
                     : -1;
    } else {
        status = TSCryptorPBKDF2Fallback(
            settings.PBKDFAlgorithm, passwordBytes.constData(), size_t(passwordBytes.size()),
            reinterpret_cast<const uint8_t*>(salt.constData()), size_t(salt.size()), settings.PRF,
            settings.rounds, reinterpret_cast<uint8_t*>(key.data()), size_t(key.size()));
    }
    if (status != 0) return std::nullopt;
    return key;
}

bool TSCryptor::keyDerivationIsValid(const TSCryptorKeyDerivationSettings& settings) {
    // A null digest means the PRF is unknown. Sizes are bounded so that keys and salts can be held
    // in memory.
    return settings.PBKDFAlgorithm == TSCryptorPBKDF2 && TSCryptorDigestForPRF(settings.PRF) &&
           settings.rounds >= 1 && settings.keySize >= 1 && settings.keySize <= kMaxSaltOrKeySize &&
           settings.saltSize <= kMaxSaltOrKeySize;
}

std::optional<Error> TSCryptor::validatePasswordSettings(const TSCryptorSettings& settings) {
    if (std::optional<Error> error = validateSettings(settings)) return error;
    // The encryption key is an AES key; the HMAC key is any non-empty key.
    const quint64 keySize = settings.keySettings.keySize;
    // 16, 24 and 32 bytes are the AES-128, AES-192 and AES-256 key sizes. Any other size fails
    // here even when the derivation itself would succeed.
    const bool valid = keyDerivationIsValid(settings.keySettings) &&
                       keyDerivationIsValid(settings.HMACKeySettings) &&
                       (keySize == 16 || keySize == 24 || keySize == 32);
    if (valid) return std::nullopt;
    return TSCryptorMakeError(TSCryptorStatusParamError);
}

std::optional<QByteArray> TSCryptor::randomDataOfLength(qsizetype length) {
    // RAND_bytes takes an int length, so larger requests are refused rather than truncated.
    if (length < 0 || length > INT_MAX) return std::nullopt;
    QByteArray data(length, '\0');
    // A zero length returns an empty array without calling the random source.
    if (length > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), int(length)) != 1)
        return std::nullopt;
    return data;
}

std::optional<Error> TSCryptor::validateSettings(const TSCryptorSettings& settings) {
    const qsizetype digestLength = TSCryptorHMACContext::digestLength(settings.HMACAlgorithm);
    // The options may hold only the PKCS#7 padding bit. HMACLength may shorten the digest but not
    // exceed it: for a 32-byte digest, 20 passes and 33 fails, and 0 always fails.
    const bool valid = settings.algorithm == TSCryptorAlgorithmAES && settings.blockSize == 16 &&
                       settings.IVSize == 16 &&
                       (settings.options & ~TSCryptorOptionPKCS7Padding) == 0 && digestLength > 0 &&
                       settings.HMACLength >= 1 && settings.HMACLength <= quint64(digestLength) &&
                       settings.keySettings.saltSize <= kMaxSaltOrKeySize &&
                       settings.HMACKeySettings.saltSize <= kMaxSaltOrKeySize &&
                       settings.keySettings.keySize <= kMaxSaltOrKeySize &&
                       settings.HMACKeySettings.keySize <= kMaxSaltOrKeySize;
    if (valid) return std::nullopt;
    return TSCryptorMakeError(TSCryptorStatusParamError);
}
