/*
 * Writes a QVariant tree as an XML or binary property list through libplist and plugs that writer
 * into the request serializer's body encoding under the application/x-plist content type.
 * toPlist() converts recursively into libplist nodes held by PlistPtr until they are complete, so
 * a failure at any depth frees the partial tree. dataWithPropertyList() checks the format,
 * converts, serializes and copies the bytes into a QByteArray before freeing libplist's buffer.
 * The format and write options are archived and restored through the coder along with the base
 * serializer's state.
 */
#include "http/BVPropertyListRequestSerializer.h"

#include "http/BVSerializationSupport.h"

#include <plist/plist.h>

#include <memory>

namespace {

using PlistPtr = std::unique_ptr<void, decltype(&plist_free)>;

// Seconds between the Unix epoch and the property-list epoch (2001-01-01T00:00:00Z).
constexpr qint64 kPlistEpochOffset = 978307200;

// QVariant -> new plist node; nullptr with the reason for anything a plist cannot hold.
plist_t toPlist(const QVariant& value, QString* reason, int depth = 0) {
    // The depth cap stops recursion on very deep trees: the root is depth 0, so a value nested 513
    // levels below it fails.
    if (depth > 512) {
        *reason = QStringLiteral("Nesting too deep for a property list");
        return nullptr;
    }
    // Dispatches on the exact stored type without conversion, so any type not listed, such as a
    // QUrl, reaches the failure text below.
    switch (value.metaType().id()) {
        case QMetaType::Bool:
            return plist_new_bool(value.toBool() ? 1 : 0);
        case QMetaType::Int:
        case QMetaType::Short:
        case QMetaType::Long:
        case QMetaType::LongLong:
            // libplist keeps integers as 64-bit patterns; negative ones round-trip as such.
            return plist_new_uint(static_cast<uint64_t>(value.toLongLong()));
        case QMetaType::UInt:
        case QMetaType::UShort:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
            return plist_new_uint(value.toULongLong());
        case QMetaType::Double:
        case QMetaType::Float:
            return plist_new_real(value.toDouble());
        case QMetaType::QString:
            // Strings are written as UTF-8.
            return plist_new_string(value.toString().toUtf8().constData());
        case QMetaType::QByteArray: {
            const QByteArray data = value.toByteArray();
            return plist_new_data(data.constData(), static_cast<uint64_t>(data.size()));
        }
        case QMetaType::QDateTime: {
            const QDateTime time = value.toDateTime();
            // An invalid date-time falls through to the failure text.
            if (!time.isValid()) break;
            // Milliseconds since the property-list epoch rather than the Unix epoch.
            const qint64 ms = time.toMSecsSinceEpoch() - kPlistEpochOffset * 1000;
            // Seconds are rounded toward negative infinity so the fraction stays non-negative:
            // -1500 ms gives -2 s plus 500000 µs, 1500 ms gives 1 s plus 500000 µs, and -2000 ms
            // gives -2 s plus 0.
            const qint64 sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
            return plist_new_date(static_cast<int32_t>(sec),
                                  static_cast<int32_t>((ms - sec * 1000) * 1000));
        }
        case QMetaType::QStringList:
        case QMetaType::QVariantList: {
            // If an element fails, PlistPtr frees the array and every item already appended to it.
            PlistPtr array(plist_new_array(), plist_free);
            for (const QVariant& element : value.toList()) {
                plist_t item = toPlist(element, reason, depth + 1);
                if (!item) return nullptr;
                plist_array_append_item(array.get(), item);
            }
            return array.release();
        }
        case QMetaType::QVariantMap:
        case QMetaType::QVariantHash: {
            PlistPtr dict(plist_new_dict(), plist_free);
            // Both map kinds are read as a QVariantMap, so keys are written in its sorted order.
            const QVariantMap map = BVDictionaryFromVariant(value);
            for (auto it = map.cbegin(); it != map.cend(); ++it) {
                plist_t item = toPlist(it.value(), reason, depth + 1);
                if (!item) return nullptr;
                // The dictionary takes the item over; keys are written as UTF-8.
                plist_dict_set_item(dict.get(), it.key().toUtf8().constData(), item);
            }
            return dict.release();
        }
        // Any other type, and an invalid QVariant, gets a reason naming the type, or "nil" when
        // there is none.
        default:
            break;
    }
    *reason = QStringLiteral("Property list invalid for format (%1)")
                  .arg(QString::fromLatin1(value.isValid() ? value.typeName() : "nil"));
    return nullptr;
}

}  // namespace

std::shared_ptr<BVPropertyListRequestSerializer> BVPropertyListRequestSerializer::serializer() {
    // The default is the XML format with no write options.
    return serializerWithFormat(XMLFormat_v1_0, 0);
}

std::shared_ptr<BVPropertyListRequestSerializer>
BVPropertyListRequestSerializer::serializerWithFormat(unsigned format, unsigned writeOptions) {
    auto serializer = std::make_shared<BVPropertyListRequestSerializer>();
    serializer->setFormat(format);
    serializer->setWriteOptions(writeOptions);
    return serializer;
}

std::optional<QByteArray> BVPropertyListRequestSerializer::dataWithPropertyList(
    const QVariant& plist, unsigned format, std::optional<Error>* error) {
    // Only the XML and binary v1.0 formats can be written; any other value fails before
    // converting.
    if (format != XMLFormat_v1_0 && format != BinaryFormat_v1_0) {
        if (error)
            *error = BVFormatWriteError(
                QStringLiteral("Property list format %1 cannot be written").arg(format));
        return std::nullopt;
    }
    QString reason;
    // root frees the whole tree on every return path.
    PlistPtr root(toPlist(plist, &reason), plist_free);
    if (!root) {
        if (error) *error = BVFormatWriteError(reason);
        return std::nullopt;
    }
    char* bytes = nullptr;
    uint32_t length = 0;
    if (format == XMLFormat_v1_0)
        plist_to_xml(root.get(), &bytes, &length);
    else
        plist_to_bin(root.get(), &bytes, &length);
    // A null buffer means the chosen writer produced nothing.
    if (!bytes) {
        if (error) *error = BVFormatWriteError(QStringLiteral("The property list writer failed"));
        return std::nullopt;
    }
    // The bytes are copied before libplist's buffer is freed with the free function that matches
    // its writer.
    QByteArray data(bytes, static_cast<qsizetype>(length));
    if (format == XMLFormat_v1_0)
        plist_to_xml_free(bytes);
    else
        plist_to_bin_free(bytes);
    return data;
}

std::optional<URLRequest> BVPropertyListRequestSerializer::requestBySerializingRequest(
    const URLRequest& request, const QVariant& parameters, std::optional<Error>* error) const {
    // The lambda captures this, so format_ is read when the body is encoded, not when the request
    // is set up.
    return requestWithEncodedBody(
        request, parameters, QStringLiteral("application/x-plist"),
        [this](const QVariant& value, std::optional<Error>* bodyError) {
            return dataWithPropertyList(value, format_, bodyError);
        },
        error);
}

std::shared_ptr<BVHTTPRequestSerializer> BVPropertyListRequestSerializer::copy() const {
    // Built with new because the copy constructor is not public; the copy carries the format and
    // write options.
    return std::shared_ptr<BVPropertyListRequestSerializer>(
        new BVPropertyListRequestSerializer(*this));
}

QString BVPropertyListRequestSerializer::className() const {
    return QStringLiteral("BVPropertyListRequestSerializer");
}

void BVPropertyListRequestSerializer::encodeWithCoder(QVariantMap& coder) const {
    BVHTTPRequestSerializer::encodeWithCoder(coder);
    // Both values are archived as qulonglong.
    coder.insert(QStringLiteral("format"), qulonglong(format_));
    coder.insert(QStringLiteral("writeOptions"), qulonglong(writeOptions_));
}

void BVPropertyListRequestSerializer::decodeWithCoder(const QVariantMap& coder) {
    BVHTTPRequestSerializer::decodeWithCoder(coder);
    // A missing or unreadable key leaves the current value as it is.
    if (const auto format = BVArchivedUnsigned(coder, QStringLiteral("format")))
        format_ = static_cast<unsigned>(*format);
    if (const auto options = BVArchivedUnsigned(coder, QStringLiteral("writeOptions")))
        writeOptions_ = static_cast<unsigned>(*options);
}
