/*
 * Wraps request bodies into base64 cipher envelopes, unwraps answers, and holds the checks the
 * request builders share. encode turns a map into indented JSON, enciphers it and base64-encodes
 * it. decode goes the other way: a strict base64 check, then a size floor for AES, then the
 * cipher. Deciphered answers pass isWithinRecordBound before parseObject makes maps of them.
 */
#include "app/EncryptedPayload.h"

#include "app/CipherType.h"
#include "app/JsonScanner.h"
#include "crypto/QLCryptor.h"
#include "platform/LogCategories.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QUrl>
#include <QtDebug>

#include <utility>

namespace {

// The smallest container the cipher writes: header, one padded block and the HMAC.
constexpr qsizetype kMinimumContainerSize = 82;

bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

}  // namespace

std::optional<QString> EncryptedPayload::encode(const QVariantMap& body, const Cipher& cipher) {
    const QByteArray json =
        QJsonDocument(QJsonObject::fromVariantMap(body)).toJson(QJsonDocument::Indented);
    const QLCryptor cryptor;
    // With a key, the site's key is used; without one, the cipher's built-in password is used. A
    // cipher that yields no data gives no envelope.
    const std::optional<QByteArray> sealed =
        cipher.key ? cryptor.encryptToDataWithData(json, cipher.type, cipher.key)
                   : cryptor.encryptToDataWithData(json, cipher.type);
    if (!sealed) return std::nullopt;
    // Base64 output is ASCII, so the Latin-1 conversion loses nothing.
    return QString::fromLatin1(sealed->toBase64());
}

std::optional<QByteArray> EncryptedPayload::decodeBase64(const QByteArray& text) {
    // The length must be a multiple of 4: "QQ==" passes this test, "QQ=" does not.
    if (text.size() % 4 != 0) return std::nullopt;
    qsizetype padding = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (c == '=') {
            // "=" only as the last one or two characters.
            if (i < text.size() - 2) return std::nullopt;
            ++padding;
        } else if (padding > 0 || !isBase64Character(c)) {
            return std::nullopt;
        }
    }
    auto result = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return std::nullopt;
    return *result;
}

std::optional<QByteArray> EncryptedPayload::decode(const QByteArray& text, const Cipher& cipher) {
    return decode(QByteArray(text), cipher);
}

std::optional<QByteArray> EncryptedPayload::decode(QByteArray&& text, const Cipher& cipher) {
    std::optional<QByteArray> raw = decodeBase64(text);
    text = QByteArray();  // the text is let go once the bytes exist (when no one else holds it)
    if (!raw) return std::nullopt;
    // An AES container of fewer than 82 bytes cannot hold a header, a block and an HMAC, so it is
    // refused without calling the cipher.
    if (cipher.type == CipherType::AES && raw->size() < kMinimumContainerSize) return std::nullopt;
    const QLCryptor cryptor;
    // The enciphered bytes go with the call: they are let go as soon as it returns.
    return cipher.key
               ? cryptor.decryptToDataWithData(std::exchange(raw, std::nullopt), cipher.type,
                                               cipher.key)
               : cryptor.decryptToDataWithData(std::exchange(raw, std::nullopt), cipher.type);
}

bool EncryptedPayload::isWithinRecordBound(const QByteArray& plain, const QString& what) {
    // The byte bound is tested first, so a 70000-byte answer is refused without being scanned.
    if (plain.size() > MaxRecordBytes) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral(
                   "%1 answer of %2 bytes is longer than the %3 a record may have; "
                   "refused as unreadable")
                   .arg(what)
                   .arg(plain.size())
                   .arg(MaxRecordBytes);
        return false;
    }
    // The scan is given the limit and reports overLimit; no tree is built here.
    const JsonScanner::Scan scan = JsonScanner::scan(plain, MaxRecordValues);
    if (scan.overLimit) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("%1 answer holds more than %2 values; refused as unreadable")
                   .arg(what)
                   .arg(MaxRecordValues);
        return false;
    }
    return true;
}

std::optional<QVariantMap> EncryptedPayload::parseObject(const QByteArray& plain) {
    if (!isWithinRecordBound(plain, QStringLiteral("site"))) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(plain);
    if (!document.isObject()) return std::nullopt;
    return document.object().toVariantMap();
}

bool EncryptedPayload::isSuccess(const QVariantMap& answer) {
    const QVariant code = answer.value(QStringLiteral("resultCode"));
    // Only the string "101" counts; a JSON number 101 arrives as a double and fails.
    return code.typeId() == QMetaType::QString && code.toString() == QLatin1String("101");
}

QString EncryptedPayload::resultCodeText(const QVariantMap& answer) {
    const QVariant code = answer.value(QStringLiteral("resultCode"));
    if (!code.isValid()) return QStringLiteral("(none)");
    // Cut to 32 characters, so a long value cannot fill the log.
    return code.toString().left(32);
}

std::optional<QString> EncryptedPayload::webUrl(const QVariant& value) {
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    const QString text = value.toString();
    // StrictMode refuses malformed text instead of correcting it, and a relative URL has no host,
    // so it is refused too.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
    // The scheme is compared lower-cased, so "HTTPS" passes, but the text is returned unchanged.
    return text;
}

QString EncryptedPayload::keysForLog(const QVariantMap& body) {
    QStringList keys = body.keys();
    keys.sort();
    return keys.join(QStringLiteral(", "));
}
