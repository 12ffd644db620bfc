/*
 * Flattens nested parameter values into field/value pairs and percent-escapes them for a query
 * string. BVQueryPairsFromKeyedValue recurses through maps, lists and string sets, building
 * bracketed field names, and turns each other value into one BVQueryStringPair.
 * URLEncodedStringValueWithEncoding then renders a pair as "field=value": it describes the value
 * with BVQueryDescription and escapes both sides in the named text encoding. A failure to encode
 * in that encoding gives nullopt.
 */
#include "http/BVQueryStringPair.h"

#include "http/BVSerializationSupport.h"
#include "platform/TextEncoding.h"

#include <QByteArray>
#include <QLocale>
#include <QSet>
#include <QStringList>
#include <QVariantHash>
#include <QVariantMap>

#include <algorithm>

namespace {

// Both an invalid QVariant and a std::nullptr_t value count as null.
bool isNull(const QVariant& value) {
    return !value.isValid() || value.metaType() == QMetaType::fromType<std::nullptr_t>();
}

bool isMap(const QVariant& value) {
    const int id = value.metaType().id();
    return id == QMetaType::QVariantMap || id == QMetaType::QVariantHash;
}

bool isList(const QVariant& value) {
    const int id = value.metaType().id();
    return id == QMetaType::QVariantList || id == QMetaType::QStringList;
}

bool isSet(const QVariant& value) {
    return value.metaType() == QMetaType::fromType<QSet<QString>>();
}

// Encodes the text in the named encoding, then writes each byte outside the unreserved set as %XX
// with uppercase hex, e.g. "a b" gives "a%20b". In keys, '[' and ']' stay as they are, so nested
// field names keep their brackets.
std::optional<QString> escape(const QString& text, const QString& ianaName, bool key) {
    const auto bytes = TextEncoding::encode(text, ianaName);
    if (!bytes) return std::nullopt;
    static const char hex[] = "0123456789ABCDEF";
    QString escaped;
    escaped.reserve(bytes->size() * 3);
    for (const char c : *bytes) {
        const auto byte = static_cast<uchar>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' ||
                                byte == '.' || byte == '~' || (key && (byte == '[' || byte == ']'));
        if (unreserved) {
            escaped.append(QLatin1Char(static_cast<char>(byte)));
        } else {
            escaped.append(QLatin1Char('%'));
            escaped.append(QLatin1Char(hex[byte >> 4]));
            escaped.append(QLatin1Char(hex[byte & 0xf]));
        }
    }
    return escaped;
}

QString numberText(double value) {
    // Shortest round-trip form, so 0.1 gives "0.1" and 3.0 gives "3".
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

}  // namespace

BVQueryStringPair::BVQueryStringPair(std::optional<QString> field, QVariant value)
    : field_(std::move(field)), value_(std::move(value)) {}

std::optional<QString> BVQueryStringPair::URLEncodedStringValueWithEncoding(
    const QString& ianaName) const {
    if (!field_) {
        // With no field, a null value gives an empty string; any other value gives its escaped
        // description alone.
        if (isNull(value_)) return QString();
        return BVEscapeQueryValue(BVQueryDescription(value_), ianaName);
    }
    const auto key = BVEscapeQueryKey(*field_, ianaName);
    if (!key) return std::nullopt;
    // A null value gives only the key, with no '='.
    if (isNull(value_)) return key;
    const auto value = BVEscapeQueryValue(BVQueryDescription(value_), ianaName);
    if (!value) return std::nullopt;
    return *key + QLatin1Char('=') + *value;
}

QList<BVQueryStringPair> BVQueryPairsFromParameters(const QVariant& parameters) {
    return BVQueryPairsFromKeyedValue(std::nullopt, parameters);
}

QList<BVQueryStringPair> BVQueryPairsFromKeyedValue(const std::optional<QString>& key,
                                                    const QVariant& value) {
    QList<BVQueryStringPair> pairs;
    if (isMap(value)) {
        const QVariantMap map = BVDictionaryFromVariant(value);
        // QVariantMap keeps its keys in QString order, which is plain UTF-16 unit order.
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            // Nested map keys are bracketed, e.g. "a" holding {"b": 1} gives field "a[b]".
            const QString nested = key ? QStringLiteral("%1[%2]").arg(*key, it.key()) : it.key();
            pairs.append(BVQueryPairsFromKeyedValue(nested, it.value()));
        }
    } else if (isList(value)) {
        const QVariantList list = value.toList();
        // List elements share the field "key[]", e.g. ids = [1, 2] gives ids[]=1 and ids[]=2.
        // Elements of a top-level list keep no field.
        const std::optional<QString> nested =
            key ? std::optional<QString>(*key + QStringLiteral("[]")) : std::nullopt;
        for (const QVariant& element : list)
            pairs.append(BVQueryPairsFromKeyedValue(nested, element));
    } else if (isSet(value)) {
        QStringList members = value.value<QSet<QString>>().values();
        // Set members are sorted so the output order is stable. They keep the set's own key,
        // without brackets.
        std::sort(members.begin(), members.end());
        for (const QString& member : members)
            pairs.append(BVQueryPairsFromKeyedValue(key, QVariant(member)));
    } else {
        // Every other value becomes one pair.
        pairs.append(BVQueryStringPair(key, value));
    }
    return pairs;
}

std::optional<QString> BVEscapeQueryKey(const QString& text, const QString& ianaName) {
    return escape(text, ianaName, true);
}

std::optional<QString> BVEscapeQueryValue(const QString& text, const QString& ianaName) {
    return escape(text, ianaName, false);
}

QString BVQueryDescription(const QVariant& value) {
    // An invalid value reads "(null)"; a nullptr value reads "<null>" further down.
    if (!value.isValid()) return QStringLiteral("(null)");
    switch (value.metaType().id()) {
        case QMetaType::QString:
            return value.toString();
        case QMetaType::Bool:
            return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
        case QMetaType::Int:
        case QMetaType::Short:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Char:
        case QMetaType::SChar:
            return QString::number(value.toLongLong());
        case QMetaType::UInt:
        case QMetaType::UShort:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
        case QMetaType::UChar:
            return QString::number(value.toULongLong());
        case QMetaType::Double:
        case QMetaType::Float:
            return numberText(value.toDouble());
        case QMetaType::QByteArray: {
            // Bytes are shown as hex in groups of 8 digits (4 bytes) inside angle brackets, e.g.
            // bytes 01 02 03 04 05 give "<01020304 05>".
            const QByteArray hex = value.toByteArray().toHex();
            QString text = QStringLiteral("<");
            for (qsizetype i = 0; i < hex.size(); i += 8) {
                if (i > 0) text.append(QLatin1Char(' '));
                text.append(QString::fromLatin1(hex.mid(i, 8)));
            }
            return text + QLatin1Char('>');
        }
        case QMetaType::QStringList:
        case QMetaType::QVariantList: {
            QStringList parts;
            for (const QVariant& element : value.toList())
                parts.append(BVQueryDescription(element));
            return QStringLiteral("(") + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
        }
        case QMetaType::QVariantMap: {
            QStringList parts;
            const QVariantMap map = value.toMap();
            for (auto it = map.cbegin(); it != map.cend(); ++it)
                parts.append(it.key() + QStringLiteral(" = ") + BVQueryDescription(it.value()));
            return QStringLiteral("{") + parts.join(QStringLiteral("; ")) + QLatin1Char('}');
        }
        default:
            break;
    }
    if (value.metaType() == QMetaType::fromType<std::nullptr_t>()) return QStringLiteral("<null>");
    // Other types use QVariant::toString, which gives an empty string for types it cannot convert.
    return value.toString();
}
