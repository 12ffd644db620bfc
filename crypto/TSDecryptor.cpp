/*
 * Decrypts a container as it arrives. A container is a two-byte preamble (version, options), then
 * two salts when the keys come from a password, then the IV, then ciphertext ending in the stored
 * HMAC. addData gathers the header in header_; once it is whole, it derives or takes the keys and
 * builds the cipher engine and HMAC context. The rest goes to decryptData, which always holds the
 * last HMACLength bytes back in inData_, since they may be the HMAC. finish flushes the cipher and
 * compares the held bytes with the computed HMAC. Settings can change only before the first data.
 */
#include "crypto/TSDecryptor.h"

#include "crypto/TSCryptorByteBuffers.h"
#include "crypto/TSCryptorHMACContext.h"

#include <algorithm>

namespace {

// Work on large chunks goes in slices, so that the cipher reads input the HMAC just read.
constexpr qsizetype kSlice = 64 * 1024;

// A handler that keeps the error of a cryptor that fails while it is being created.
TSCryptorOutputHandler creationErrorCatcher(std::optional<Error>& creationError) {
    // Captures the caller's optional by reference, so the handler must not outlive it. It records
    // the error only on a notification that leaves the cryptor finished.
    return [&creationError](TSCryptor& cryptor, const QByteArray&) {
        if (cryptor.finished()) creationError = cryptor.error();
    };
}

// Moves up to `count` bytes from the front of `input` to the end of `buffer`.
void take(QByteArray& buffer, QByteArrayView& input, qsizetype count) {
    // A negative count moves nothing; this happens when header_ already holds more than two bytes
    // and 2 - size is below zero. A count beyond the input moves all of it.
    count = std::clamp<qsizetype>(count, 0, input.size());
    buffer.append(input.first(count));
    input = input.sliced(count);
}

}  // namespace

TSDecryptor::TSDecryptor(TSCryptorOutputHandler handler, bool passwordMode)
    : TSCryptor(std::move(handler)), passwordMode_(passwordMode) {}

TSDecryptor::~TSDecryptor() = default;

TSCryptorOutputHandler TSDecryptor::emptyHandler() {
    return [](TSCryptor&, const QByteArray&) {};
}

std::shared_ptr<TSDecryptor> TSDecryptor::initWithEncryptionKey(
    const QByteArray& encryptionKey, const std::optional<QByteArray>& HMACKey,
    TSCryptorOutputHandler handler) {
    std::shared_ptr<TSDecryptor> decryptor(new TSDecryptor(std::move(handler), false));
    const qsizetype keyLength = encryptionKey.size();
    // The lock is taken only on this failure path, because every other call to
    // cleanupAndNotifyWithError runs with it held. The caller's handler hears the error even
    // though nullptr is returned.
    if (keyLength != 16 && keyLength != 24 && keyLength != 32) {
        std::lock_guard guard(decryptor->lock());
        decryptor->cleanupAndNotifyWithError(TSCryptorMakeError(TSCryptorStatusParamError));
        return nullptr;
    }
    decryptor->encryptionKey_ = encryptionKey;
    decryptor->HMACKey_ = HMACKey;
    return decryptor;
}

std::shared_ptr<TSDecryptor> TSDecryptor::initWithPassword(const QString& password,
                                                           TSCryptorOutputHandler handler) {
    std::shared_ptr<TSDecryptor> decryptor(new TSDecryptor(std::move(handler), true));
    // Nothing is checked yet. The password is kept until the header supplies the salts, and it is
    // dropped once both keys are derived.
    decryptor->password_ = password;
    return decryptor;
}

TSCryptorSettings TSDecryptor::settings() const {
    std::lock_guard guard(lock());
    return settings_;
}

bool TSDecryptor::setSettings(const TSCryptorSettings& settings) {
    std::lock_guard guard(lock());
    // Once any data has arrived, the header may already have been read with the old settings, so
    // later changes are refused.
    if (finished() || dataArrived_) return false;
    // A password decryptor refuses at once what could never give it a key, rather than after
    // a whole header.
    if (std::optional<Error> error =
            passwordMode_ ? validatePasswordSettings(settings) : validateSettings(settings)) {
        cleanupAndNotifyWithError(error);
        return false;
    }
    settings_ = settings;
    return true;
}

bool TSDecryptor::updateOptionsForPreamble(quint8 version, quint8 options) {
    // Version 2 only switches both derivations to the version-2 password rule. Version 3 keeps the
    // settings as they are. Any other version ends the run.
    if (version == 2) {
        settings_.keySettings.hasV2Password = true;
        settings_.HMACKeySettings.hasV2Password = true;
    } else if (version != 3) {
        cleanupAndNotifyWithError(TSCryptorMakeError(TSCryptorErrorUnknownHeader));
        return false;
    }
    // A password decryptor must not accept keys it was never given (an attacker's key-mode
    // container would pass unchecked), nor a key decryptor derive from an empty password.
    if (bool(options & TSCryptorPasswordOption) != passwordMode_) {
        cleanupAndNotifyWithError(TSCryptorMakeError(TSCryptorErrorUnknownHeader));
        return false;
    }
    setOptions(options);
    return true;
}

bool TSDecryptor::consumeHeaderFromData(QByteArrayView& input) {
    // The preamble must be read before the header size is known. Both takes clamp, so repeated
    // calls with small inputs keep filling header_ until it is whole.
    take(header_, input, 2 - header_.size());
    if (header_.size() < 2) return false;
    // preambleRead_ stops the preamble from being applied again when the rest of the header
    // arrives in a later call.
    if (!preambleRead_) {
        if (!updateOptionsForPreamble(quint8(header_[0]), quint8(header_[1]))) return false;
        preambleRead_ = true;
    }
    const bool passwordOption = options() & TSCryptorPasswordOption;
    const qsizetype encryptionSaltSize =
        passwordOption ? qsizetype(settings_.keySettings.saltSize) : 0;
    const qsizetype HMACSaltSize =
        passwordOption ? qsizetype(settings_.HMACKeySettings.saltSize) : 0;
    const qsizetype IVSize = qsizetype(settings_.IVSize);
    // With the default settings this is 2 + 8 + 8 + 16 = 34 bytes in password mode, and 2 + 16 =
    // 18 in key mode.
    const qsizetype headerSize = 2 + encryptionSaltSize + HMACSaltSize + IVSize;
    take(header_, input, headerSize - header_.size());
    if (header_.size() < headerSize) return false;

    QByteArrayView rest(header_);
    rest = rest.sliced(2);
    if (passwordOption) {
        const QByteArray encryptionSalt = rest.first(encryptionSaltSize).toByteArray();
        const QByteArray HMACSalt = rest.sliced(encryptionSaltSize, HMACSaltSize).toByteArray();
        rest = rest.sliced(encryptionSaltSize + HMACSaltSize);
        // The password is dropped whether or not derivation succeeds, so it is held no longer than
        // this.
        const QString password = password_.value_or(QString());
        encryptionKey_ = keyForPassword(password, encryptionSalt, settings_.keySettings);
        HMACKey_ = keyForPassword(password, HMACSalt, settings_.HMACKeySettings);
        password_.reset();
        if (!encryptionKey_ || !HMACKey_) {
            cleanupAndNotifyWithError(TSCryptorMakeError(TSCryptorStatusParamError));
            return false;
        }
    }
    const QByteArray IV = rest.first(IVSize).toByteArray();

    std::optional<Error> error;
    engine_ = TSCryptorEngine::initWithOperation(TSCryptorOperationDecrypt, settings_,
                                                 encryptionKey_.value_or(QByteArray()), IV, &error);
    // The key is dropped right after the engine is attempted, whether or not that succeeded.
    encryptionKey_.reset();
    if (!engine_) {
        cleanupAndNotifyWithError(error);
        return false;
    }
    // Without an HMAC key there is no hmac_ and setHMACLength is not called, so finish checks no
    // HMAC.
    if (HMACKey_) {
        hmac_ = TSCryptorHMACContext::create(settings_.HMACAlgorithm, *HMACKey_);
        HMACKey_.reset();
        // The HMAC covers the whole header, including the preamble, salts and IV, before any
        // ciphertext.
        if (!hmac_ || !hmac_->update(header_)) {
            cleanupAndNotifyWithError(TSCryptorMakeError(TSCryptorStatusUnspecifiedError));
            return false;
        }
        setHMACLength(settings_.HMACLength);
    }
    return true;
}

void TSDecryptor::addData(const QByteArray& data) {
    std::lock_guard guard(lock());
    if (finished()) return;
    dataArrived_ = true;
    QByteArrayView input(data);
    // A false return means either the header is still incomplete, with all input taken into
    // header_, or the run has failed. On success, input now starts right after the header.
    if (!engine_ && !consumeHeaderFromData(input)) return;
    decryptData(input);
}

void TSDecryptor::decryptData(QByteArrayView input) {
    // The bytes seen so far after the header are inData_ followed by input; all but the last
    // HMACLength of them are ciphertext now.
    const qsizetype held = qsizetype(HMACLength());
    const qsizetype total = inData_.size() + input.size();
    if (total <= held) {
        inData_.append(input);
        return;
    }
    // Example with HMACLength 32: inData_ holds 10 bytes and 100 arrive, giving total 110 and
    // toDecrypt 78. All 10 held bytes go first and 68 come from input, and the last 32 bytes of
    // input become the new inData_.
    const qsizetype toDecrypt = total - held;
    const qsizetype fromHeld = std::min(inData_.size(), toDecrypt);
    const QByteArrayView pieces[] = {QByteArrayView(inData_).first(fromHeld),
                                     input.first(toDecrypt - fromHeld)};

    // Plaintext goes straight into outData(), with room left for the last block: a one-shot
    // caller then gets its whole plaintext without a copy.
    QByteArray& out = outData();
    out.reserve(engine_->maxOutputLength(toDecrypt) + engine_->blockSize());
    out.resize(engine_->maxOutputLength(toDecrypt));
    char* output = out.data();
    std::optional<Error> error;
    // Each slice goes to the HMAC before the cipher, in stream order, because the HMAC covers the
    // ciphertext, not the plaintext.
    for (QByteArrayView piece : pieces) {
        while (!piece.isEmpty() && !error) {
            const QByteArrayView slice = piece.first(std::min(piece.size(), kSlice));
            if (hmac_ && !hmac_->update(slice)) {
                error = TSCryptorMakeError(TSCryptorStatusUnspecifiedError);
                break;
            }
            const qsizetype produced = engine_->addData(slice.data(), slice.size(), output, &error);
            if (produced < 0) break;
            output += produced;
            piece = piece.sliced(slice.size());
        }
    }
    if (error) {
        // On failure no partial plaintext is delivered: out is emptied before the error is
        // reported.
        out = QByteArray();
        cleanupAndNotifyWithError(error);
        return;
    }
    out.resize(output - out.constData());

    // Only after success are the used bytes dropped and the undecrypted tail of input kept, so
    // inData_ ends holding exactly the last HMACLength bytes seen.
    TSConsumeToIndex(inData_, fromHeld);
    inData_.append(input.sliced(toDecrypt - fromHeld));
    deliverOutData();
}

void TSDecryptor::finish() {
    std::lock_guard guard(lock());
    if (finished()) return;
    // No engine means the header never became whole, so the input is reported as incomplete.
    if (!engine_) {
        cleanupAndNotifyWithError(TSCryptorMakeError(TSCryptorErrorIncompleteData));
        return;
    }
    QByteArray& out = outData();
    out.resize(engine_->blockSize());
    std::optional<Error> error;
    const qsizetype produced = engine_->finish(out.data(), &error);
    // The engine is released whether or not the final block succeeded.
    engine_.reset();
    if (produced < 0) {
        out = QByteArray();
        hmac_.reset();
        cleanupAndNotifyWithError(error);
        return;
    }
    out.resize(produced);
    if (hmac_) {
        std::optional<QByteArray> mac = hmac_->final(qsizetype(HMACLength()));
        hmac_.reset();
        // The held bytes are the last HMACLength bytes of the input. A length difference counts as
        // a mismatch, and equal lengths are compared in time independent of where they differ.
        if (!mac)
            error = TSCryptorMakeError(TSCryptorStatusUnspecifiedError);
        else if (!rnc_isEqualInConsistentTime(*mac, inData_))
            error = TSCryptorMakeError(TSCryptorErrorHMACMismatch);
    }
    inData_ = QByteArray();
    // error stays empty when every check passed; the same call ends the run in either case.
    cleanupAndNotifyWithError(error);
}

std::optional<QByteArray> TSDecryptor::runOneShot(const std::shared_ptr<TSDecryptor>& decryptor,
                                                  const QByteArray& data,
                                                  const std::optional<TSCryptorSettings>& settings,
                                                  const std::optional<Error>& creationError,
                                                  std::optional<Error>* error) {
    // A null decryptor means creation failed; creationError holds what the handler caught, if
    // anything.
    if (!decryptor) {
        if (error)
            *error = creationError.value_or(TSCryptorMakeError(TSCryptorStatusUnspecifiedError));
        return std::nullopt;
    }
    // Falls back to a parameter status when the decryptor holds no error of its own.
    if (settings && !decryptor->setSettings(*settings)) {
        if (error)
            *error = decryptor->error().value_or(TSCryptorMakeError(TSCryptorStatusParamError));
        return std::nullopt;
    }
    return synchronousResultForCryptor(decryptor, data, error);
}

std::optional<QByteArray> TSDecryptor::decryptData(const QByteArray& data, const QString& password,
                                                   std::optional<Error>* error) {
    // initWithPassword cannot fail, so no creation error needs catching and an empty handler
    // suffices.
    return runOneShot(initWithPassword(password, emptyHandler()), data, std::nullopt, std::nullopt,
                      error);
}

std::optional<QByteArray> TSDecryptor::decryptData(const QByteArray& data,
                                                   const TSCryptorSettings& settings,
                                                   const QString& password,
                                                   std::optional<Error>* error) {
    return runOneShot(initWithPassword(password, emptyHandler()), data, settings, std::nullopt,
                      error);
}

std::optional<QByteArray> TSDecryptor::decryptData(const QByteArray& data,
                                                   const QByteArray& encryptionKey,
                                                   const std::optional<QByteArray>& HMACKey,
                                                   std::optional<Error>* error) {
    std::optional<Error> creationError;
    auto decryptor =
        initWithEncryptionKey(encryptionKey, HMACKey, creationErrorCatcher(creationError));
    return runOneShot(decryptor, data, std::nullopt, creationError, error);
}

std::optional<QByteArray> TSDecryptor::decryptData(const QByteArray& data,
                                                   const TSCryptorSettings& settings,
                                                   const QByteArray& encryptionKey,
                                                   const std::optional<QByteArray>& HMACKey,
                                                   std::optional<Error>* error) {
    std::optional<Error> creationError;
    auto decryptor =
        initWithEncryptionKey(encryptionKey, HMACKey, creationErrorCatcher(creationError));
    return runOneShot(decryptor, data, settings, creationError, error);
}
