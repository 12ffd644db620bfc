#include "app/IdText.h"

#include <cmath>

QString IdText::of(const QVariant& id) {
    switch (id.typeId()) {
        case QMetaType::QString:
            return id.toString();
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            return QString::number(id.toLongLong());
        case QMetaType::Double: {
            const double value = id.toDouble();
            if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15)
                return QString::number(static_cast<qint64>(value));
            return {};
        }
        default:
            return {};
    }
}

bool IdText::holdsControlOrFormatCharacters(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t point = text.at(i).unicode();
        if (QChar::isHighSurrogate(point) && i + 1 < text.size() &&
            text.at(i + 1).isLowSurrogate()) {
            point = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        }
        switch (QChar::category(point)) {
            case QChar::Other_Control:
            case QChar::Other_Format:
            case QChar::Separator_Line:
            case QChar::Separator_Paragraph:
                return true;
            default:
                break;
        }
    }
    return false;
}
