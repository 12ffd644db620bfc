#pragma once

#include "crypto/TSCryptor.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class TSCryptorHMACContext;

// Reads the encrypted container, versions 3 and 2, as a stream: container bytes go in through
// addData() in chunks of any size, plaintext comes out through the handler as it is
// decrypted, while the last HMACLength bytes are held back for the HMAC check at finish().
// Plaintext thus reaches a streaming handler before the HMAC is checked; only the last call's
// error() tells whether it was authentic. The class operations return nothing on any error.
//
// A decryptor made with a password reads only password-mode containers; one made with keys
// reads only key-mode containers. The other kind, and any version other than 3 and 2, fails
// with code 2 "Unknown header" as soon as the first two bytes are in. Version 2 derives the
// keys by the version-2 password rule. Input that ends before a whole header fails at finish()
// with code 3 "Incomplete data"; a wrong password or damaged data fails with a cipher status
// (-4303, -4304) or code 1 "HMAC Mismatch".
//
// Thread: see TSCryptor.
class TSDecryptor : public TSCryptor {
public:
    // Key mode: an encryption key of 16, 24 or 32 bytes and an optional HMAC key (without one
    // the container is taken to have no HMAC and nothing is checked). A key of another length
    // fails at once: the handler hears a -4300 error and the initialiser returns nullptr.
    static std::shared_ptr<TSDecryptor> initWithEncryptionKey(
        const QByteArray& encryptionKey, const std::optional<QByteArray>& HMACKey,
        TSCryptorOutputHandler handler);
    // Password mode; the keys are derived when the header has been read, on the thread of
    // that addData() call, and the password is dropped then. Never fails.
    static std::shared_ptr<TSDecryptor> initWithPassword(const QString& password,
                                                         TSCryptorOutputHandler handler);

    ~TSDecryptor() override;

    // One-shot forms: the whole plaintext, or nullopt with *error (when `error` is given).
    // Block the calling thread.
    static std::optional<QByteArray> decryptData(const QByteArray& data, const QString& password,
                                                 std::optional<Error>* error);
    static std::optional<QByteArray> decryptData(const QByteArray& data,
                                                 const TSCryptorSettings& settings,
                                                 const QString& password,
                                                 std::optional<Error>* error);
    static std::optional<QByteArray> decryptData(const QByteArray& data,
                                                 const QByteArray& encryptionKey,
                                                 const std::optional<QByteArray>& HMACKey,
                                                 std::optional<Error>* error);
    static std::optional<QByteArray> decryptData(const QByteArray& data,
                                                 const TSCryptorSettings& settings,
                                                 const QByteArray& encryptionKey,
                                                 const std::optional<QByteArray>& HMACKey,
                                                 std::optional<Error>* error);

    // A handler that does nothing.
    static TSCryptorOutputHandler emptyHandler();

    // The settings the container is read with: TSCryptorDefaultSettings after either
    // initialiser; a version-2 header sets hasV2Password in both key records. Not from within
    // the handler.
    TSCryptorSettings settings() const;
    // Replaces the settings before any data has arrived; returns false and changes nothing
    // afterwards or on a finished decryptor. Settings that fail TSCryptor::validateSettings
    // (for a password decryptor TSCryptor::validatePasswordSettings) fail the decryptor at
    // once with a -4300 error (returns false).
    bool setSettings(const TSCryptorSettings& settings);

    // Feeds container bytes; decrypts everything but the last HMACLength bytes seen so far.
    void addData(const QByteArray& data) override;
    // Decrypts the last block, checks the held-back HMAC and completes.
    void finish() override;

private:
    TSDecryptor(TSCryptorOutputHandler handler, bool passwordMode);
    // Takes header bytes from the front of `input`; true once the engine exists. Fails the
    // decryptor on a bad header. Caller holds the lock.
    bool consumeHeaderFromData(QByteArrayView& input);
    // Checks version and options once the first two bytes are in. Caller holds the lock.
    bool updateOptionsForPreamble(quint8 version, quint8 options);
    // Decrypts all but the held-back tail of the held bytes plus `input`. Caller holds the lock.
    void decryptData(QByteArrayView input);
    static std::optional<QByteArray> runOneShot(const std::shared_ptr<TSDecryptor>& decryptor,
                                                const QByteArray& data,
                                                const std::optional<TSCryptorSettings>& settings,
                                                const std::optional<Error>& creationError,
                                                std::optional<Error>* error);

    // All guarded by the lock.
    const bool passwordMode_;
    TSCryptorSettings settings_ = TSCryptorDefaultSettings;
    std::optional<QString> password_;
    std::optional<QByteArray> encryptionKey_;
    std::optional<QByteArray> HMACKey_;
    bool dataArrived_ = false;
    bool preambleRead_ = false;
    QByteArray header_;  // the header bytes gathered so far
    QByteArray inData_;  // held back once the header is read: at most HMACLength bytes
    std::shared_ptr<TSCryptorEngine> engine_;
    std::unique_ptr<TSCryptorHMACContext> hmac_;
};
