#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

// A mutable URL request value: URL, method, headers (case-insensitive names, order kept),
// body bytes or a body stream, time-out and the loading flags. Plain value; copies share
// the body-stream factory, never a stream.
class URLRequest {
public:
    enum class CachePolicy {
        UseProtocolCachePolicy = 0,
        ReloadIgnoringLocalCacheData = 1,
        ReturnCacheDataElseLoad = 2,
        ReturnCacheDataDontLoad = 3
    };
    enum class NetworkServiceType { Default = 0, VoIP = 1, Video = 2, Background = 3, Voice = 4 };

    // Makes a fresh stream positioned at the first body byte; called once per load
    // (again for a redirect or a resume). Returns nullptr when it cannot.
    using BodyStreamFactory = std::function<std::unique_ptr<QIODevice>()>;

    URLRequest() = default;
    explicit URLRequest(QUrl url, double timeoutInterval = 60.0);

    const QUrl& url() const { return url_; }
    void setURL(const QUrl& url) { url_ = url; }

    // "GET" unless set.
    const QString& HTTPMethod() const { return method_; }
    void setHTTPMethod(const QString& method) { method_ = method; }

    // Header lookup ignores case; setting an empty/null value removes the header.
    std::optional<QString> valueForHTTPHeaderField(const QString& field) const;
    void setValue(const QString& value, const QString& field);
    void addValue(const QString& value, const QString& field);  // appends ", value"
    const QList<QPair<QString, QString>>& allHTTPHeaderFields() const { return headers_; }
    void setAllHTTPHeaderFields(const QList<QPair<QString, QString>>& headers);

    const QByteArray& HTTPBody() const { return body_; }
    void setHTTPBody(const QByteArray& body);  // clears the body stream
    const BodyStreamFactory& HTTPBodyStream() const { return bodyStream_; }
    void setHTTPBodyStream(BodyStreamFactory factory);  // clears the body bytes

    double timeoutInterval() const { return timeout_; }
    void setTimeoutInterval(double seconds) { timeout_ = seconds; }
    CachePolicy cachePolicy() const { return cachePolicy_; }
    void setCachePolicy(CachePolicy policy) { cachePolicy_ = policy; }
    NetworkServiceType networkServiceType() const { return serviceType_; }
    void setNetworkServiceType(NetworkServiceType type) { serviceType_ = type; }
    bool allowsCellularAccess() const { return allowsCellular_; }
    void setAllowsCellularAccess(bool allows) { allowsCellular_ = allows; }
    bool HTTPShouldHandleCookies() const { return handleCookies_; }
    void setHTTPShouldHandleCookies(bool handle) { handleCookies_ = handle; }
    bool HTTPShouldUsePipelining() const { return pipelining_; }
    void setHTTPShouldUsePipelining(bool pipelining) { pipelining_ = pipelining; }

private:
    QUrl url_;
    QString method_ = QStringLiteral("GET");
    QList<QPair<QString, QString>> headers_;
    QByteArray body_;
    BodyStreamFactory bodyStream_;
    double timeout_ = 60.0;
    CachePolicy cachePolicy_ = CachePolicy::UseProtocolCachePolicy;
    NetworkServiceType serviceType_ = NetworkServiceType::Default;
    bool allowsCellular_ = true;
    bool handleCookies_ = true;
    bool pipelining_ = false;
};
