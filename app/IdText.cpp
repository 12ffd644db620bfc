/*
 * Turns a JSON id value into text, and checks text for the characters a log line escapes.
 */
#include "app/IdText.h"

#include "platform/LogCategories.h"

#include <cmath>

QString IdText::of(const QVariant& id) {
    switch (id.typeId()) {
        case QMetaType::QString:
            return id.toString();
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            // All four integer types print through toLongLong.
            return QString::number(id.toLongLong());
        case QMetaType::Double: {
            const double value = id.toDouble();
            // A whole double under 9.0e15 prints without a fraction, e.g. 42.0 gives "42". The
            // bound stays below 2^53, where every whole double is exact; 1.5, NaN or infinity give
            // empty.
            if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15)
                return QString::number(static_cast<qint64>(value));
            return {};
        }
        default:
            return {};
    }
}

bool IdText::holdsControlOrFormatCharacters(const QString& text) {
    // The characters a log line escapes are those that hide or move the text around them.
    return LogCategories::holdsEscapedCharacters(text);
}
