#include "http/BVPropertyListResponseSerializer.h"

#include "http/BVSerializationSupport.h"

#include <QDateTime>
#include <QTimeZone>
#include <QXmlStreamReader>

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

namespace {

using PlistPtr = std::unique_ptr<void, decltype(&plist_free)>;

constexpr int kMaximumDepth = 512;

// Reads an XML property list with QXmlStreamReader. libplist's own tree getters assert on
// strings and keys whose stored length differs from their C length (a NUL inside, some
// UTF-16 text of binary lists), which would abort the process on a hostile body; so the
// tree is never read through them.
class XmlPlistReader {
public:
    explicit XmlPlistReader(const QByteArray& data) : reader_(data) {}

    QVariant read(QString* failure) {
        QVariant result;
        bool seenPlist = false;
        while (!reader_.atEnd()) {
            const auto token = reader_.readNext();
            if (token != QXmlStreamReader::StartElement) continue;
            if (!seenPlist && reader_.name() == QLatin1String("plist")) {
                seenPlist = true;
                continue;
            }
            if (!readValue(0, &result)) break;
            // Whatever follows the one value must be the end of the document.
            while (!reader_.atEnd()) {
                const auto next = reader_.readNext();
                if (next == QXmlStreamReader::StartElement) {
                    fail(QStringLiteral("More than one top-level value"));
                    break;
                }
                if (next == QXmlStreamReader::Characters && !reader_.isWhitespace()) {
                    fail(QStringLiteral("Unexpected text after the value"));
                    break;
                }
            }
            break;
        }
        if (failure_.isEmpty() && reader_.hasError()) failure_ = reader_.errorString();
        if (failure_.isEmpty() && !result.isValid()) failure_ = QStringLiteral("No value");
        if (!failure_.isEmpty()) {
            *failure = failure_;
            return {};
        }
        return result;
    }

private:
    bool fail(const QString& why) {
        if (failure_.isEmpty()) failure_ = why;
        return false;
    }

    // The next token that is neither white space nor a comment (or the last one read when
    // the document ends or fails).
    QXmlStreamReader::TokenType nextSignificant() {
        QXmlStreamReader::TokenType token;
        do {
            token = reader_.readNext();
        } while (!reader_.atEnd() &&
                 ((token == QXmlStreamReader::Characters && reader_.isWhitespace()) ||
                  token == QXmlStreamReader::Comment));
        return token;
    }

    // The text of the current simple element, up to its end tag.
    bool text(QString* out) {
        *out = reader_.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
        return !reader_.hasError() || fail(reader_.errorString());
    }

    // Reads the value whose start tag is current, through its end tag.
    bool readValue(int depth, QVariant* out) {
        if (depth > kMaximumDepth) return fail(QStringLiteral("Nested too deeply"));
        const QString name = reader_.name().toString();
        QString content;
        if (name == QLatin1String("dict")) {
            QVariantMap map;
            while (true) {
                const auto token = nextSignificant();
                if (token == QXmlStreamReader::EndElement) break;
                if (token == QXmlStreamReader::Invalid || reader_.atEnd())
                    return fail(reader_.errorString());
                if (token != QXmlStreamReader::StartElement ||
                    reader_.name() != QLatin1String("key"))
                    return fail(QStringLiteral("Expected a key in a dictionary"));
                QString key;
                if (!text(&key)) return false;
                if (nextSignificant() != QXmlStreamReader::StartElement)
                    return fail(QStringLiteral("A key without a value"));
                QVariant value;
                if (!readValue(depth + 1, &value)) return false;
                map.insert(key, value);
            }
            *out = map;
            return true;
        }
        if (name == QLatin1String("array")) {
            QVariantList list;
            while (true) {
                const auto token = nextSignificant();
                if (token == QXmlStreamReader::EndElement) break;
                if (token == QXmlStreamReader::Invalid || reader_.atEnd())
                    return fail(reader_.errorString());
                if (token != QXmlStreamReader::StartElement)
                    return fail(QStringLiteral("Unexpected content in an array"));
                QVariant value;
                if (!readValue(depth + 1, &value)) return false;
                list.append(value);
            }
            *out = list;
            return true;
        }
        if (name == QLatin1String("true") || name == QLatin1String("false")) {
            if (!text(&content)) return false;
            *out = QVariant(name == QLatin1String("true"));
            return true;
        }
        if (!text(&content)) return false;
        if (name == QLatin1String("string") || name == QLatin1String("key")) {
            *out = content;
            return true;
        }
        if (name == QLatin1String("integer")) {
            const QString number = content.trimmed();
            bool ok = false;
            const qlonglong value = number.toLongLong(&ok, 10);
            if (ok) {
                *out = QVariant(value);
                return true;
            }
            const qulonglong large = number.toULongLong(&ok, 10);
            if (ok) {
                *out = QVariant(large);
                return true;
            }
            return fail(QStringLiteral("Invalid integer"));
        }
        if (name == QLatin1String("real")) {
            bool ok = false;
            const double value = content.trimmed().toDouble(&ok);
            if (!ok) return fail(QStringLiteral("Invalid real"));
            *out = QVariant(value);
            return true;
        }
        if (name == QLatin1String("data")) {
            QByteArray base64 = content.toLatin1();
            base64.replace(' ', "").replace('\n', "").replace('\t', "").replace('\r', "");
            const auto decoded =
                QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded) return fail(QStringLiteral("Invalid data"));
            *out = QVariant(decoded.decoded.isNull() ? QByteArray("") : decoded.decoded);
            return true;
        }
        if (name == QLatin1String("date")) {
            const QDateTime date = QDateTime::fromString(content.trimmed(), Qt::ISODate);
            if (!date.isValid()) return fail(QStringLiteral("Invalid date"));
            *out = QVariant(date.toUTC());
            return true;
        }
        return fail(QStringLiteral("Unknown element <%1>").arg(name));
    }

    QXmlStreamReader reader_;
    QString failure_;
};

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
        if (error) *error = BVFormatReadError(reason);
        return QVariant();
    };
    QByteArray xml = data;
    if (data.startsWith("bplist00")) {
        // Binary lists are read by libplist and handed on in its XML form.
        if (data.size() > std::numeric_limits<int32_t>::max())
            return fail(QStringLiteral("Property list too large"));
        plist_t root = nullptr;
        plist_from_bin(data.constData(), static_cast<uint32_t>(data.size()), &root);
        PlistPtr holder(root, plist_free);
        if (!root) return fail(QStringLiteral("The data is no binary property list"));
        char* text = nullptr;
        uint32_t length = 0;
        plist_to_xml(root, &text, &length);
        if (!text) return fail(QStringLiteral("The binary property list cannot be read"));
        xml = QByteArray(text, static_cast<qsizetype>(length));
        plist_to_xml_free(text);
    }
    QString failure;
    const QVariant object = XmlPlistReader(xml).read(&failure);
    if (!object.isValid()) return fail(failure);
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
    if (const auto format = BVArchivedUnsigned(coder, QStringLiteral("format")))
        format_ = static_cast<unsigned>(*format);
    if (const auto options = BVArchivedUnsigned(coder, QStringLiteral("readOptions")))
        readOptions_ = static_cast<unsigned>(*options);
}
