#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// The request and answer envelope of every site exchange, and the small rules the request
// builders share: the result test and the URLs they may use. PayloadTransport sends envelopes,
// SiteCipher finds the cipher of a site.
//
// Request: the body map as pretty-printed JSON, passed through the payload cipher with a cipher
// type and either the built-in password (no key) or the site's key, then base64 without line
// breaks; sent as the single form field "p" of a POST. Answer: the whole body is base64 text of
// the enciphered JSON.
//
// Stateless. Thread: any.
class EncryptedPayload {
public:
    // The cipher of one exchange: type "AES" or "NONE", and the key (none = built-in password).
    struct Cipher {
        QString type;
        std::optional<QString> key;
    };

    // The envelope text of `body`, or none when the cipher yields no data (an unknown type).
    static std::optional<QString> encode(const QVariantMap& body, const Cipher& cipher);

    // The plain bytes of an answer: `text`, the answer body as it arrived, decoded from base64
    // (strictly: any character outside the alphabet, a line break included, fails) and
    // deciphered. None when either
    // step fails; for "AES", input too short to be a container (under 82 bytes) counts as a
    // failure to decipher.
    static std::optional<QByteArray> decode(const QByteArray& text, const Cipher& cipher);
    // The same, taking the text over: each form (the text, the enciphered bytes) is let go as
    // soon as the next one exists, so a long answer is held in memory about once and a half at
    // the most instead of three times.
    static std::optional<QByteArray> decode(QByteArray&& text, const Cipher& cipher);

    // Strict base64 decoding (standard alphabet, "=" padding, length a multiple of 4).
    static std::optional<QByteArray> decodeBase64(const QByteArray& text);

    // The parsed JSON object of `plain`, or none when it is not a JSON object, or when it is
    // longer than MaxRecordBytes or holds more than MaxRecordValues values at all its levels
    // together: such an answer is refused as unreadable (logged) before any tree is made of it,
    // so that what parsing makes stays within a small multiple of the text.
    static std::optional<QVariantMap> parseObject(const QByteArray& plain);
    // False (logged, naming the answer `what`) when `plain` is longer than MaxRecordBytes or is
    // JSON holding more than MaxRecordValues values; true otherwise, whatever else it is. For
    // answers handed on as text to be parsed elsewhere.
    static bool isWithinRecordBound(const QByteArray& plain, const QString& what);
    // The most values a site record (set-up, site option, course) may hold, counted at all
    // levels, the record itself included. Real records hold a few dozen.
    static constexpr qsizetype MaxRecordValues = 4096;
    // The longest text a site record may have (64 KiB; real ones hold a few KiB). A record is
    // parsed, kept, stored and (the set-up record) sent back, each in a form or two of its own:
    // bounded in bytes too, all of that stays small.
    static constexpr qsizetype MaxRecordBytes = qsizetype(64) << 10;

    // Whether an answer's `resultCode` is the string "101".
    static bool isSuccess(const QVariantMap& answer);
    // The answer's `resultCode` as text for the log ("(none)" when absent).
    static QString resultCodeText(const QVariantMap& answer);

    // `value` when it is a string holding an absolute http or https URL with a host.
    static std::optional<QString> webUrl(const QVariant& value);

    // The keys of `body`, sorted, for logs that must not show values.
    static QString keysForLog(const QVariantMap& body);
};
