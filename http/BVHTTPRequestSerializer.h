#pragma once

#include "platform/Error.h"
#include "platform/URLRequest.h"

#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class BVMultipartFormData;

// Error domain of request-side failures (bad URL, refused header, unwritable body, file
// parts of multipart bodies).
inline const QString BVURLRequestSerializationErrorDomain =
    QStringLiteral("com.brivaloe.error.serialization.request");

// The only query style with an encoder.
enum BVHTTPRequestQueryStringSerializationStyle : unsigned { BVQueryStringStyleStandard = 0 };

// Names of the six request properties that a serializer copies onto its requests once they
// were set on it, in the order they are applied: "allowsCellularAccess", "cachePolicy",
// "HTTPShouldHandleCookies", "HTTPShouldUsePipelining", "networkServiceType",
// "timeoutInterval". Built once, immutable; thread: any.
const QStringList& BVRequestSerializerWatchedKeyPaths();

// `URLString` resolved against a manager's base URL, fully encoded; the string as it stands
// when the base is empty or the string does not parse strictly (requestWithMethod() then
// reports it). Thread: any.
QString BVResolvedURLString(const QUrl& baseURL, const QString& URLString);

// The error a failed request build left in its error slot, or a bare -1000 error of the
// request domain when it left none. Thread: any.
Error BVRequestSerializationError(const std::optional<Error>& error);

// Turns a method, a URL string and parameters into a URLRequest ready to send: default
// headers ("Accept-Language", "User-Agent", and whatever the caller set), the request
// properties that were set on the serializer, and the parameters as a form-urlencoded query,
// in the URL for GET/HEAD/DELETE and in the body for any other method. Subclasses write JSON
// or property-list bodies instead.
//
// Thread: configure first, then use from one thread at a time (no lock). Serializers are
// shared with std::shared_ptr; copy() makes an independent one with every setting.
//
// Multipart bodies are built on top of this class (multipartFormRequestWithMethod... and
// requestWithMultipartFormRequest...): they start from requestWithMethod() without
// parameters and flatten the parameters with BVQueryPairsFromKeyedValue (BVQueryStringPair.h),
// encoding field texts with stringEncoding().
class BVHTTPRequestSerializer {
public:
    using QueryStringSerialization = std::function<std::optional<QString>(
        const URLRequest& request, const QVariant& parameters, std::optional<Error>* error)>;

    // A serializer with UTF-8, the default headers, {"GET", "HEAD", "DELETE"} as the methods
    // whose parameters go into the URL, the standard query style and no changed properties.
    BVHTTPRequestSerializer();
    virtual ~BVHTTPRequestSerializer();

    static std::shared_ptr<BVHTTPRequestSerializer> serializer();

    // IANA name of the encoding of the query text and form body; "UTF-8" by default.
    const QString& stringEncoding() const { return stringEncoding_; }
    void setStringEncoding(const QString& ianaName) { stringEncoding_ = ianaName; }

    // The six request properties. They read false/0 until set; each setter marks its
    // property so that every later request carries the serializer's value (also when the
    // value equals the request's own default). Unmarked properties keep the request's
    // defaults.
    bool allowsCellularAccess() const { return allowsCellularAccess_; }
    void setAllowsCellularAccess(bool allows);
    URLRequest::CachePolicy cachePolicy() const { return cachePolicy_; }
    void setCachePolicy(URLRequest::CachePolicy policy);
    bool HTTPShouldHandleCookies() const { return HTTPShouldHandleCookies_; }
    void setHTTPShouldHandleCookies(bool handle);
    bool HTTPShouldUsePipelining() const { return HTTPShouldUsePipelining_; }
    void setHTTPShouldUsePipelining(bool pipelining);
    URLRequest::NetworkServiceType networkServiceType() const { return networkServiceType_; }
    void setNetworkServiceType(URLRequest::NetworkServiceType type);
    double timeoutInterval() const { return timeoutInterval_; }
    void setTimeoutInterval(double seconds);
    // The key paths of the properties set so far.
    const QSet<QString>& mutableObservedChangedKeyPaths() const { return changedKeyPaths_; }

    // Methods (upper case) whose parameters go into the URL.
    const QSet<QString>& HTTPMethodsEncodingParametersInURI() const { return methodsInURI_; }
    void setHTTPMethodsEncodingParametersInURI(const QSet<QString>& methods) {
        methodsInURI_ = methods;
    }

    // Default headers, in the order they were first set; names match case-sensitively.
    const QList<QPair<QString, QString>>& HTTPRequestHeaders() const { return headers_; }
    // Sets a default header (nullopt removes it). A name or value holding CR, LF or NUL, or
    // an empty name, is refused: nothing changes and the result is false.
    bool setValue(const std::optional<QString>& value, const QString& field);
    std::optional<QString> valueForHTTPHeaderField(const QString& field) const;

    // "Authorization: Basic <base64 of user:password (UTF-8)>".
    void setAuthorizationHeaderFieldWithUsername(const QString& username, const QString& password);
    // "Authorization: Token token=\"<token>\"" (refused like setValue when it holds CR/LF/NUL).
    void setAuthorizationHeaderFieldWithToken(const QString& token);
    void clearAuthorizationHeader();

    // The style drops the block; the block replaces the style (which is kept as it is).
    unsigned queryStringSerializationStyle() const { return style_; }
    void setQueryStringSerializationWithStyle(unsigned style);
    void setQueryStringSerializationWithBlock(QueryStringSerialization block);
    const QueryStringSerialization& queryStringSerialization() const { return block_; }

    // Builds a request: the URL string parsed strictly as it stands, the method as given,
    // the changed properties, then requestBySerializingRequest() of the actual class.
    // An empty URL string, one that does not parse or one without scheme gives nullopt and
    // a -1000 error (request domain, with the string under Error::FailingURLStringErrorKey).
    // Other failures as requestBySerializingRequest().
    std::optional<URLRequest> requestWithMethod(const QString& method, const QString& URLString,
                                                const QVariant& parameters,
                                                std::optional<Error>* error) const;
    // The same without an error slot.
    std::optional<URLRequest> requestWithMethod(const QString& method, const QString& URLString,
                                                const QVariant& parameters) const {
        return requestWithMethod(method, URLString, parameters, nullptr);
    }

    // A copy of the request with the default headers filled in (a header already on the
    // request wins) and the parameters placed (an invalid QVariant means no parameters: then
    // headers only). For a URL method the query is inserted before any fragment, after an
    // existing query with "&"; otherwise the body is the query text in stringEncoding() and
    // "Content-Type" becomes "application/x-www-form-urlencoded" unless the request has one.
    // nullopt and *error when the query block reports an error, when a parameter text
    // cannot be encoded, or when a header name or value of the result holds CR, LF or NUL.
    virtual std::optional<URLRequest> requestBySerializingRequest(
        const URLRequest& request, const QVariant& parameters, std::optional<Error>* error) const;

    // An independent serializer of the same class with every setting of this one (headers,
    // encoding, methods, style, block, changed properties and their values).
    virtual std::shared_ptr<BVHTTPRequestSerializer> copy() const;

    // Archives: "class" and every setting except the block, keys named after the
    // properties. initWithCoder() makes the archived class with its defaults and applies
    // the keys present (a missing key keeps the default); nullptr for an unknown class.
    virtual QString className() const;
    static bool supportsSecureCoding() { return true; }
    virtual void encodeWithCoder(QVariantMap& coder) const;
    static std::shared_ptr<BVHTTPRequestSerializer> initWithCoder(const QVariantMap& coder);

    // The "Accept-Language" value for preferred languages in order: "lang;q=1, lang;q=0.9"
    // and so on, at most six entries down to q=0.5; empty for an empty list.
    static QString acceptLanguageForLanguages(const QStringList& languages);
    // The "User-Agent" value: "<executable>/<version> (Mac OS X <OS version>)" with the OS
    // version of ProcessInfo::operatingSystemVersionString(), reduced by userAgentAscii().
    static QString defaultUserAgent();
    // `text` unchanged when it is ASCII, else passed through the transform "Any-Latin;
    // Latin-ASCII; [:^ASCII:] Remove" (ICU's transliterator); unchanged when that fails.
    static QString userAgentAscii(const QString& text);

    // Multipart bodies (BVHTTPRequestSerializerMultipart.cpp).
    //
    // A request built by requestWithMethod() without parameters (nullopt and *error when that
    // fails), whose body is multipart/form-data: first one form field for each flattened
    // parameter (data as it is, null as empty content, anything else as its text in
    // stringEncoding(); a value the encoding cannot represent gives no field), then the parts
    // the block appends (the block, when given, is called once before this returns). With
    // parts, "Content-Type" and the exact "Content-Length" are set and the body is streamed;
    // without any, the request has no body.
    std::optional<URLRequest> multipartFormRequestWithMethod(
        const QString& method, const QString& URLString, const QVariant& parameters,
        const std::function<void(BVMultipartFormData& formData)>& block,
        std::optional<Error>* error) const;
    std::optional<URLRequest> multipartFormRequestWithMethod(
        const QString& method, const QString& URLString, const QVariant& parameters,
        const std::function<void(BVMultipartFormData& formData)>& block) const;

    // Starts writing the request's body into the file (replacing its content) on a background
    // thread and returns at once a copy of the request without body stream (its headers,
    // "Content-Length" among them, kept). The handler, when given, runs on the main thread
    // with the first error met (the output cannot be opened or written, the body fails), or
    // nullopt. Whatever was written before an error stays in the file.
    URLRequest requestWithMultipartFormRequest(
        const URLRequest& request, const QUrl& fileURL,
        std::function<void(const std::optional<Error>& error)> completionHandler) const;

protected:
    BVHTTPRequestSerializer(const BVHTTPRequestSerializer&) = default;
    BVHTTPRequestSerializer& operator=(const BVHTTPRequestSerializer&) = default;

    virtual void decodeWithCoder(const QVariantMap& coder);

    // Whether the method (in upper case) puts its parameters into the URL.
    bool encodesParametersInURI(const QString& method) const;
    // A copy of the request with the default headers filled in where the request has none.
    URLRequest requestWithDefaultHeaders(const URLRequest& request) const;
    // The query text of the parameters: the block's, else the standard style's; nullopt
    // with no error when there is none (another style), nullopt with *error on failure.
    std::optional<QString> queryStringForParameters(const URLRequest& request,
                                                    const QVariant& parameters,
                                                    std::optional<Error>* error) const;
    // nullopt when every header name and value is free of CR, LF and NUL; else the error.
    static std::optional<Error> headerError(const URLRequest& request);
    // The request of a serializer that writes its parameters as the body: methods that put
    // their parameters into the URL are served as by this class; otherwise the default headers
    // are filled in and, when there are parameters, encodeBody writes them as the body and
    // "Content-Type" is set to contentType unless the request has one. nullopt and *error when
    // a header holds a line break or NUL, or when encodeBody fails (it sets the error itself).
    using BodyEncoder =
        std::function<std::optional<QByteArray>(const QVariant& parameters, std::optional<Error>*)>;
    std::optional<URLRequest> requestWithEncodedBody(const URLRequest& request,
                                                     const QVariant& parameters,
                                                     const QString& contentType,
                                                     const BodyEncoder& encodeBody,
                                                     std::optional<Error>* error) const;

private:
    QString stringEncoding_;
    bool allowsCellularAccess_ = false;
    URLRequest::CachePolicy cachePolicy_ = URLRequest::CachePolicy::UseProtocolCachePolicy;
    bool HTTPShouldHandleCookies_ = false;
    bool HTTPShouldUsePipelining_ = false;
    URLRequest::NetworkServiceType networkServiceType_ = URLRequest::NetworkServiceType::Default;
    double timeoutInterval_ = 0.0;
    QSet<QString> changedKeyPaths_;
    QSet<QString> methodsInURI_;
    QList<QPair<QString, QString>> headers_;
    unsigned style_ = BVQueryStringStyleStandard;
    QueryStringSerialization block_;
};
