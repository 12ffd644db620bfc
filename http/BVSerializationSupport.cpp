/*
 * Helpers the serializers share for reading archived settings back and for building body-format
 * errors. The three archived readers look a key up in a coder map and return a value only when its
 * stored type matches; the numeric ones decide that with BVIsArchivedNumber().
 * BVDictionaryFromVariant() gives both dictionary kinds one ordered form, and the two error
 * builders fill fixed domains and codes around a caller's reason.
 */
#include "http/BVSerializationSupport.h"

#include <QVariantHash>

bool BVIsArchivedNumber(const QVariant& value) {
    // Only the listed numeric types count; Bool, Char and text are rejected even where QVariant
    // could convert them.
    switch (value.metaType().id()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Double:
        case QMetaType::Float:
            return true;
        default:
            return false;
    }
}

std::optional<qulonglong> BVArchivedUnsigned(const QVariantMap& coder, const QString& key) {
    const QVariant value = coder.value(key);
    // A double is accepted here and converted by QVariant, so a floating archived value still
    // yields an unsigned.
    if (!BVIsArchivedNumber(value)) return std::nullopt;
    return value.toULongLong();
}

std::optional<double> BVArchivedDouble(const QVariantMap& coder, const QString& key) {
    const QVariant value = coder.value(key);
    // Integer types are accepted too and widened to double.
    if (!BVIsArchivedNumber(value)) return std::nullopt;
    return value.toDouble();
}

std::optional<bool> BVArchivedBool(const QVariantMap& coder, const QString& key) {
    const QVariant value = coder.value(key);
    if (value.metaType().id() != QMetaType::Bool) return std::nullopt;
    return value.toBool();
}

QVariantMap BVDictionaryFromVariant(const QVariant& value) {
    // For anything that is not already a map, such as a list or a string, toMap() yields an empty
    // map.
    if (value.metaType().id() != QMetaType::QVariantHash) return value.toMap();
    QVariantMap map;
    const QVariantHash hash = value.toHash();
    // Inserting into a QVariantMap orders the keys: the hash {"b":1, "a":2} becomes a map with a
    // before b.
    for (auto it = hash.cbegin(); it != hash.cend(); ++it) map.insert(it.key(), it.value());
    return map;
}

Error BVFormatWriteError(const QString& reason) {
    // 3851 puts the reason under the failure-reason key; the read error below puts it under
    // NSDebugDescription instead.
    return Error(QStringLiteral("NSCocoaErrorDomain"), 3851,
                 {{Error::LocalizedDescriptionKey,
                   QStringLiteral("The data couldn't be written because it isn't in the "
                                  "correct format.")},
                  {Error::LocalizedFailureReasonKey, reason}});
}

Error BVFormatReadError(const QString& reason) {
    return Error(QStringLiteral("NSCocoaErrorDomain"), 3840,
                 {{Error::LocalizedDescriptionKey,
                   QStringLiteral("The data couldn't be read because it isn't in the correct "
                                  "format.")},
                  {QStringLiteral("NSDebugDescription"), reason}});
}
