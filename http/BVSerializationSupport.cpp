#include "http/BVSerializationSupport.h"

bool BVIsArchivedNumber(const QVariant& value) {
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
    if (!BVIsArchivedNumber(value)) return std::nullopt;
    return value.toULongLong();
}

std::optional<double> BVArchivedDouble(const QVariantMap& coder, const QString& key) {
    const QVariant value = coder.value(key);
    if (!BVIsArchivedNumber(value)) return std::nullopt;
    return value.toDouble();
}

std::optional<bool> BVArchivedBool(const QVariantMap& coder, const QString& key) {
    const QVariant value = coder.value(key);
    if (value.metaType().id() != QMetaType::Bool) return std::nullopt;
    return value.toBool();
}
