/*
 * Implements the plain response serializer: it checks status codes and MIME types, builds chained
 * error objects, and returns the body unchanged. It also archives its settings to and from a
 * QVariantMap. A process-wide registry, guarded by its mutex, maps class names to factories, so
 * initWithCoder can rebuild classes beyond the ones it names directly. initWithCoder first makes
 * an instance with its class defaults and then lets decodeWithCoder lay the archived settings over
 * them. The error-chain helpers let decoding subclasses decide, through failsValidationGate,
 * whether a failed check must stop decoding.
 */
#include "http/BVHTTPResponseSerializer.h"

#include "http/BVCompoundResponseSerializer.h"
#include "http/BVJSONResponseSerializer.h"
#include "http/BVPropertyListResponseSerializer.h"
#include "http/BVSerializationSupport.h"
#include "http/BVXMLDocumentResponseSerializer.h"
#include "http/BVXMLParserResponseSerializer.h"
#include "platform/TextEncoding.h"

#include <QCoreApplication>
#include <QMutex>
#include <QStringList>

#include <map>

namespace {

// The mutex orders registerClass calls against the lookups in initWithCoder, which may run on
// other threads.
struct Registry {
    QMutex mutex;
    std::map<QString, BVHTTPResponseSerializer::Factory> factories;
};

// A function-local static is built on first use, and that start-up is thread-safe. A registration
// made while another file's statics are being set up therefore still finds it ready.
Registry& registry() {
    static Registry instance;
    return instance;
}

// Fills "%@" and "%ld" placeholders in order, as the original format strings do.
QString formatText(const QString& format, const QStringList& arguments) {
    // next indexes the arguments in order. For "Request failed: %@ (%ld)" with {"Not Found",
    // "404"}, the text is "Request failed: Not Found (404)". A placeholder with no argument left
    // is copied as literal text.
    QString text;
    qsizetype next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const bool object = format.mid(i, 2) == QLatin1String("%@");
        const bool integer = format.mid(i, 3) == QLatin1String("%ld");
        if ((object || integer) && next < arguments.size()) {
            text.append(arguments[next++]);
            // Skips the rest of the placeholder; the loop's own ++i skips its first character.
            i += object ? 1 : 2;
        } else {
            text.append(format[i]);
        }
    }
    return text;
}

QString localized(const char* key) {
    // With no translator installed for the "BVNetworking" context, Qt returns the key text itself.
    return QCoreApplication::translate("BVNetworking", key);
}

QVariantMap validationInfo(const HTTPURLResponse& response, const QByteArray& data,
                           const QString& description) {
    QVariantMap info{
        {Error::LocalizedDescriptionKey, description},
        {Error::FailingURLErrorKey, response.URL()},
        {BVNetworkingOperationFailingURLResponseErrorKey, QVariant::fromValue(response)}};
    // A null array is left out, but an empty non-null one is still recorded under the data key.
    if (!data.isNull()) info.insert(BVNetworkingOperationFailingURLResponseDataErrorKey, data);
    return info;
}

}  // namespace

// Example: if A has no underlying error and B is given, the result is a copy of A, with the same
// domain and code, and B stored under the key. If A already has an underlying error, B is dropped
// and not chained deeper.
std::optional<Error> BVErrorChainingUnderlying(const std::optional<Error>& error,
                                               const std::optional<Error>& underlying) {
    if (!error) return underlying;
    if (!underlying) return error;
    if (error->userInfo().contains(Error::UnderlyingErrorKey)) return error;
    QVariantMap info = error->userInfo();
    info.insert(Error::UnderlyingErrorKey, QVariant::fromValue(*underlying));
    return Error(error->domain(), error->code(), info);
}

bool BVErrorChainHasUndecodableContent(const std::optional<Error>& error) {
    std::optional<Error> current = error;
    // Chains are short; the bound only guards against a pathological chain.
    for (int depth = 0; current && depth < 1000; ++depth) {
        // This finds the -1016 error even when validateResponse has nested it under a -1011 status
        // error.
        if (current->domain() == BVURLResponseSerializationErrorDomain && current->code() == -1016)
            return true;
        current = current->underlyingError();
    }
    return false;
}

BVHTTPResponseSerializer::BVHTTPResponseSerializer() : stringEncoding_(TextEncoding::utf8Name()) {
    // Every operation makes a serializer: the default set is built once and shared (QSet
    // copies on write, so a serializer that changes its set gets its own).
    static const QSet<int> successCodes = [] {
        QSet<int> codes;
        for (int code = 200; code < 300; ++code) codes.insert(code);
        return codes;
    }();
    // Assigning shares the static set's data, so building a serializer costs no 100-element
    // insert. The MIME check stays off because contentTypes_ is left nullopt.
    statusCodes_ = successCodes;
}

BVHTTPResponseSerializer::~BVHTTPResponseSerializer() = default;

std::shared_ptr<BVHTTPResponseSerializer> BVHTTPResponseSerializer::serializer() {
    return std::make_shared<BVHTTPResponseSerializer>();
}

bool BVHTTPResponseSerializer::validateResponse(const std::optional<HTTPURLResponse>& response,
                                                const QByteArray& data,
                                                std::optional<Error>* error) const {
    if (!response) return true;
    bool valid = true;
    std::optional<Error> validationError;
    const bool hasURL = !response->URL().isEmpty();

    const QString mimeType = response->MIMEType();
    // An empty MIME type fails whenever a set is configured, even if that set contains the empty
    // string.
    if (contentTypes_ && (mimeType.isEmpty() || !contentTypes_->contains(mimeType))) {
        valid = false;
        // Without a body or a URL there is no error object, yet valid stays false.
        if (!data.isEmpty() && hasURL) {
            const QString text =
                formatText(localized("Request failed: unacceptable content-type: %@"), {mimeType});
            validationError = Error(BVURLResponseSerializationErrorDomain, -1016,
                                    validationInfo(*response, data, text));
        }
    }

    const int status = response->statusCode();
    // Both checks run, so one response can fail both. A response with no URL passes the status
    // check whatever its code: a 404 with a URL gives -1011, while a 404 without one passes. A
    // negative status never passes.
    if (statusCodes_ && (status < 0 || !statusCodes_->contains(status)) && hasURL) {
        valid = false;
        const QString text = formatText(
            localized("Request failed: %@ (%ld)"),
            {HTTPURLResponse::localizedStringForStatusCode(status), QString::number(status)});
        QVariantMap info = validationInfo(*response, data, text);
        // The MIME error nests under the status error, so the chain walk in failsValidationGate
        // can still find it.
        if (validationError)
            info.insert(Error::UnderlyingErrorKey, QVariant::fromValue(*validationError));
        validationError = Error(BVURLResponseSerializationErrorDomain, -1011, info);
    }

    // Example: status 200, a wrong MIME type and an empty body. The result is false and *error is
    // set to nullopt, which overwrites any earlier value in the caller's slot.
    if (!valid && error) *error = validationError;
    return valid;
}

QVariant BVHTTPResponseSerializer::responseObjectForResponse(
    const std::optional<HTTPURLResponse>& response, const QByteArray& data,
    std::optional<Error>* error) const {
    // The result of the check is ignored; the body comes back even on failure, so callers must
    // inspect *error.
    validateResponse(response, data, error);
    return QVariant(data);
}

bool BVHTTPResponseSerializer::failsValidationGate(const std::optional<HTTPURLResponse>& response,
                                                   const QByteArray& data,
                                                   std::optional<Error>* error) const {
    if (validateResponse(response, data, error)) return false;
    // Outcomes: valid gives false; invalid with a null slot gives true. Invalid with only a -1011
    // error, or with no error at all, gives false, so the subclass still decodes. A -1016 error,
    // direct or nested, gives true.
    return !error || BVErrorChainHasUndecodableContent(*error);
}

std::shared_ptr<BVHTTPResponseSerializer> BVHTTPResponseSerializer::copy() const {
    // std::make_shared cannot reach the protected copy constructor, so new is used here.
    return std::shared_ptr<BVHTTPResponseSerializer>(new BVHTTPResponseSerializer(*this));
}

QString BVHTTPResponseSerializer::className() const {
    return QStringLiteral("BVHTTPResponseSerializer");
}

void BVHTTPResponseSerializer::encodeWithCoder(QVariantMap& coder) const {
    coder.insert(QStringLiteral("class"), className());
    coder.insert(QStringLiteral("stringEncoding"), stringEncoding_);
    if (statusCodes_) {
        QList<int> codes = statusCodes_->values();
        // Sorting gives archives a stable order, whatever order the QSet's hashing produces.
        std::sort(codes.begin(), codes.end());
        QVariantList list;
        for (int code : codes) list.append(code);
        coder.insert(QStringLiteral("acceptableStatusCodes"), list);
    } else {
        // A null value marks a disabled check. An empty list means no status code is acceptable,
        // which is a different setting.
        coder.insert(QStringLiteral("acceptableStatusCodes"), QVariant::fromValue(nullptr));
    }
    if (contentTypes_) {
        QStringList types = contentTypes_->values();
        types.sort();
        coder.insert(QStringLiteral("acceptableContentTypes"), types);
    } else {
        coder.insert(QStringLiteral("acceptableContentTypes"), QVariant::fromValue(nullptr));
    }
}

void BVHTTPResponseSerializer::decodeWithCoder(const QVariantMap& coder) {
    const auto isNull = [](const QVariant& value) {
        // Only the nullptr_t value written by encodeWithCoder counts as null. A missing key yields
        // an invalid QVariant, which matches neither branch, so the current setting is kept.
        return value.metaType() == QMetaType::fromType<std::nullptr_t>();
    };
    const QVariant encoding = coder.value(QStringLiteral("stringEncoding"));
    if (encoding.metaType().id() == QMetaType::QString) stringEncoding_ = encoding.toString();

    const QVariant codes = coder.value(QStringLiteral("acceptableStatusCodes"));
    if (isNull(codes)) {
        statusCodes_.reset();
    } else if (codes.metaType().id() == QMetaType::QVariantList) {
        QSet<int> set;
        bool ok = true;
        for (const QVariant& code : codes.toList()) {
            // If any element is not an archived number, the whole list is discarded and the old
            // codes stay. For example, [200, "x"] leaves the codes unchanged.
            ok = ok && BVIsArchivedNumber(code);
            set.insert(code.toInt());
        }
        if (ok) statusCodes_ = set;
    }

    const QVariant types = coder.value(QStringLiteral("acceptableContentTypes"));
    if (isNull(types)) {
        contentTypes_.reset();
    } else if (types.metaType().id() == QMetaType::QStringList) {
        const QStringList list = types.toStringList();
        contentTypes_ = QSet<QString>(list.cbegin(), list.cend());
    }
}

void BVHTTPResponseSerializer::registerClass(const QString& className, Factory factory) {
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    // A later registration under the same name replaces the earlier one. The built-in names are
    // matched before the registry is consulted, so registering one of them never changes decoding.
    r.factories[className] = std::move(factory);
}

std::shared_ptr<BVHTTPResponseSerializer> BVHTTPResponseSerializer::initWithCoder(
    const QVariantMap& coder) {
    // A missing "class" key gives an empty name, which reaches the registry lookup and usually
    // yields nullptr.
    const QString name = coder.value(QStringLiteral("class")).toString();
    Factory factory;
    if (name == QLatin1String("BVHTTPResponseSerializer")) {
        factory = [] { return BVHTTPResponseSerializer::serializer(); };
    } else if (name == QLatin1String("BVJSONResponseSerializer")) {
        factory = [] { return BVJSONResponseSerializer::serializer(); };
    } else if (name == QLatin1String("BVXMLParserResponseSerializer")) {
        factory = [] { return BVXMLParserResponseSerializer::serializer(); };
    } else if (name == QLatin1String("BVXMLDocumentResponseSerializer")) {
        factory = [] { return BVXMLDocumentResponseSerializer::serializer(); };
    } else if (name == QLatin1String("BVPropertyListResponseSerializer")) {
        factory = [] { return BVPropertyListResponseSerializer::serializer(); };
    } else if (name == QLatin1String("BVCompoundResponseSerializer")) {
        factory = [] { return BVCompoundResponseSerializer::serializer(); };
    } else {
        Registry& r = registry();
        QMutexLocker lock(&r.mutex);
        const auto it = r.factories.find(name);
        if (it != r.factories.end()) factory = it->second;
    }
    // A factory may itself return nullptr; decodeWithCoder runs only on an instance that exists.
    if (!factory) return nullptr;
    std::shared_ptr<BVHTTPResponseSerializer> serializer = factory();
    if (serializer) serializer->decodeWithCoder(coder);
    return serializer;
}
