/*
 * Turns request bodies into JSON objects and JSON answers into enciphered text. open peels the
 * layers in turn: the single form field, its percent escapes, strict base64, the cipher, then
 * JSON; seal runs the reverse, from compact JSON to base64. Both pick the cryptor overload by
 * whether the Cipher carries a key.
 */
#include "tools/demosite/Envelope.h"

#include "crypto/QLCryptor.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace demosite {

namespace {

// Returns the digit's value 0 to 15, or -1 for any other character so the caller can reject the
// escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one application/x-www-form-urlencoded component; nullopt on a broken escape.
std::optional<QByteArray> formDecode(const QByteArray& text) {
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A bare '+' means a space, so a base64 '+' must arrive escaped as "%2B" or the strict
        // base64 step later fails.
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // A '%' needs two more characters: "%4" at the end of "ab%4" fails, while "%2B"
            // decodes to '+'.
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            out += char(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<QByteArray> decipher(const QByteArray& data, const Cipher& cipher) {
    const QLCryptor cryptor;
    if (cipher.key) {
        return cryptor.decryptToDataWithData(data, cipher.type, *cipher.key);
    }
    // Without a key the overload taking no password is used; Cipher treats that case as the
    // built-in password.
    return cryptor.decryptToDataWithData(data, cipher.type);
}

std::optional<QByteArray> encipher(const QByteArray& data, const Cipher& cipher) {
    const QLCryptor cryptor;
    if (cipher.key) {
        return cryptor.encryptToDataWithData(data, cipher.type, *cipher.key);
    }
    return cryptor.encryptToDataWithData(data, cipher.type);
}

}  // namespace

std::optional<QJsonObject> Envelope::open(const QByteArray& body, const Cipher& cipher,
                                          QString* error) {
    const QList<QByteArray> fields = body.split('&');
    // A second field such as "p=...&x=1", or an empty body, is rejected here.
    if (fields.size() != 1 || !fields.first().startsWith("p=")) {
        *error = QStringLiteral("the body is not the single form field \"p\"");
        return std::nullopt;
    }
    const std::optional<QByteArray> text = formDecode(fields.first().mid(2));
    if (!text) {
        *error = QStringLiteral("the form field \"p\" has a broken percent escape");
        return std::nullopt;
    }
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(*text, QByteArray::AbortOnBase64DecodingErrors);
    // Empty text decodes without error to empty bytes, so it is rejected separately.
    if (!decoded || text->isEmpty()) {
        *error = QStringLiteral("the form field \"p\" is not base64");
        return std::nullopt;
    }
    const std::optional<QByteArray> plain = decipher(*decoded, cipher);
    if (!plain) {
        *error =
            QStringLiteral("does not decipher with %1 (%2 key)").arg(cipher.type, cipher.keyName());
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(*plain, &parseError);
    if (!document.isObject()) {
        *error = QStringLiteral("deciphered with %1 (%2 key) it is not a JSON object")
                     .arg(cipher.type, cipher.keyName());
        return std::nullopt;
    }
    return document.object();
}

QByteArray Envelope::seal(const QJsonValue& value, const Cipher& cipher) {
    const QJsonDocument document =
        value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    const std::optional<QByteArray> sealed =
        encipher(document.toJson(QJsonDocument::Compact), cipher);
    return sealed ? sealed->toBase64() : QByteArray();
}

}  // namespace demosite
