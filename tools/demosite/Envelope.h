#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace demosite {

// The cipher of one exchange: the type ("AES" or "NONE") and the password, which is the
// built-in password (key nullopt) or the site's secret key.
struct Cipher {
    QString type;
    std::optional<QString> key;

    // "builtin" or "site", as written in the record file.
    QString keyName() const { return key ? QStringLiteral("site") : QStringLiteral("builtin"); }
};

// The request and answer envelope: a JSON value enciphered, then base64 without line breaks.
// Stateless; any thread.
class Envelope {
public:
    // Opens a request body "p=<form-encoded base64>": exactly one form field "p", strict
    // base64, deciphered with the cipher, parsed as a JSON object. nullopt and *error (a short
    // reason for the record) when any step fails.
    static std::optional<QJsonObject> open(const QByteArray& body, const Cipher& cipher,
                                           QString* error);

    // Seals an answer: compact JSON, enciphered with the cipher, base64 without line breaks.
    // Empty when the cipher refuses (an unknown type).
    static QByteArray seal(const QJsonValue& value, const Cipher& cipher);
};

}  // namespace demosite
