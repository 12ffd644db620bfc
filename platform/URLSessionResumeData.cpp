/*
 * Writes resume data as a compact JSON object and reads it back, checking each field before it is
 * used. decode() returns nullopt for oversized input, bad JSON, a wrong version, a file name that
 * fails isPlainBaseName, a URL without a host or loadable scheme, a non-integral or negative
 * offset, and wrongly typed optional fields. It never returns a partly filled value.
 */
#include "platform/URLSessionResumeData.h"

#include "platform/URLConnection.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

bool URLSessionResumeData::isPlainBaseName(const QString& name) {
    // The first character must be a letter or digit, so a name cannot be hidden or start with a
    // dot or dash, and a name has at most 255 characters. Example: "part-1.tmp" matches, while
    // ".tmp" and "a/b" do not.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,254}$"));
    // Single dots pass the pattern, so "a..b" matches it and is refused only by this test.
    return pattern.match(name).hasMatch() && !name.contains(QLatin1String(".."));
}

QByteArray URLSessionResumeData::encode() const {
    QJsonObject object;
    object.insert(QStringLiteral("version"), Version);
    object.insert(QStringLiteral("file"), file);
    object.insert(QStringLiteral("url"),
                  url.adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded));
    // JSON numbers are doubles. decode() accepts offsets up to 9.0e15, which is below 2^53, where
    // every integer is still exact.
    object.insert(QStringLiteral("offset"), double(offset));
    if (!entityTag.isEmpty()) object.insert(QStringLiteral("etag"), entityTag);
    if (!lastModified.isEmpty()) object.insert(QStringLiteral("lastModified"), lastModified);
    QJsonArray fields;
    // Each header becomes a two-element array, so field order and duplicate names survive the
    // round trip.
    for (const auto& [name, value] : headers) fields.append(QJsonArray{name, value});
    object.insert(QStringLiteral("headers"), fields);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<URLSessionResumeData> URLSessionResumeData::decode(const QByteArray& bytes) {
    // The size test comes before parsing, so input over MaximumSize is never parsed.
    if (bytes.size() > MaximumSize) return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue version = object.value(QStringLiteral("version"));
    if (!version.isDouble() || version.toDouble() != Version) return std::nullopt;
    URLSessionResumeData data;
    const QJsonValue file = object.value(QStringLiteral("file"));
    if (!file.isString() || !isPlainBaseName(file.toString())) return std::nullopt;
    data.file = file.toString();
    const QJsonValue url = object.value(QStringLiteral("url"));
    if (!url.isString()) return std::nullopt;
    // A fragment is never part of a request; kept, a "#" inside it would not read back alike.
    data.url = QUrl(url.toString(), QUrl::StrictMode).adjusted(QUrl::RemoveFragment);
    if (!data.url.isValid() || data.url.host().isEmpty() ||
        !URLConnection::isLoadableScheme(data.url))
        return std::nullopt;
    const QJsonValue offset = object.value(QStringLiteral("offset"));
    // With the default of -1, a value that is not a number fails the < 0 test. The cast round trip
    // rejects fractions: 12.5 becomes 12, which differs from 12.5.
    const double offsetValue = offset.toDouble(-1);
    if (!offset.isDouble() || offsetValue < 0 || offsetValue > 9.0e15 ||
        offsetValue != double(qint64(offsetValue)))
        return std::nullopt;
    data.offset = qint64(offsetValue);
    for (const auto& [key, target] :
         {std::pair{QStringLiteral("etag"), &data.entityTag},
          std::pair{QStringLiteral("lastModified"), &data.lastModified}}) {
        const QJsonValue value = object.value(key);
        // A missing etag or lastModified leaves the field empty. One that is present but not a
        // string refuses the whole data.
        if (value.isUndefined()) continue;
        if (!value.isString()) return std::nullopt;
        *target = value.toString();
    }
    const QJsonValue fields = object.value(QStringLiteral("headers"));
    if (!fields.isUndefined()) {
        if (!fields.isArray()) return std::nullopt;
        for (const QJsonValue& pair : fields.toArray()) {
            // Calling toArray() on a non-array yields an empty array, which the size test below
            // also refuses.
            const QJsonArray field = pair.toArray();
            if (!pair.isArray() || field.size() != 2 || !field[0].isString() ||
                !field[1].isString())
                return std::nullopt;
            data.headers.append({field[0].toString(), field[1].toString()});
        }
    }
    return data;
}
