/*
 * Encodes request parameters as a JSON body. toJson converts a QVariant tree into a QJsonValue,
 * recursing through lists and maps and reporting the reason for the first value it cannot hold.
 * dataWithJSONObject turns that value into bytes, compact or indented per the writing options, and
 * requestBySerializingRequest hands this encoder and the application/json type to the base class
 * helper. The writing options are archived and restored next to the base class fields.
 */
#include "http/BVJSONRequestSerializer.h"

#include "http/BVSerializationSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>

namespace {

// QVariant -> JSON value; nullopt with the reason for anything JSON cannot hold.
std::optional<QJsonValue> toJson(const QVariant& value, QString* reason, int depth = 0) {
    // Each list or map level adds one to depth, so a value nested more than 512 levels deep fails
    // instead of recursing further.
    if (depth > 512) {
        *reason = QStringLiteral("Nesting too deep for JSON write");
        return std::nullopt;
    }
    // A QVariant holding nullptr becomes JSON null; an invalid QVariant is not null and falls to
    // the default case, reported as "nil".
    if (value.metaType() == QMetaType::fromType<std::nullptr_t>())
        return QJsonValue(QJsonValue::Null);
    switch (value.metaType().id()) {
        case QMetaType::Bool:
            return QJsonValue(value.toBool());
        // These types are all read through toLongLong and written as a 64-bit integer.
        case QMetaType::Int:
        case QMetaType::Short:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::UShort:
        case QMetaType::ULong:
            return QJsonValue(value.toLongLong());
        case QMetaType::ULongLong: {
            const qulonglong number = value.toULongLong();
            // Values above the qint64 maximum can only be written as a double, so 2^63 becomes
            // 9.223372036854776e18; smaller ones stay exact integers.
            if (number > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
                return QJsonValue(static_cast<double>(number));
            return QJsonValue(static_cast<qint64>(number));
        }
        case QMetaType::Double:
        case QMetaType::Float: {
            const double number = value.toDouble();
            // NaN and infinities have no JSON form, so they end the whole conversion.
            if (!std::isfinite(number)) {
                *reason = QStringLiteral("Invalid number value (non-finite) in JSON write");
                return std::nullopt;
            }
            return QJsonValue(number);
        }
        case QMetaType::QString:
            return QJsonValue(value.toString());
        case QMetaType::QStringList:
        case QMetaType::QVariantList: {
            QJsonArray array;
            // A QStringList reaches here too, since toList gives its strings as QVariants; the
            // first element that fails aborts the array with its reason already set.
            for (const QVariant& element : value.toList()) {
                auto json = toJson(element, reason, depth + 1);
                if (!json) return std::nullopt;
                array.append(*json);
            }
            return QJsonValue(array);
        }
        case QMetaType::QVariantMap:
        case QMetaType::QVariantHash: {
            QJsonObject object;
            // A hash is first turned into a map through BVDictionaryFromVariant; QJsonObject keeps
            // its keys sorted either way.
            const QVariantMap map = BVDictionaryFromVariant(value);
            for (auto it = map.cbegin(); it != map.cend(); ++it) {
                auto json = toJson(it.value(), reason, depth + 1);
                if (!json) return std::nullopt;
                object.insert(it.key(), *json);
            }
            return QJsonValue(object);
        }
        default:
            *reason = QStringLiteral("Invalid type in JSON write (%1)")
                          .arg(QString::fromLatin1(value.isValid() ? value.typeName() : "nil"));
            return std::nullopt;
    }
}

}  // namespace

std::shared_ptr<BVJSONRequestSerializer> BVJSONRequestSerializer::serializer() {
    return serializerWithWritingOptions(0);
}

std::shared_ptr<BVJSONRequestSerializer> BVJSONRequestSerializer::serializerWithWritingOptions(
    unsigned options) {
    auto serializer = std::make_shared<BVJSONRequestSerializer>();
    serializer->setWritingOptions(options);
    return serializer;
}

std::optional<QByteArray> BVJSONRequestSerializer::dataWithJSONObject(const QVariant& object,
                                                                      unsigned options,
                                                                      std::optional<Error>* error) {
    QString reason;
    const auto json = toJson(object, &reason);
    if (!json) {
        if (error) *error = BVFormatWriteError(reason);
        return std::nullopt;
    }
    // Bits other than PrettyPrinted and FragmentsAllowed play no part here.
    const auto format =
        (options & PrettyPrinted) ? QJsonDocument::Indented : QJsonDocument::Compact;
    if (json->isObject()) return QJsonDocument(json->toObject()).toJson(format);
    if (json->isArray()) return QJsonDocument(json->toArray()).toJson(format);
    // Without FragmentsAllowed a top-level string, number, bool or null is refused.
    if (!(options & FragmentsAllowed)) {
        if (error)
            *error = BVFormatWriteError(QStringLiteral("Invalid top-level type in JSON write"));
        return std::nullopt;
    }
    // A fragment is written as the only element of an array, then unwrapped.
    QByteArray wrapped = QJsonDocument(QJsonArray{*json}).toJson(QJsonDocument::Compact);
    // Dropping the first and last byte removes the brackets: 5 is written as "[5]" and returned as
    // "5".
    return wrapped.mid(1, wrapped.size() - 2);
}

std::optional<URLRequest> BVJSONRequestSerializer::requestBySerializingRequest(
    const URLRequest& request, const QVariant& parameters, std::optional<Error>* error) const {
    return requestWithEncodedBody(
        request, parameters, QStringLiteral("application/json"),
        [this](const QVariant& value, std::optional<Error>* bodyError) {
            return dataWithJSONObject(value, writingOptions_, bodyError);
        },
        error);
}

std::shared_ptr<BVHTTPRequestSerializer> BVJSONRequestSerializer::copy() const {
    // The copy constructor is protected, so make_shared cannot reach it.
    return std::shared_ptr<BVJSONRequestSerializer>(new BVJSONRequestSerializer(*this));
}

QString BVJSONRequestSerializer::className() const {
    return QStringLiteral("BVJSONRequestSerializer");
}

void BVJSONRequestSerializer::encodeWithCoder(QVariantMap& coder) const {
    BVHTTPRequestSerializer::encodeWithCoder(coder);
    // Stored as qulonglong; decodeWithCoder reads it back with BVArchivedUnsigned.
    coder.insert(QStringLiteral("writingOptions"), qulonglong(writingOptions_));
}

void BVJSONRequestSerializer::decodeWithCoder(const QVariantMap& coder) {
    BVHTTPRequestSerializer::decodeWithCoder(coder);
    // A missing key leaves the current options in place.
    if (const auto options = BVArchivedUnsigned(coder, QStringLiteral("writingOptions")))
        writingOptions_ = static_cast<unsigned>(*options);
}
