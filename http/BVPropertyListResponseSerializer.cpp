#include "http/BVPropertyListResponseSerializer.h"

#include <QDateTime>
#include <QTimeZone>

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

namespace {

using PlistPtr = std::unique_ptr<void, decltype(&plist_free)>;

constexpr qint64 kPlistEpochOffset = 978307200;  // 2001-01-01T00:00:00Z in Unix seconds
constexpr int kMaximumDepth = 512;

Error readError(const QString& reason) {
    return Error(QStringLiteral("NSCocoaErrorDomain"), 3840,
                 {{Error::LocalizedDescriptionKey,
                   QStringLiteral("The data couldn't be read because it isn't in the correct "
                                  "format.")},
                  {QStringLiteral("NSDebugDescription"), reason}});
}

QString takeString(char* text) {
    const QString value = text ? QString::fromUtf8(text) : QString();
    std::free(text);
    return value;
}

// plist node -> QVariant; false when the tree is deeper than allowed or holds a node that
// has no value.
bool toVariant(plist_t node, int depth, QVariant* out) {
    if (!node || depth > kMaximumDepth) return false;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            *out = QVariant(value != 0);
            return true;
        }
        case PLIST_UINT: {
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            // libplist keeps signed integers as their 64-bit pattern.
            *out = QVariant(static_cast<qlonglong>(value));
            return true;
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            *out = QVariant(value);
            return true;
        }
        case PLIST_STRING: {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            *out = QVariant(takeString(text));
            return true;
        }
        case PLIST_KEY: {
            char* text = nullptr;
            plist_get_key_val(node, &text);
            *out = QVariant(takeString(text));
            return true;
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            if (length > static_cast<uint64_t>(std::numeric_limits<qsizetype>::max())) {
                std::free(bytes);
                return false;
            }
            *out = QVariant(bytes ? QByteArray(bytes, static_cast<qsizetype>(length))
                                  : QByteArray(""));
            std::free(bytes);
            return true;
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            const qint64 ms = (static_cast<qint64>(sec) + kPlistEpochOffset) * 1000 + usec / 1000;
            *out = QVariant(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()));
            return true;
        }
        case PLIST_UID: {
            uint64_t value = 0;
            plist_get_uid_val(node, &value);
            *out = QVariant(static_cast<qulonglong>(value));
            return true;
        }
        case PLIST_ARRAY: {
            QVariantList list;
            const uint32_t size = plist_array_get_size(node);
            for (uint32_t i = 0; i < size; ++i) {
                QVariant element;
                if (!toVariant(plist_array_get_item(node, i), depth + 1, &element)) return false;
                list.append(element);
            }
            *out = list;
            return true;
        }
        case PLIST_DICT: {
            QVariantMap map;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            if (!iter) return false;
            bool ok = true;
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iter, &key, &value);
                if (!value) {
                    std::free(key);
                    break;
                }
                const QString name = takeString(key);
                QVariant element;
                if (!toVariant(value, depth + 1, &element)) {
                    ok = false;
                    break;
                }
                map.insert(name, element);
            }
            std::free(iter);
            if (!ok) return false;
            *out = map;
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

BVPropertyListResponseSerializer::BVPropertyListResponseSerializer() {
    setAcceptableContentTypes(QSet<QString>{QStringLiteral("application/x-plist")});
}

std::shared_ptr<BVPropertyListResponseSerializer> BVPropertyListResponseSerializer::serializer() {
    return serializerWithFormat(100, 0);
}

std::shared_ptr<BVPropertyListResponseSerializer>
BVPropertyListResponseSerializer::serializerWithFormat(unsigned format, unsigned readOptions) {
    auto serializer = std::make_shared<BVPropertyListResponseSerializer>();
    serializer->setFormat(format);
    serializer->setReadOptions(readOptions);
    return serializer;
}

QVariant BVPropertyListResponseSerializer::propertyListWithData(const QByteArray& data,
                                                                std::optional<Error>* error) {
    const auto fail = [&](const QString& reason) {
        if (error) *error = readError(reason);
        return QVariant();
    };
    if (data.size() > std::numeric_limits<int32_t>::max())
        return fail(QStringLiteral("Property list too large"));
    plist_t root = nullptr;
    plist_from_memory(data.constData(), static_cast<uint32_t>(data.size()), &root);
    PlistPtr holder(root, plist_free);
    if (!root) return fail(QStringLiteral("The data is no XML or binary property list"));
    QVariant object;
    if (!toVariant(root, 0, &object))
        return fail(
            QStringLiteral("The property list is nested too deeply or holds an "
                           "unreadable value"));
    return object;
}

QVariant BVPropertyListResponseSerializer::responseObjectForResponse(
    const std::optional<HTTPURLResponse>& response, const QByteArray& data,
    std::optional<Error>* error) const {
    if (failsValidationGate(response, data, error)) return {};
    if (data.isEmpty()) return {};
    std::optional<Error> readerError;
    QVariant object = propertyListWithData(data, &readerError);
    if (error) *error = BVErrorChainingUnderlying(readerError, *error);
    return object;
}

std::shared_ptr<BVHTTPResponseSerializer> BVPropertyListResponseSerializer::copy() const {
    return std::shared_ptr<BVPropertyListResponseSerializer>(
        new BVPropertyListResponseSerializer(*this));
}

QString BVPropertyListResponseSerializer::className() const {
    return QStringLiteral("BVPropertyListResponseSerializer");
}

void BVPropertyListResponseSerializer::encodeWithCoder(QVariantMap& coder) const {
    BVHTTPResponseSerializer::encodeWithCoder(coder);
    coder.insert(QStringLiteral("format"), qulonglong(format_));
    coder.insert(QStringLiteral("readOptions"), qulonglong(readOptions_));
}

void BVPropertyListResponseSerializer::decodeWithCoder(const QVariantMap& coder) {
    BVHTTPResponseSerializer::decodeWithCoder(coder);
    if (const auto format = archivedUnsigned(coder, QStringLiteral("format")))
        format_ = static_cast<unsigned>(*format);
    if (const auto options = archivedUnsigned(coder, QStringLiteral("readOptions")))
        readOptions_ = static_cast<unsigned>(*options);
}
