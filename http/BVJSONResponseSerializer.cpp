/*
 * Parses HTTP response bodies as JSON after the base class validation. responseObjectForResponse
 * picks the charset (the response's when known, else stringEncoding()), decodes the body to text,
 * re-encodes it as UTF-8 for JSONObjectWithData, and when removesKeysWithNullValues_ is set strips
 * null-valued map entries through JSONObjectStrippingNulls. Decoding failures become -1016 errors
 * chained over what validation left in *error. The reading options and the null-stripping flag are
 * archived next to the base class fields.
 */
#include "http/BVJSONResponseSerializer.h"

#include "http/BVSerializationSupport.h"

#include "platform/TextEncoding.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace {

// A parsed JSON null arrives as a QVariant holding nullptr, which is what this tests for.
bool isNull(const QVariant& value) {
    return value.metaType() == QMetaType::fromType<std::nullptr_t>();
}

}  // namespace

BVJSONResponseSerializer::BVJSONResponseSerializer() {
    setAcceptableContentTypes(QSet<QString>{QStringLiteral("application/json"),
                                            QStringLiteral("text/json"),
                                            QStringLiteral("text/javascript")});
}

std::shared_ptr<BVJSONResponseSerializer> BVJSONResponseSerializer::serializer() {
    return serializerWithReadingOptions(0);
}

std::shared_ptr<BVJSONResponseSerializer> BVJSONResponseSerializer::serializerWithReadingOptions(
    unsigned options) {
    auto serializer = std::make_shared<BVJSONResponseSerializer>();
    serializer->setReadingOptions(options);
    return serializer;
}

QVariant BVJSONResponseSerializer::JSONObjectWithData(const QByteArray& utf8, unsigned options,
                                                      std::optional<Error>* error) {
    QJsonParseError status{};
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &status);
    // A document that parsed cleanly yet is neither object nor array, and any parse error, fall
    // through to the fragment attempt or the error below.
    if (status.error == QJsonParseError::NoError) {
        if (document.isObject()) return document.object().toVariantMap();
        if (document.isArray()) return document.array().toVariantList();
    }
    if (options & FragmentsAllowed) {
        // A top-level scalar is parsed as the only element of an array.
        QJsonParseError wrappedStatus{};
        // For example "42" becomes "[42\n]", an array of one element, and 42 is returned; "1,2"
        // also parses but gives two elements and is refused.
        const QJsonDocument wrapped =
            QJsonDocument::fromJson(QByteArray("[") + utf8 + QByteArray("\n]"), &wrappedStatus);
        if (wrappedStatus.error == QJsonParseError::NoError && wrapped.isArray() &&
            wrapped.array().size() == 1)
            return wrapped.array().first().toVariant();
    }
    // The message describes the first, unwrapped parse, even when the wrapped attempt failed too.
    if (error) {
        *error =
            BVFormatReadError(status.error == QJsonParseError::NoError
                                  ? QStringLiteral("JSON text did not start with array or object "
                                                   "and option to allow fragments not set.")
                                  : QStringLiteral("%1 around character %2.")
                                        .arg(status.errorString())
                                        .arg(status.offset));
    }
    return {};
}

QVariant BVJSONResponseSerializer::JSONObjectStrippingNulls(const QVariant& object,
                                                            unsigned readingOptions) {
    switch (object.metaType().id()) {
        // Lists are rebuilt element by element so maps nested in them are stripped too; a null
        // element of a list itself is kept.
        case QMetaType::QVariantList: {
            QVariantList stripped;
            for (const QVariant& element : object.toList())
                stripped.append(JSONObjectStrippingNulls(element, readingOptions));
            return stripped;
        }
        case QMetaType::QVariantMap: {
            QVariantMap stripped;
            const QVariantMap map = object.toMap();
            for (auto it = map.cbegin(); it != map.cend(); ++it) {
                // Only map entries whose value is null are dropped, so {"a": null, "b": 1} becomes
                // {"b": 1}.
                if (isNull(it.value())) continue;
                stripped.insert(it.key(), JSONObjectStrippingNulls(it.value(), readingOptions));
            }
            return stripped;
        }
        default:
            return object;
    }
}

QVariant BVJSONResponseSerializer::responseObjectForResponse(
    const std::optional<HTTPURLResponse>& response, const QByteArray& data,
    std::optional<Error>* error) const {
    // A body the validation gate rejects yields no object and is never decoded.
    if (failsValidationGate(response, data, error)) return {};

    QString encoding = stringEncoding();
    if (response) {
        const QString charset = response->textEncodingName();
        // A charset the response names is used only if TextEncoding knows it; otherwise the
        // serializer's own stringEncoding() stays.
        if (!charset.isEmpty() && TextEncoding::isKnown(charset)) encoding = charset;
    }

    QVariant object;
    std::optional<Error> decodingError;
    const std::optional<QString> text = TextEncoding::decode(data, encoding);
    if (!text) {
        // A body that is not text in its own charset is undecodable content, not "no answer".
        decodingError = Error(
            BVURLResponseSerializationErrorDomain, -1016,
            {{Error::LocalizedDescriptionKey,
              QCoreApplication::translate("BVNetworking", "Data failed decoding as a string")},
             {Error::LocalizedFailureReasonKey,
              QCoreApplication::translate("BVNetworking", "Could not decode data as %@")
                  .replace(QLatin1String("%@"), encoding)}});
    } else if (*text != QLatin1String(" ")) {
        // A body that decodes to a single space reaches no parser and gives no object and no error
        // of its own; other text is re-encoded because JSONObjectWithData expects UTF-8 bytes.
        const std::optional<QByteArray> utf8 =
            TextEncoding::encode(*text, TextEncoding::utf8Name());
        if (!utf8) {
            decodingError =
                Error(BVURLResponseSerializationErrorDomain, -1016,
                      {{Error::LocalizedDescriptionKey,
                        QCoreApplication::translate("BVNetworking",
                                                    "Data failed decoding as a UTF-8 string")},
                       {Error::LocalizedFailureReasonKey,
                        QCoreApplication::translate("BVNetworking", "Could not decode string: %@")
                            .replace(QLatin1String("%@"), *text)}});
        } else if (utf8->isEmpty()) {
            // Empty UTF-8 returns at once, before chaining, so *error keeps only what validation
            // set.
            return {};
        } else {
            // Parse errors land in decodingError for chaining below.
            object = JSONObjectWithData(*utf8, readingOptions_, &decodingError);
        }
    }

    // Stripping runs only on a parsed value; the invalid QVariant of a failed parse is returned as
    // is.
    if (removesKeysWithNullValues_ && object.isValid())
        object = JSONObjectStrippingNulls(object, readingOptions_);
    // Chains decodingError over the error already in *error, so the validation error stays
    // reachable under it.
    if (error) *error = BVErrorChainingUnderlying(decodingError, *error);
    return object;
}

std::shared_ptr<BVHTTPResponseSerializer> BVJSONResponseSerializer::copy() const {
    // The copy constructor is protected, so make_shared cannot reach it.
    return std::shared_ptr<BVJSONResponseSerializer>(new BVJSONResponseSerializer(*this));
}

QString BVJSONResponseSerializer::className() const {
    return QStringLiteral("BVJSONResponseSerializer");
}

void BVJSONResponseSerializer::encodeWithCoder(QVariantMap& coder) const {
    BVHTTPResponseSerializer::encodeWithCoder(coder);
    // Both settings are archived under their own keys; decodeWithCoder reads them back.
    coder.insert(QStringLiteral("readingOptions"), qulonglong(readingOptions_));
    coder.insert(QStringLiteral("removesKeysWithNullValues"), removesKeysWithNullValues_);
}

void BVJSONResponseSerializer::decodeWithCoder(const QVariantMap& coder) {
    BVHTTPResponseSerializer::decodeWithCoder(coder);
    // Each missing key leaves its current setting unchanged.
    if (const auto options = BVArchivedUnsigned(coder, QStringLiteral("readingOptions")))
        readingOptions_ = static_cast<unsigned>(*options);
    if (const auto removes = BVArchivedBool(coder, QStringLiteral("removesKeysWithNullValues")))
        removesKeysWithNullValues_ = *removes;
}
