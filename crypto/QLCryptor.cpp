/*
 * Routes each QLCryptor call by its cipher type to one of three treatments and, for "AES", passes
 * the bytes to TSEncryptor::encryptData or TSDecryptor::decryptData with the default settings. The
 * key-less calls read the process-wide built-in password from a mutex-guarded record that is built
 * on first use. The keyed calls pass the caller's key straight through. Key-less decryption adds
 * one fallback: when it fails, it retries once on the base64-decoded input.
 */
#include "crypto/QLCryptor.h"

#include "crypto/TSDecryptor.h"
#include "crypto/TSEncryptor.h"

#include <mutex>

namespace {

// Container runs the cipher, Unchanged returns the input as it is, and Refused yields nullopt.
enum class Treatment { Container, Unchanged, Refused };

// The comparison is exact and case-sensitive, so "aes" and "" both map to Refused, while an absent
// type maps to Unchanged.
Treatment treatmentForType(const std::optional<QString>& type) {
    if (!type) return Treatment::Unchanged;
    if (*type == QLatin1String("AES")) return Treatment::Container;
    if (*type == QLatin1String("NONE")) return Treatment::Unchanged;
    return Treatment::Refused;
}

struct BuiltinPasswordState {
    std::mutex mutex;
    std::optional<QString> password;  // nullopt: the default
};

// The record is a function-local static, so it is built on first call whatever the static
// initialisation order is, and its construction is thread-safe.
BuiltinPasswordState& builtinPasswordState() {
    static BuiltinPasswordState state;
    return state;
}

// Absent data is encrypted as an empty array. No error is collected, so a failure shows only as
// nullopt.
std::optional<QByteArray> encrypt(const std::optional<QByteArray>& data, const QString& password) {
    return TSEncryptor::encryptData(data.value_or(QByteArray()), TSCryptorDefaultSettings, password,
                                    nullptr);
}

std::optional<QByteArray> decrypt(const std::optional<QByteArray>& data, const QString& password,
                                  std::optional<Error>* error) {
    return TSDecryptor::decryptData(data.value_or(QByteArray()), password, error);
}

}  // namespace

const QString QLCryptor::QLCryptorBuiltinPassword =
    QStringLiteral("9D4E71B0C36A25F8E0B7D19C4A6F3E82B5D07C1F96A3E4B8");

void QLCryptor::setBuiltinPassword(const QString& password) {
    BuiltinPasswordState& state = builtinPasswordState();
    std::lock_guard guard(state.mutex);
    state.password = password;
}

QString QLCryptor::builtinPassword() {
    BuiltinPasswordState& state = builtinPasswordState();
    std::lock_guard guard(state.mutex);
    // The password is copied out under the lock, so a concurrent setBuiltinPassword() cannot
    // change the string while it is being returned.
    return state.password.value_or(QLCryptorBuiltinPassword);
}

std::optional<QByteArray> QLCryptor::encryptToDataWithData(
    const std::optional<QByteArray>& data, const std::optional<QString>& type) const {
    // Refused breaks out of the switch and reaches the final nullopt.
    switch (treatmentForType(type)) {
        case Treatment::Container:
            return encrypt(data, builtinPassword());
        case Treatment::Unchanged:
            return data;
        case Treatment::Refused:
            break;
    }
    return std::nullopt;
}

std::optional<QByteArray> QLCryptor::decryptToDataWithData(
    const std::optional<QByteArray>& data, const std::optional<QString>& type) const {
    switch (treatmentForType(type)) {
        case Treatment::Container:
            break;
        case Treatment::Unchanged:
            return data;
        case Treatment::Refused:
            return std::nullopt;
    }
    // The password is read once, so both attempts below use the same password even if
    // setBuiltinPassword() runs between them.
    const QString password = builtinPassword();
    std::optional<Error> error;
    std::optional<QByteArray> plaintext = decrypt(data, password, &error);
    // Only the presence of the first attempt's error matters: it selects the base64 retry, and its
    // details are dropped.
    if (!error) return plaintext;
    // The input may be the container's base64 text instead of its bytes. Standard base64 is
    // padded to whole groups of four; Qt's strict mode alone would also take unpadded text.
    const QByteArray text = data.value_or(QByteArray());
    // For example, 10 bytes of text fail here, while 12 go on to decoding.
    if (text.size() % 4 != 0) return std::nullopt;
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    // The retry collects no error, and its result, a value or nullopt, is final.
    return decrypt(decoded.decoded, password, nullptr);
}

std::optional<QByteArray> QLCryptor::encryptToDataWithData(
    const std::optional<QByteArray>& data, const std::optional<QString>& type,
    const std::optional<QString>& key) const {
    switch (treatmentForType(type)) {
        case Treatment::Container:
            // Only the cipher path needs a key; Unchanged returns the data even when the key is
            // absent.
            if (!key) return std::nullopt;
            return encrypt(data, *key);
        case Treatment::Unchanged:
            return data;
        case Treatment::Refused:
            break;
    }
    return std::nullopt;
}

std::optional<QByteArray> QLCryptor::decryptToDataWithData(
    const std::optional<QByteArray>& data, const std::optional<QString>& type,
    const std::optional<QString>& key) const {
    switch (treatmentForType(type)) {
        case Treatment::Container:
            if (!key) return std::nullopt;
            // Unlike the key-less form, a failure here is final, with no base64 retry.
            return decrypt(data, *key, nullptr);
        case Treatment::Unchanged:
            return data;
        case Treatment::Refused:
            break;
    }
    return std::nullopt;
}
