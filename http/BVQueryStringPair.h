#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include <optional>

// One flattened request parameter: a field (a key of the parameters as it stands, or a
// composed key such as "a[b]" or "a[]") and its leaf value. Plain value; thread: any.
class BVQueryStringPair {
public:
    // field nullopt: a parameter without key (from parameters that are not a dictionary).
    BVQueryStringPair(std::optional<QString> field, QVariant value);
    static BVQueryStringPair initWithField(std::optional<QString> field, QVariant value) {
        return BVQueryStringPair(std::move(field), std::move(value));
    }

    const std::optional<QString>& field() const { return field_; }
    const QVariant& value() const { return value_; }

    // "key=value" with both sides percent-escaped in the given encoding (IANA name), or the
    // key alone when the value is invalid or null. A pair without key gives the escaped value
    // alone. nullopt when a character of either side has no representation in the encoding.
    std::optional<QString> URLEncodedStringValueWithEncoding(const QString& ianaName) const;

private:
    std::optional<QString> field_;
    QVariant value_;
};

// The flattened pairs of a parameters object, in query order: BVQueryPairsFromKeyedValue
// without key.
QList<BVQueryStringPair> BVQueryPairsFromParameters(const QVariant& parameters);

// Flattens (key, value): a dictionary (QVariantMap, QVariantHash) walks its keys in plain
// character order, nesting them as "key[sub]" (the bare sub-key at the top); a list
// (QVariantList, QStringList) repeats "key[]" for each element; a set (QSet<QString>) repeats
// the key itself for each element in character order; anything else is one leaf pair.
// At the top (no key) a list's elements and a set's members stay without key.
QList<BVQueryStringPair> BVQueryPairsFromKeyedValue(const std::optional<QString>& key,
                                                    const QVariant& value);

// Percent-escapes a query key or value: every byte of the text in the given encoding
// becomes "%XX" (upper-case hex) except ASCII letters, digits, "-", "_", ".", "~" and, in
// keys only, "[" and "]". A space is "%20". nullopt when the encoding cannot represent a
// character of the text or is unknown.
std::optional<QString> BVEscapeQueryKey(const QString& text, const QString& ianaName);
std::optional<QString> BVEscapeQueryValue(const QString& text, const QString& ianaName);

// The description text of a parameter value as it appears in a query: a string as it is,
// a number in decimal without the locale ("0.9", true "1", false "0"), data as
// "<hex bytes>", a list or map in a bracketed form; null is "<null>".
QString BVQueryDescription(const QVariant& value);
