#pragma once

#include "crypto/TSCryptorEngine.h"
#include "crypto/TSCryptorError.h"
#include "crypto/TSCryptorSettings.h"
#include "platform/Error.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class TSCryptor;

// Receives a cryptor's output: each call hands over the bytes produced since the previous
// call, in order. The call made when cryptor.finished() is true is the last one; then
// cryptor.error() tells the outcome (nullopt for success).
// The handler runs on the thread whose addData()/finish() call produced the output (for a
// creation failure, the thread of the initialiser), while the cryptor holds its lock, so calls
// never overlap. It may read finished(), error(), options(), HMACLength() and hasHMAC() of the
// cryptor, but must not call addData(), finish(), setHandler() or other locking calls of the
// cryptor that is calling it (that deadlocks).
using TSCryptorOutputHandler = std::function<void(TSCryptor& cryptor, const QByteArray& data)>;

// The common base of TSEncryptor and TSDecryptor: the output handler, completion and the
// one-shot driver, plus the key derivation, random bytes and settings checks they share.
// Thread: addData() and finish() may be called from any thread; the work of each call runs to
// its end on the calling thread under the cryptor's lock, so calls from several threads are
// serialised (in the order they take the lock) and never race. A cryptor completes exactly
// once: the first outcome wins, later addData()/finish() calls do nothing.
class TSCryptor {
public:
    virtual ~TSCryptor();
    TSCryptor(const TSCryptor&) = delete;
    TSCryptor& operator=(const TSCryptor&) = delete;

    // Feeds bytes. Does nothing on a finished cryptor.
    virtual void addData(const QByteArray& data);
    // Ends the input; the handler then receives its last call. Does nothing on a finished
    // cryptor.
    virtual void finish();

    // True once the cryptor has completed (success or failure). Any thread, lock-free.
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    // The error that ended the work; nullopt while running and after success. Any thread.
    std::optional<Error> error() const;
    // The container's options byte (TSCryptorPasswordOption in password mode). Any thread.
    quint8 options() const { return options_.load(std::memory_order_acquire); }
    // Length of the container's HMAC; 0 when it has none (or, when decrypting, until the
    // header has been read). Any thread.
    quint64 HMACLength() const { return HMACLength_.load(std::memory_order_acquire); }
    bool hasHMAC() const { return HMACLength() != 0; }

    // Replaces the output handler (a copy is kept). Not from within the handler.
    void setHandler(TSCryptorOutputHandler handler);

    // Runs `cryptor` over the whole of `data` (replacing its handler) and returns the whole
    // output, or nullopt with *error (when `error` is given) if it fails. A null cryptor gives
    // nullopt with a -4300 error. Blocks the calling thread until the work is done.
    static std::optional<QByteArray> synchronousResultForCryptor(
        const std::shared_ptr<TSCryptor>& cryptor, const QByteArray& data,
        std::optional<Error>* error);

    // Derives a key of settings.keySize bytes by PBKDF2 from the password's UTF-8 bytes (with
    // settings.hasV2Password: only the first password.size() of them, as the version-2 format
    // did) and the whole salt. Returns nullopt when the derivation is refused (an algorithm
    // other than PBKDF2, a PRF outside 1..5, 0 rounds, a key size of 0) or fails; never a key
    // of zeros in its place. Thread: any.
    static std::optional<QByteArray> keyForPassword(const QString& password, const QByteArray& salt,
                                                    const TSCryptorKeyDerivationSettings& settings);

    // `length` bytes from the secure random source, or nullopt if it fails. Thread: any.
    static std::optional<QByteArray> randomDataOfLength(qsizetype length);

    // Checks what a container needs of its settings: AES, block and IV size 16, options 0 or
    // PKCS#7 padding, a known HMAC algorithm, 1 <= HMACLength <= its digest length, and salt
    // and key sizes small enough to hold in memory. Returns a -4300 error when one fails.
    // Password-related fields are checked by keyForPassword(), key lengths by the engine.
    static std::optional<Error> validateSettings(const TSCryptorSettings& settings);
    // validateSettings() and, for containers whose keys come from a password, what can give
    // the keys: both derivation records PBKDF2 with a PRF of 1 to 5, at least one round, salt
    // and key sizes that keyForPassword() takes, and an AES key size (16, 24 or 32) for the
    // encryption key. Returns a -4300 error when one fails.
    static std::optional<Error> validatePasswordSettings(const TSCryptorSettings& settings);
    // Whether keyForPassword() would derive a key with `settings` (salt size included).
    static bool keyDerivationIsValid(const TSCryptorKeyDerivationSettings& settings);

protected:
    explicit TSCryptor(TSCryptorOutputHandler handler);

    // The lock every subclass holds while it works on the cryptor's state.
    std::mutex& lock() const { return mutex_; }

    // Bytes waiting for the next handler call. Guarded by lock().
    QByteArray& outData() { return outData_; }

    // Hands outData() to the handler and empties it. Caller holds lock().
    void deliverOutData();

    // Completes the cryptor: stores the error (nullopt for success), sets finished, calls the
    // handler a last time with outData(), then drops the handler. Does nothing when already
    // finished. Caller holds lock().
    void cleanupAndNotifyWithError(const std::optional<Error>& error);

    void setOptions(quint8 options) { options_.store(options, std::memory_order_release); }
    void setHMACLength(quint64 length) { HMACLength_.store(length, std::memory_order_release); }

private:
    mutable std::mutex mutex_;
    TSCryptorOutputHandler handler_;
    QByteArray outData_;
    std::atomic<bool> finished_{false};
    std::atomic<quint8> options_{0};
    std::atomic<quint64> HMACLength_{0};
    std::optional<Error> error_;  // written once, before finished_ is set
};
