#pragma once

#include "crypto/TSCryptor.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class TSCryptorHMACContext;

// Writes the encrypted container, version 3, as a stream: plaintext goes in through addData()
// in chunks, the container comes out through the handler in chunks (header, every chunk's
// ciphertext, the padded last block, the HMAC). The class operations encrypt one whole input.
//
// Container: version byte 3, options byte, [encryption salt, HMAC salt when the password
// option is set], IV, AES-CBC ciphertext, [HMAC over all preceding bytes when an HMAC key is
// used]. Password mode derives both keys by PBKDF2 from the password, always by the version-3
// rule (settings' hasV2Password is ignored: this writer only writes version 3).
//
// Thread: see TSCryptor. Every initialiser validates the settings, key, IV and salts (see
// TSCryptor::validateSettings; salts of exactly the announced sizes, an IV of IVSize bytes, a
// key of 16, 24 or 32 bytes) and fails on a failed random draw or key derivation: then the
// handler hears the error at once (on the calling thread) and the initialiser returns nullptr.
class TSEncryptor : public TSCryptor {
public:
    // Key mode with a given IV. Without an HMAC key (nullopt) the container ends without HMAC.
    static std::shared_ptr<TSEncryptor> initWithSettings(const TSCryptorSettings& settings,
                                                         const QByteArray& encryptionKey,
                                                         const std::optional<QByteArray>& HMACKey,
                                                         const QByteArray& IV,
                                                         TSCryptorOutputHandler handler);
    // Key mode with a random IV.
    static std::shared_ptr<TSEncryptor> initWithSettings(const TSCryptorSettings& settings,
                                                         const QByteArray& encryptionKey,
                                                         const std::optional<QByteArray>& HMACKey,
                                                         TSCryptorOutputHandler handler);
    // Password mode with given IV and salts.
    static std::shared_ptr<TSEncryptor> initWithSettings(const TSCryptorSettings& settings,
                                                         const QString& password,
                                                         const QByteArray& IV,
                                                         const QByteArray& encryptionSalt,
                                                         const QByteArray& HMACSalt,
                                                         TSCryptorOutputHandler handler);
    // Password mode with a random IV and random salts (drawn in that order).
    static std::shared_ptr<TSEncryptor> initWithSettings(const TSCryptorSettings& settings,
                                                         const QString& password,
                                                         TSCryptorOutputHandler handler);

    // One-shot forms of the four initialisers: the whole container, or nullopt with *error
    // (when `error` is given). Block the calling thread.
    static std::optional<QByteArray> encryptData(const QByteArray& data,
                                                 const TSCryptorSettings& settings,
                                                 const QString& password,
                                                 std::optional<Error>* error);
    static std::optional<QByteArray> encryptData(const QByteArray& data,
                                                 const TSCryptorSettings& settings,
                                                 const QString& password, const QByteArray& IV,
                                                 const QByteArray& encryptionSalt,
                                                 const QByteArray& HMACSalt,
                                                 std::optional<Error>* error);
    static std::optional<QByteArray> encryptData(const QByteArray& data,
                                                 const TSCryptorSettings& settings,
                                                 const QByteArray& encryptionKey,
                                                 const std::optional<QByteArray>& HMACKey,
                                                 std::optional<Error>* error);
    static std::optional<QByteArray> encryptData(const QByteArray& data,
                                                 const TSCryptorSettings& settings,
                                                 const QByteArray& encryptionKey,
                                                 const std::optional<QByteArray>& HMACKey,
                                                 const QByteArray& IV, std::optional<Error>* error);

    ~TSEncryptor() override;

    // A handler that does nothing.
    static TSCryptorOutputHandler emptyHandler();

    // Encrypts a chunk; the handler receives its ciphertext (after the header, the first time).
    void addData(const QByteArray& data) override;
    // Encrypts the padded last block and appends the HMAC; the handler's last call carries
    // them. Without any addData() before, the container is the header and one padded block
    // (and the HMAC): a complete, valid container of empty plaintext.
    void finish() override;

    // The header bytes: version, options, salts (password mode), IV. Any thread.
    QByteArray header() const;
    const QByteArray& IV() const { return IV_; }
    const QByteArray& encryptionSalt() const { return encryptionSalt_; }  // empty in key mode
    const QByteArray& HMACSalt() const { return HMACSalt_; }              // empty in key mode

private:
    explicit TSEncryptor(TSCryptorOutputHandler handler);
    // Reports a creation failure to `handler` through a cryptor that then completes.
    static void notifyCreationFailure(TSCryptorOutputHandler handler, const Error& error);
    static std::optional<QByteArray> runOneShot(const std::shared_ptr<TSEncryptor>& encryptor,
                                                const QByteArray& data,
                                                const std::optional<Error>& creationError,
                                                std::optional<Error>* error);
    // Puts the header into outData() and the HMAC when not done yet. Caller holds the lock.
    void writeHeaderIfNeeded();

    // Fixed once the initialiser returns.
    QByteArray IV_;
    QByteArray encryptionSalt_;
    QByteArray HMACSalt_;
    // Guarded by the lock.
    bool haveWrittenHeader_ = false;
    std::shared_ptr<TSCryptorEngine> engine_;
    std::unique_ptr<TSCryptorHMACContext> hmac_;
};
