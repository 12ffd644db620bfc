#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The cipher switch every request body, answer and library file goes through. A cipher type
// chooses the treatment: "AES" runs the encrypted container format (default settings,
// password mode), "NONE" and an absent type (nullopt) give the input back unchanged (the same
// buffer), any other type (compared exactly: "aes", "", "None" ...) gives nullopt. No
// operation reports why it failed: every failure is nullopt.
//
// The key-less operations use the process-wide built-in password; the keyed ones use the
// given key as the password. Holds no state: make one per call with the plain constructor.
// Thread: any; the "AES" operations block the calling thread for two (a key-less decryption
// that retries: four) PBKDF2 derivations plus the cipher work.
class QLCryptor {
public:
    // The default built-in password (48 hex characters, used as text).
    static const QString QLCryptorBuiltinPassword;
    // Process-wide built-in password used by the key-less operations; defaults to
    // QLCryptorBuiltinPassword; the application sets it at start-up from its settings.
    // Thread: any (guarded).
    static void setBuiltinPassword(const QString& password);
    static QString builtinPassword();

    QLCryptor() = default;

    // Encrypts with the built-in password: a fresh version-3 container (random salts and IV).
    // Absent data encrypts as empty data.
    std::optional<QByteArray> encryptToDataWithData(const std::optional<QByteArray>& data,
                                                    const std::optional<QString>& type) const;
    // Decrypts with the built-in password; when that fails, decodes the input as strict
    // base64 text (padded, no line breaks, nothing outside the alphabet) and decrypts
    // that instead. So either the raw container or its base64 text is accepted.
    std::optional<QByteArray> decryptToDataWithData(const std::optional<QByteArray>& data,
                                                    const std::optional<QString>& type) const;
    // Encrypts with `key` as the password. An absent key gives nullopt for "AES"; an empty
    // key is used as given.
    std::optional<QByteArray> encryptToDataWithData(const std::optional<QByteArray>& data,
                                                    const std::optional<QString>& type,
                                                    const std::optional<QString>& key) const;
    // Decrypts with `key` as the password (no base64 retry). An absent key gives nullopt for
    // "AES"; an empty key is used as given.
    std::optional<QByteArray> decryptToDataWithData(const std::optional<QByteArray>& data,
                                                    const std::optional<QString>& type,
                                                    const std::optional<QString>& key) const;
};
