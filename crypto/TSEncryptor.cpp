/*
 * Writes the version-3 container. The initialisers validate settings, draw a random IV and salts
 * when none are given, derive both keys in password mode, and build the cipher engine and an
 * optional HMAC context; any failure reaches the handler through a short-lived cryptor, and the
 * initialiser returns nullptr. The header goes out lazily with the first addData() or finish().
 * Each chunk is then encrypted in slices straight into outData() and fed to the HMAC. finish()
 * writes the padded last block, appends the tag and completes. The encryptData forms pair an
 * initialiser with a handler that records creation errors, then run the stream synchronously.
 */
#include "crypto/TSEncryptor.h"

#include "crypto/TSCryptorHMACContext.h"

#include <algorithm>

namespace {

// Work on large chunks goes in slices, so that the HMAC reads ciphertext still in cache.
constexpr qsizetype kSlice = 64 * 1024;

// Written as the first header byte; it is the only version this writer produces.
constexpr quint8 kVersion = 3;

}  // namespace

TSEncryptor::TSEncryptor(TSCryptorOutputHandler handler) : TSCryptor(std::move(handler)) {}

TSEncryptor::~TSEncryptor() = default;

TSCryptorOutputHandler TSEncryptor::emptyHandler() {
    return [](TSCryptor&, const QByteArray&) {};
}

// A throwaway encryptor is made only so the handler gets the usual completion call carrying the
// error; the lock is taken because cleanupAndNotifyWithError runs under it everywhere else.
void TSEncryptor::notifyCreationFailure(TSCryptorOutputHandler handler, const Error& error) {
    std::shared_ptr<TSEncryptor> failed(new TSEncryptor(std::move(handler)));
    std::lock_guard guard(failed->lock());
    failed->cleanupAndNotifyWithError(error);
}

std::shared_ptr<TSEncryptor> TSEncryptor::initWithSettings(const TSCryptorSettings& settings,
                                                           const QByteArray& encryptionKey,
                                                           const std::optional<QByteArray>& HMACKey,
                                                           const QByteArray& IV,
                                                           TSCryptorOutputHandler handler) {
    std::optional<Error> error = validateSettings(settings);
    // The cast to quint64 compares the signed size with the unsigned setting; for example, IVSize
    // 16 rejects a 12-byte IV with a param error.
    if (!error && quint64(IV.size()) != settings.IVSize)
        error = TSCryptorMakeError(TSCryptorStatusParamError);
    std::unique_ptr<TSCryptorHMACContext> hmac;
    // An HMAC context exists only when a key was given; without one the container has no tag and
    // HMACLength is never set.
    if (!error && HMACKey) {
        hmac = TSCryptorHMACContext::create(settings.HMACAlgorithm, *HMACKey);
        if (!hmac) error = TSCryptorMakeError(TSCryptorStatusUnspecifiedError);
    }
    std::shared_ptr<TSCryptorEngine> engine;
    if (!error)
        engine = TSCryptorEngine::initWithOperation(TSCryptorOperationEncrypt, settings,
                                                    encryptionKey, IV, &error);
    // This one branch reports every earlier failure, since any error leaves engine empty;
    // ParamError covers an engine that failed without filling in an error.
    if (!engine) {
        notifyCreationFailure(std::move(handler),
                              error.value_or(TSCryptorMakeError(TSCryptorStatusParamError)));
        return nullptr;
    }
    std::shared_ptr<TSEncryptor> encryptor(new TSEncryptor(std::move(handler)));
    encryptor->IV_ = IV;
    encryptor->engine_ = std::move(engine);
    if (hmac) {
        encryptor->hmac_ = std::move(hmac);
        // HMACLength is set only together with the context, so addData's reserved room and
        // finish's tag length both follow it.
        encryptor->setHMACLength(settings.HMACLength);
    }
    return encryptor;
}

std::shared_ptr<TSEncryptor> TSEncryptor::initWithSettings(const TSCryptorSettings& settings,
                                                           const QByteArray& encryptionKey,
                                                           const std::optional<QByteArray>& HMACKey,
                                                           TSCryptorOutputHandler handler) {
    // Validating before the draw keeps an invalid IVSize from being used as a random length; the
    // called overload validates again anyway.
    if (std::optional<Error> error = validateSettings(settings)) {
        notifyCreationFailure(std::move(handler), *error);
        return nullptr;
    }
    std::optional<QByteArray> IV = randomDataOfLength(qsizetype(settings.IVSize));
    if (!IV) {
        notifyCreationFailure(std::move(handler), TSCryptorMakeError(TSCryptorStatusRNGFailure));
        return nullptr;
    }
    return initWithSettings(settings, encryptionKey, HMACKey, *IV, std::move(handler));
}

std::shared_ptr<TSEncryptor> TSEncryptor::initWithSettings(
    const TSCryptorSettings& settings, const QString& password, const QByteArray& IV,
    const QByteArray& encryptionSalt, const QByteArray& HMACSalt, TSCryptorOutputHandler handler) {
    // Salts must match the announced sizes exactly: with saltSize 8, a 7- or 9-byte salt fails
    // with a param error before any key derivation.
    std::optional<Error> error = validatePasswordSettings(settings);
    if (!error && (quint64(encryptionSalt.size()) != settings.keySettings.saltSize ||
                   quint64(HMACSalt.size()) != settings.HMACKeySettings.saltSize))
        error = TSCryptorMakeError(TSCryptorStatusParamError);
    std::optional<QByteArray> encryptionKey, HMACKey;
    if (!error) {
        // This writer only writes version 3, so it always derives by the version-3 rule.
        TSCryptorKeyDerivationSettings keySettings = settings.keySettings;
        TSCryptorKeyDerivationSettings HMACKeySettings = settings.HMACKeySettings;
        keySettings.hasV2Password = false;
        HMACKeySettings.hasV2Password = false;
        encryptionKey = keyForPassword(password, encryptionSalt, keySettings);
        HMACKey = keyForPassword(password, HMACSalt, HMACKeySettings);
        // A failed derivation of either key is reported as a param error, not as an unspecified
        // one.
        if (!encryptionKey || !HMACKey) error = TSCryptorMakeError(TSCryptorStatusParamError);
    }
    if (error) {
        notifyCreationFailure(std::move(handler), *error);
        return nullptr;
    }
    // Both keys exist here, so a password container always carries an HMAC; if this call fails, it
    // has already told the handler, and nullptr is just passed on.
    std::shared_ptr<TSEncryptor> encryptor =
        initWithSettings(settings, *encryptionKey, HMACKey, IV, std::move(handler));
    if (encryptor) {
        // The password option and salts are set only after creation, so header() includes the
        // salts just for password mode, while key mode leaves them empty.
        encryptor->setOptions(TSCryptorPasswordOption);
        encryptor->encryptionSalt_ = encryptionSalt;
        encryptor->HMACSalt_ = HMACSalt;
    }
    return encryptor;
}

std::shared_ptr<TSEncryptor> TSEncryptor::initWithSettings(const TSCryptorSettings& settings,
                                                           const QString& password,
                                                           TSCryptorOutputHandler handler) {
    // Only the general check runs here; the password-specific check comes in the called overload,
    // after the three random draws.
    if (std::optional<Error> error = validateSettings(settings)) {
        notifyCreationFailure(std::move(handler), *error);
        return nullptr;
    }
    std::optional<QByteArray> IV = randomDataOfLength(qsizetype(settings.IVSize));
    std::optional<QByteArray> encryptionSalt =
        randomDataOfLength(qsizetype(settings.keySettings.saltSize));
    std::optional<QByteArray> HMACSalt =
        randomDataOfLength(qsizetype(settings.HMACKeySettings.saltSize));
    // Any failed draw among the three gives one RNG error; nothing drawn is kept.
    if (!IV || !encryptionSalt || !HMACSalt) {
        notifyCreationFailure(std::move(handler), TSCryptorMakeError(TSCryptorStatusRNGFailure));
        return nullptr;
    }
    return initWithSettings(settings, password, *IV, *encryptionSalt, *HMACSalt,
                            std::move(handler));
}

QByteArray TSEncryptor::header() const {
    QByteArray header;
    // The reservation is exact in both modes, because the salts are empty in key mode. Password
    // mode with 8-byte salts and a 16-byte IV gives 2 + 8 + 8 + 16 = 34 bytes.
    header.reserve(2 + encryptionSalt_.size() + HMACSalt_.size() + IV_.size());
    header.append(char(kVersion));
    header.append(char(options()));
    if (options() & TSCryptorPasswordOption) {
        header.append(encryptionSalt_);
        header.append(HMACSalt_);
    }
    header.append(IV_);
    return header;
}

void TSEncryptor::writeHeaderIfNeeded() {
    if (haveWrittenHeader_) return;
    // The flag is set first, so a failed HMAC update below does not lead to a second attempt at
    // the header.
    haveWrittenHeader_ = true;
    outData() = header();
    // The HMAC covers the header bytes too, since the tag authenticates everything that comes
    // before it.
    if (hmac_ && !hmac_->update(outData()))
        cleanupAndNotifyWithError(TSCryptorMakeError(TSCryptorStatusUnspecifiedError));
}

void TSEncryptor::addData(const QByteArray& data) {
    std::lock_guard guard(lock());
    if (finished()) return;
    writeHeaderIfNeeded();
    // Checked again because writing the header can fail the cryptor.
    if (finished()) return;

    // Ciphertext goes straight into outData(), which keeps room for the last block and the
    // HMAC: a one-shot caller then gets its whole container without a copy.
    QByteArray& out = outData();
    const qsizetype headerLength = out.size();
    const qsizetype reserved = headerLength + engine_->maxOutputLength(data.size()) +
                               engine_->blockSize() + qsizetype(HMACLength());
    out.reserve(reserved);
    // The buffer is sized for the largest output this chunk could produce, then trimmed to what
    // was actually produced once the loop ends.
    out.resize(headerLength + engine_->maxOutputLength(data.size()));

    const char* input = data.constData();
    char* output = out.data() + headerLength;
    qsizetype left = data.size();
    std::optional<Error> error;
    // A 150 KiB chunk runs as slices of 64, 64 and 22 KiB; each slice's ciphertext is hashed
    // before the next one is encrypted.
    while (left > 0) {
        const qsizetype piece = std::min(left, kSlice);
        const qsizetype produced = engine_->addData(input, piece, output, &error);
        // A negative count means the engine failed and filled in `error`, so the loop stops with
        // that error.
        if (produced < 0) break;
        if (hmac_ && !hmac_->update(QByteArrayView(output, produced))) {
            error = TSCryptorMakeError(TSCryptorStatusUnspecifiedError);
            break;
        }
        input += piece;
        output += produced;
        left -= piece;
    }
    if (error) {
        // Ciphertext from this call is dropped, but bytes already in outData() before it, such as
        // a header written on this call, remain when the error is reported.
        out.resize(headerLength);
        cleanupAndNotifyWithError(error);
        return;
    }
    // The advanced output pointer minus the buffer start gives the real length: header plus the
    // ciphertext produced.
    out.resize(output - out.constData());
    deliverOutData();
}

void TSEncryptor::finish() {
    std::lock_guard guard(lock());
    if (finished()) return;
    writeHeaderIfNeeded();
    if (finished()) return;

    QByteArray& out = outData();
    const qsizetype start = out.size();
    // One block of room holds the padding that the engine's finish writes.
    out.resize(start + engine_->blockSize());
    std::optional<Error> error;
    qsizetype produced = engine_->finish(out.data() + start, &error);
    // A failed finish counts as zero bytes, so the size never drops below `start`.
    out.resize(start + std::max<qsizetype>(produced, 0));
    if (hmac_) {
        // The HMAC goes on even after a failed last block; the completion carries the error.
        std::optional<QByteArray> mac;
        // Only the last block's bytes still need hashing; everything before them was hashed as it
        // was produced.
        if (hmac_->update(QByteArrayView(out).sliced(start)))
            mac = hmac_->final(qsizetype(HMACLength()));
        if (mac)
            out.append(*mac);
        else if (!error)
            error = TSCryptorMakeError(TSCryptorStatusUnspecifiedError);
    }
    // Engine and HMAC context are released before the completion call reports success or the
    // error.
    engine_.reset();
    hmac_.reset();
    cleanupAndNotifyWithError(error);
}

std::optional<QByteArray> TSEncryptor::runOneShot(const std::shared_ptr<TSEncryptor>& encryptor,
                                                  const QByteArray& data,
                                                  const std::optional<Error>& creationError,
                                                  std::optional<Error>* error) {
    if (!encryptor) {
        // With no encryptor, the error caught during creation is used; UnspecifiedError is the
        // fallback when none was caught.
        if (error)
            *error = creationError.value_or(TSCryptorMakeError(TSCryptorStatusUnspecifiedError));
        return std::nullopt;
    }
    return synchronousResultForCryptor(encryptor, data, error);
}

namespace {

// A handler that keeps the error of a cryptor that fails while it is being created.
TSCryptorOutputHandler creationErrorCatcher(std::optional<Error>& creationError) {
    // creationError is captured by reference, so this handler must not run after the encryptData
    // call that owns it returns. It records only on a finished cryptor, so ordinary chunk
    // deliveries leave it alone.
    return [&creationError](TSCryptor& cryptor, const QByteArray&) {
        if (cryptor.finished()) creationError = cryptor.error();
    };
}

}  // namespace

// Each one-shot form passes the catcher as the handler, so a failure reported during creation
// becomes *error in runOneShot.
std::optional<QByteArray> TSEncryptor::encryptData(const QByteArray& data,
                                                   const TSCryptorSettings& settings,
                                                   const QString& password,
                                                   std::optional<Error>* error) {
    std::optional<Error> creationError;
    auto encryptor = initWithSettings(settings, password, creationErrorCatcher(creationError));
    return runOneShot(encryptor, data, creationError, error);
}

std::optional<QByteArray> TSEncryptor::encryptData(const QByteArray& data,
                                                   const TSCryptorSettings& settings,
                                                   const QString& password, const QByteArray& IV,
                                                   const QByteArray& encryptionSalt,
                                                   const QByteArray& HMACSalt,
                                                   std::optional<Error>* error) {
    std::optional<Error> creationError;
    auto encryptor = initWithSettings(settings, password, IV, encryptionSalt, HMACSalt,
                                      creationErrorCatcher(creationError));
    return runOneShot(encryptor, data, creationError, error);
}

std::optional<QByteArray> TSEncryptor::encryptData(const QByteArray& data,
                                                   const TSCryptorSettings& settings,
                                                   const QByteArray& encryptionKey,
                                                   const std::optional<QByteArray>& HMACKey,
                                                   std::optional<Error>* error) {
    std::optional<Error> creationError;
    auto encryptor =
        initWithSettings(settings, encryptionKey, HMACKey, creationErrorCatcher(creationError));
    return runOneShot(encryptor, data, creationError, error);
}

std::optional<QByteArray> TSEncryptor::encryptData(
    const QByteArray& data, const TSCryptorSettings& settings, const QByteArray& encryptionKey,
    const std::optional<QByteArray>& HMACKey, const QByteArray& IV, std::optional<Error>* error) {
    std::optional<Error> creationError;
    auto encryptor =
        initWithSettings(settings, encryptionKey, HMACKey, IV, creationErrorCatcher(creationError));
    return runOneShot(encryptor, data, creationError, error);
}
