/*
 * Builds URLRequests from a method, a URL string and parameters. requestWithMethod parses the URL
 * strictly, copies the properties marked in changedKeyPaths_ onto the request, then calls the
 * virtual requestBySerializingRequest. That call fills in the default headers, refuses header text
 * holding CR, LF or NUL, and places the parameters as a query in the URL or as a form body. The
 * setters and setValue hold the configuration that every request reads, and the constructor seeds
 * Accept-Language and User-Agent from values worked out once per process. requestWithEncodedBody
 * is the shared path for subclasses that write their own body, and the coder methods move the
 * settings through a QVariantMap keyed by property names.
 */
#include "http/BVHTTPRequestSerializer.h"

#include "http/BVJSONRequestSerializer.h"
#include "http/BVPropertyListRequestSerializer.h"
#include "http/BVQueryStringPair.h"
#include "http/BVSerializationSupport.h"
#include "platform/ProcessInfo.h"
#include "platform/StringTransform.h"
#include "platform/TextEncoding.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>
#include <QUrl>

#ifndef ZUVO_VERSION
// Fallback version text for the User-Agent when the build defines none.
#define ZUVO_VERSION "0"
#endif

namespace {

// These strings serve both as markers in changedKeyPaths_ and as archive keys in encodeWithCoder
// and decodeWithCoder, so renaming one changes the archive format.
const QString kAllowsCellularAccess = QStringLiteral("allowsCellularAccess");
const QString kCachePolicy = QStringLiteral("cachePolicy");
const QString kHTTPShouldHandleCookies = QStringLiteral("HTTPShouldHandleCookies");
const QString kHTTPShouldUsePipelining = QStringLiteral("HTTPShouldUsePipelining");
const QString kNetworkServiceType = QStringLiteral("networkServiceType");
const QString kTimeoutInterval = QStringLiteral("timeoutInterval");

// Any of these characters could end or split a header line, so setValue refuses them up front and
// headerError checks the finished request.
bool holdsLineBreakOrNul(const QString& text) {
    for (const QChar c : text)
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c.unicode() == 0) return true;
    return false;
}

// Every request-side failure uses code -1000; the description is inserted after the extra entries,
// so it overrides a LocalizedDescriptionKey passed in extra.
Error requestError(const QString& description, const QVariantMap& extra = {}) {
    QVariantMap info = extra;
    info.insert(Error::LocalizedDescriptionKey, description);
    return Error(BVURLRequestSerializationErrorDomain, -1000, info);
}

// Tries the running application's file name, then the target of /proc/self/exe when there is no
// QCoreApplication or its path is empty, and last the application name, which may be empty.
QString executableName() {
    if (QCoreApplication::instance()) {
        const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        if (!name.isEmpty()) return name;
    }
    const QString target = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    if (!target.isEmpty()) return QFileInfo(target).fileName();
    return QCoreApplication::applicationName();
}

}  // namespace

// Built on first call with the language's thread-safe static initialisation; requestWithMethod
// applies the properties in this order.
const QStringList& BVRequestSerializerWatchedKeyPaths() {
    static const QStringList paths = {kAllowsCellularAccess,    kCachePolicy,
                                      kHTTPShouldHandleCookies, kHTTPShouldUsePipelining,
                                      kNetworkServiceType,      kTimeoutInterval};
    return paths;
}

QString BVResolvedURLString(const QUrl& baseURL, const QString& URLString) {
    if (baseURL.isEmpty()) return URLString;
    const QUrl relative(URLString, QUrl::StrictMode);
    // A string that does not parse is handed on as it is; the serializer reports it.
    if (!relative.isValid()) return URLString;
    return baseURL.resolved(relative).toString(QUrl::FullyEncoded);
}

// Lets callers always get an Error even when a build returned nullopt without filling its slot.
Error BVRequestSerializationError(const std::optional<Error>& error) {
    return error.value_or(Error(BVURLRequestSerializationErrorDomain, -1000));
}

BVHTTPRequestSerializer::BVHTTPRequestSerializer()
    : stringEncoding_(TextEncoding::utf8Name()),
      methodsInURI_({QStringLiteral("GET"), QStringLiteral("HEAD"), QStringLiteral("DELETE")}) {
    // Both values depend only on the process and its system; they are worked out once, as
    // every request of the program makes a new serializer.
    static const QString acceptLanguage = [] {
        // uiLanguages lists the preferred languages, most preferred first, which fixes the q order
        // below.
        QStringList languages = QLocale::system().uiLanguages();
        // The C/POSIX locale stands for untranslated English.
        for (QString& language : languages)
            if (language == QLatin1String("C") || language == QLatin1String("POSIX"))
                language = QStringLiteral("en");
        // After mapping, a list such as en, C would hold en twice; removing duplicates keeps the
        // first, so each language gets one q value.
        languages.removeDuplicates();
        return acceptLanguageForLanguages(languages);
    }();
    static const QString userAgent = defaultUserAgent();
    // setValue refuses CR, LF and NUL, so a computed value holding one leaves the header unset
    // without any error.
    setValue(acceptLanguage, QStringLiteral("Accept-Language"));
    setValue(userAgent, QStringLiteral("User-Agent"));
}

BVHTTPRequestSerializer::~BVHTTPRequestSerializer() = default;

std::shared_ptr<BVHTTPRequestSerializer> BVHTTPRequestSerializer::serializer() {
    return std::make_shared<BVHTTPRequestSerializer>();
}

// q falls by 0.1 per position, so i=0 gives q=1, i=1 gives q=0.9, and so on down to i=5, which
// gives q=0.5; an empty list gives an empty string.
QString BVHTTPRequestSerializer::acceptLanguageForLanguages(const QStringList& languages) {
    QStringList entries;
    for (int i = 0; i < languages.size(); ++i) {
        const float q = static_cast<float>(i) * -0.1f + 1.0f;
        entries.append(QStringLiteral("%1;q=%2").arg(
            languages[i], QString::number(static_cast<double>(q), 'g', 1)));
        // Checked after appending, so the 0.5 entry is still written before the loop stops; at
        // most six entries result.
        if (0.5f >= q) break;
    }
    return entries.join(QStringLiteral(", "));
}

QString BVHTTPRequestSerializer::userAgentAscii(const QString& text) {
    bool ascii = true;
    // The loop keeps running after the first non-ASCII character, but the result is the same.
    for (const QChar c : text) ascii = ascii && c.unicode() < 0x80;
    if (ascii) return text;
    // Other scripts are transliterated to Latin, Latin letters lose their marks, and what is
    // still not ASCII is removed; the text stays as it is when the transform fails.
    return StringTransform::apply(text, QStringLiteral("Any-Latin; Latin-ASCII; [:^ASCII:] Remove"))
        .value_or(text);
}

QString BVHTTPRequestSerializer::defaultUserAgent() {
    const QString agent = QStringLiteral("%1/%2 (Mac OS X %3)")
                              .arg(executableName(), QStringLiteral(ZUVO_VERSION),
                                   ProcessInfo::operatingSystemVersionString());
    // The reduction runs on the whole assembled string, so the executable name and the OS version
    // are reduced along with the rest.
    return userAgentAscii(agent);
}

void BVHTTPRequestSerializer::setAllowsCellularAccess(bool allows) {
    allowsCellularAccess_ = allows;
    // Marking the key path is what makes requestWithMethod and encodeWithCoder use the value; the
    // field alone changes nothing on requests.
    changedKeyPaths_.insert(kAllowsCellularAccess);
}

void BVHTTPRequestSerializer::setCachePolicy(URLRequest::CachePolicy policy) {
    cachePolicy_ = policy;
    changedKeyPaths_.insert(kCachePolicy);
}

void BVHTTPRequestSerializer::setHTTPShouldHandleCookies(bool handle) {
    HTTPShouldHandleCookies_ = handle;
    changedKeyPaths_.insert(kHTTPShouldHandleCookies);
}

void BVHTTPRequestSerializer::setHTTPShouldUsePipelining(bool pipelining) {
    HTTPShouldUsePipelining_ = pipelining;
    changedKeyPaths_.insert(kHTTPShouldUsePipelining);
}

void BVHTTPRequestSerializer::setNetworkServiceType(URLRequest::NetworkServiceType type) {
    networkServiceType_ = type;
    changedKeyPaths_.insert(kNetworkServiceType);
}

void BVHTTPRequestSerializer::setTimeoutInterval(double seconds) {
    timeoutInterval_ = seconds;
    changedKeyPaths_.insert(kTimeoutInterval);
}

// Header names must be unique in headers_. A linear search finds an existing name, which is
// updated in place or erased, and a new name is appended, which keeps first-set order. Removing a
// name that is absent still returns true.
bool BVHTTPRequestSerializer::setValue(const std::optional<QString>& value, const QString& field) {
    if (field.isEmpty() || holdsLineBreakOrNul(field)) return false;
    if (value && holdsLineBreakOrNul(*value)) return false;
    for (auto it = headers_.begin(); it != headers_.end(); ++it) {
        if (it->first == field) {
            if (value)
                it->second = *value;
            else
                headers_.erase(it);
            // Returning right after erase means the loop never touches the invalidated iterator.
            return true;
        }
    }
    if (value) headers_.append({field, *value});
    return true;
}

std::optional<QString> BVHTTPRequestSerializer::valueForHTTPHeaderField(
    const QString& field) const {
    for (const auto& [name, value] : headers_)
        if (name == field) return value;
    return std::nullopt;
}

void BVHTTPRequestSerializer::setAuthorizationHeaderFieldWithUsername(const QString& username,
                                                                      const QString& password) {
    // Example: user "a" and password "b" give "a:b", whose Base64 is YTpi, so the header reads
    // "Basic YTpi".
    const QByteArray credentials = QStringLiteral("%1:%2").arg(username, password).toUtf8();
    setValue(QStringLiteral("Basic ") + QString::fromLatin1(credentials.toBase64()),
             QStringLiteral("Authorization"));
}

void BVHTTPRequestSerializer::setAuthorizationHeaderFieldWithToken(const QString& token) {
    // The token goes in unescaped; if it holds CR, LF or NUL, setValue refuses it and any previous
    // Authorization value stays.
    setValue(QStringLiteral("Token token=\"%1\"").arg(token), QStringLiteral("Authorization"));
}

void BVHTTPRequestSerializer::clearAuthorizationHeader() {
    // Removing through setValue returns true even when no Authorization header was set.
    setValue(std::nullopt, QStringLiteral("Authorization"));
}

void BVHTTPRequestSerializer::setQueryStringSerializationWithStyle(unsigned style) {
    style_ = style;
    // Dropping the block matters because queryStringForParameters tries the block before the
    // style.
    block_ = nullptr;
}

void BVHTTPRequestSerializer::setQueryStringSerializationWithBlock(QueryStringSerialization block) {
    // style_ is left untouched, so passing an empty function makes queryStringForParameters fall
    // back to it.
    block_ = std::move(block);
}

std::optional<URLRequest> BVHTTPRequestSerializer::requestWithMethod(
    const QString& method, const QString& URLString, const QVariant& parameters,
    std::optional<Error>* error) const {
    const QUrl url(URLString, QUrl::StrictMode);
    // A relative string such as "/path" parses but has no scheme, so it is refused here; callers
    // resolve it first with BVResolvedURLString.
    if (URLString.isEmpty() || !url.isValid() || url.scheme().isEmpty()) {
        if (error)
            *error = requestError(QStringLiteral("bad URL"),
                                  {{Error::FailingURLStringErrorKey, URLString}});
        return std::nullopt;
    }
    URLRequest request(url);
    request.setHTTPMethod(method);
    // Only marked properties are copied, so an unset one keeps URLRequest's own default rather
    // than the serializer's false or 0.
    for (const QString& path : BVRequestSerializerWatchedKeyPaths()) {
        if (!changedKeyPaths_.contains(path)) continue;
        if (path == kAllowsCellularAccess) request.setAllowsCellularAccess(allowsCellularAccess_);
        if (path == kCachePolicy) request.setCachePolicy(cachePolicy_);
        if (path == kHTTPShouldHandleCookies)
            request.setHTTPShouldHandleCookies(HTTPShouldHandleCookies_);
        if (path == kHTTPShouldUsePipelining)
            request.setHTTPShouldUsePipelining(HTTPShouldUsePipelining_);
        if (path == kNetworkServiceType) request.setNetworkServiceType(networkServiceType_);
        if (path == kTimeoutInterval) request.setTimeoutInterval(timeoutInterval_);
    }
    // The call is virtual, so a subclass's body format applies from here on.
    return requestBySerializingRequest(request, parameters, error);
}

bool BVHTTPRequestSerializer::encodesParametersInURI(const QString& method) const {
    // Upper-casing the method makes "get" match "GET"; entries stored in lower case in
    // methodsInURI_ do not match.
    return methodsInURI_.contains(method.toUpper());
}

URLRequest BVHTTPRequestSerializer::requestWithDefaultHeaders(const URLRequest& request) const {
    URLRequest copy = request;
    for (const auto& [field, value] : headers_)
        if (!request.valueForHTTPHeaderField(field)) copy.setValue(value, field);
    return copy;
}

std::optional<QString> BVHTTPRequestSerializer::queryStringForParameters(
    const URLRequest& request, const QVariant& parameters, std::optional<Error>* error) const {
    // A block error wins over any text it returned; a nullopt with no error means no query, and
    // the caller then leaves the parameters out.
    if (block_) {
        std::optional<Error> blockError;
        std::optional<QString> query = block_(request, parameters, &blockError);
        if (blockError) {
            if (error) *error = blockError;
            return std::nullopt;
        }
        return query;
    }
    // Any other style has no encoder: nullopt with no error.
    if (style_ != BVQueryStringStyleStandard) return std::nullopt;
    QStringList parts;
    // One pair that cannot be encoded in stringEncoding_ aborts the whole query; the others are
    // joined with "&".
    for (const BVQueryStringPair& pair : BVQueryPairsFromParameters(parameters)) {
        const auto text = pair.URLEncodedStringValueWithEncoding(stringEncoding_);
        if (!text) {
            if (error)
                *error = requestError(
                    QStringLiteral("A parameter cannot be written in the text encoding %1")
                        .arg(stringEncoding_));
            return std::nullopt;
        }
        parts.append(*text);
    }
    return parts.join(QLatin1Char('&'));
}

std::optional<Error> BVHTTPRequestSerializer::headerError(const URLRequest& request) {
    // Only the header name goes into the message, with CR and LF shown as \r and \n and NUL
    // removed; the value is left out.
    for (const auto& [name, value] : request.allHTTPHeaderFields())
        if (holdsLineBreakOrNul(name) || holdsLineBreakOrNul(value))
            return requestError(QStringLiteral("A header holds a line break or NUL: %1")
                                    .arg(QString(name)
                                             .replace(QLatin1Char('\r'), QLatin1String("\\r"))
                                             .replace(QLatin1Char('\n'), QLatin1String("\\n"))
                                             .remove(QChar(0))));
    return std::nullopt;
}

std::optional<URLRequest> BVHTTPRequestSerializer::requestBySerializingRequest(
    const URLRequest& request, const QVariant& parameters, std::optional<Error>* error) const {
    // Checking after the merge catches bad headers from the caller's request as well as from the
    // defaults.
    URLRequest copy = requestWithDefaultHeaders(request);
    if (const auto bad = headerError(copy)) {
        if (error) *error = bad;
        return std::nullopt;
    }
    // An invalid QVariant means no parameters, so only headers are applied.
    if (!parameters.isValid()) return copy;

    std::optional<Error> queryError;
    // The block receives the caller's request, without the merged default headers.
    const std::optional<QString> query = queryStringForParameters(request, parameters, &queryError);
    if (queryError) {
        if (error) *error = queryError;
        return std::nullopt;
    }
    if (!query) return copy;  // a style without encoder: the parameters are not placed

    // The method is read from the request itself, so it follows whatever method the caller's
    // request carries.
    if (encodesParametersInURI(request.HTTPMethod())) {
        QUrl url = copy.url();
        // A null text would drop the query; an empty one keeps the "?".
        QString text =
            url.hasQuery() ? url.query(QUrl::FullyEncoded) + QLatin1Char('&') + *query : *query;
        if (text.isNull()) text = QStringLiteral("");
        url.setQuery(text, QUrl::StrictMode);
        copy.setURL(url);
    } else {
        // Set only when absent, so a caller's own Content-Type is kept even though the body is
        // form text.
        if (!copy.valueForHTTPHeaderField(QStringLiteral("Content-Type")))
            copy.setValue(QStringLiteral("application/x-www-form-urlencoded"),
                          QStringLiteral("Content-Type"));
        // The body is the same text as the URL query would be, turned into bytes in
        // stringEncoding_.
        const auto body = TextEncoding::encode(*query, stringEncoding_);
        if (!body) {
            if (error)
                *error = requestError(
                    QStringLiteral("The query cannot be written in the text encoding %1")
                        .arg(stringEncoding_));
            return std::nullopt;
        }
        copy.setHTTPBody(*body);
    }
    return copy;
}

std::optional<URLRequest> BVHTTPRequestSerializer::requestWithEncodedBody(
    const URLRequest& request, const QVariant& parameters, const QString& contentType,
    const BodyEncoder& encodeBody, std::optional<Error>* error) const {
    // The qualified call runs this class's form-query logic rather than the virtual override,
    // which would lead straight back here.
    if (encodesParametersInURI(request.HTTPMethod()))
        return BVHTTPRequestSerializer::requestBySerializingRequest(request, parameters, error);
    URLRequest copy = requestWithDefaultHeaders(request);
    if (const auto bad = headerError(copy)) {
        if (error) *error = bad;
        return std::nullopt;
    }
    if (!parameters.isValid()) return copy;
    // encodeBody fills the error slot itself; nothing is added here.
    const auto body = encodeBody(parameters, error);
    if (!body) return std::nullopt;
    // Content-Type is set only after the body encoded successfully, and only when the request has
    // none.
    if (!copy.valueForHTTPHeaderField(QStringLiteral("Content-Type")))
        copy.setValue(contentType, QStringLiteral("Content-Type"));
    copy.setHTTPBody(*body);
    return copy;
}

std::shared_ptr<BVHTTPRequestSerializer> BVHTTPRequestSerializer::copy() const {
    // Plain new is needed because make_shared cannot reach the protected copy constructor; a
    // subclass must override copy() or its copies become this base class.
    return std::shared_ptr<BVHTTPRequestSerializer>(new BVHTTPRequestSerializer(*this));
}

QString BVHTTPRequestSerializer::className() const {
    return QStringLiteral("BVHTTPRequestSerializer");
}

// Headers go in as [name, value] lists to keep their order, methods are sorted so equal settings
// archive alike, and properties are written only when marked.
void BVHTTPRequestSerializer::encodeWithCoder(QVariantMap& coder) const {
    coder.insert(QStringLiteral("class"), className());
    QVariantList headers;
    for (const auto& [field, value] : headers_) headers.append(QStringList{field, value});
    coder.insert(QStringLiteral("mutableHTTPRequestHeaders"), headers);
    coder.insert(QStringLiteral("queryStringSerializationStyle"), qulonglong(style_));
    coder.insert(QStringLiteral("stringEncoding"), stringEncoding_);
    QStringList methods = methodsInURI_.values();
    methods.sort();
    coder.insert(QStringLiteral("HTTPMethodsEncodingParametersInURI"), methods);
    if (changedKeyPaths_.contains(kAllowsCellularAccess))
        coder.insert(kAllowsCellularAccess, allowsCellularAccess_);
    if (changedKeyPaths_.contains(kCachePolicy))
        coder.insert(kCachePolicy, static_cast<int>(cachePolicy_));
    if (changedKeyPaths_.contains(kHTTPShouldHandleCookies))
        coder.insert(kHTTPShouldHandleCookies, HTTPShouldHandleCookies_);
    if (changedKeyPaths_.contains(kHTTPShouldUsePipelining))
        coder.insert(kHTTPShouldUsePipelining, HTTPShouldUsePipelining_);
    if (changedKeyPaths_.contains(kNetworkServiceType))
        coder.insert(kNetworkServiceType, static_cast<int>(networkServiceType_));
    if (changedKeyPaths_.contains(kTimeoutInterval))
        coder.insert(kTimeoutInterval, timeoutInterval_);
}

void BVHTTPRequestSerializer::decodeWithCoder(const QVariantMap& coder) {
    const QVariant headers = coder.value(QStringLiteral("mutableHTTPRequestHeaders"));
    // Archived headers replace the defaults only when the key holds a list; entries that are not
    // exactly two strings are skipped, and setValue still refuses CR, LF or NUL.
    if (headers.metaType().id() == QMetaType::QVariantList) {
        headers_.clear();
        for (const QVariant& entry : headers.toList()) {
            const QStringList pair = entry.toStringList();
            if (pair.size() == 2) setValue(pair[1], pair[0]);
        }
    }
    // BVArchivedUnsigned yields nothing for a missing or unusable entry, so the current style
    // stays.
    if (const auto style =
            BVArchivedUnsigned(coder, QStringLiteral("queryStringSerializationStyle")))
        style_ = static_cast<unsigned>(*style);
    const QVariant encoding = coder.value(QStringLiteral("stringEncoding"));
    if (encoding.metaType().id() == QMetaType::QString) stringEncoding_ = encoding.toString();
    const QVariant methods = coder.value(QStringLiteral("HTTPMethodsEncodingParametersInURI"));
    if (methods.metaType().id() == QMetaType::QStringList) {
        const QStringList list = methods.toStringList();
        // Archived methods are taken as stored, without upper-casing.
        methodsInURI_ = QSet<QString>(list.cbegin(), list.cend());
    }
    if (const auto allows = BVArchivedBool(coder, kAllowsCellularAccess))
        setAllowsCellularAccess(*allows);
    if (const auto policy = BVArchivedUnsigned(coder, kCachePolicy))
        setCachePolicy(static_cast<URLRequest::CachePolicy>(*policy));
    if (const auto handle = BVArchivedBool(coder, kHTTPShouldHandleCookies))
        setHTTPShouldHandleCookies(*handle);
    if (const auto pipelining = BVArchivedBool(coder, kHTTPShouldUsePipelining))
        setHTTPShouldUsePipelining(*pipelining);
    if (const auto type = BVArchivedUnsigned(coder, kNetworkServiceType))
        setNetworkServiceType(static_cast<URLRequest::NetworkServiceType>(*type));
    if (const auto timeout = BVArchivedDouble(coder, kTimeoutInterval))
        setTimeoutInterval(*timeout);
}

std::shared_ptr<BVHTTPRequestSerializer> BVHTTPRequestSerializer::initWithCoder(
    const QVariantMap& coder) {
    const QString name = coder.value(QStringLiteral("class")).toString();
    std::shared_ptr<BVHTTPRequestSerializer> serializer;
    if (name == QLatin1String("BVHTTPRequestSerializer"))
        serializer = BVHTTPRequestSerializer::serializer();
    else if (name == QLatin1String("BVJSONRequestSerializer"))
        serializer = BVJSONRequestSerializer::serializer();
    else if (name == QLatin1String("BVPropertyListRequestSerializer"))
        serializer = BVPropertyListRequestSerializer::serializer();
    else
        return nullptr;
    // decodeWithCoder is virtual, so the created subclass also reads its own keys.
    serializer->decodeWithCoder(coder);
    return serializer;
}
