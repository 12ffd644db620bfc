/*
 * Builds, configures and queues HTTP request operations. Each verb resolves its URL string against
 * the base URL, asks the request serializer for a request, and passes it to
 * HTTPRequestOperationWithRequest, which gives a new BVHTTPRequestOperation the manager's response
 * serializer, credential rules, security policy, callbacks, completion queue and group; queued()
 * then adds it to the operation queue. A request that cannot be built yields nullptr and an
 * asynchronous failure(nullptr, error). Copying carries the base URL, serializers and security
 * policy; archiving carries the base URL and serializers.
 */
#include "http/BVHTTPRequestOperationManager.h"

#include "http/BVJSONResponseSerializer.h"

namespace {

// The port used for origin checks: the explicit port when set, else 443 for https, 80 for http and
// -1 for any other scheme. The scheme is lowercased first, so "HTTPS" with no port also gives 443.
int effectivePort(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.port(scheme == QLatin1String("https")  ? 443
                    : scheme == QLatin1String("http") ? 80
                                                      : -1);
}

// Path, query and user info play no part; an explicit default port equals an implied one, so https
// with port 443 and https without a port are the same origin.
bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           effectivePort(a) == effectivePort(b);
}

}  // namespace

BVHTTPRequestOperationManager::BVHTTPRequestOperationManager(const QUrl& baseURL)
    : requestSerializer_(BVHTTPRequestSerializer::serializer()),
      responseSerializer_(BVJSONResponseSerializer::serializer()),
      operationQueue_(std::make_shared<OperationQueue>()),
      securityPolicy_(BVSecurityPolicy::defaultPolicy()),
      reachabilityManager_(BVNetworkReachabilityManager::sharedManager()) {
    // A non-empty path without a trailing "/" gets one, e.g. "/v1" becomes "/v1/"; a host-only URL
    // (empty path) is left alone. Both the decoded path and the whole encoded URL must lack the
    // slash, and the path is rebuilt from its encoded form in tolerant mode so existing
    // percent-escapes stay as they are.
    QUrl url = baseURL;
    if (!url.isEmpty() && !url.path().isEmpty() && !url.path().endsWith(QLatin1Char('/')) &&
        !url.toString(QUrl::FullyEncoded).endsWith(QLatin1Char('/'))) {
        url.setPath(url.path(QUrl::FullyEncoded) + QLatin1Char('/'), QUrl::TolerantMode);
    }
    baseURL_ = url;
}

BVHTTPRequestOperationManager::~BVHTTPRequestOperationManager() = default;

std::shared_ptr<BVHTTPRequestOperationManager> BVHTTPRequestOperationManager::manager() {
    // An empty QUrl means no base URL, so reachesOwnOrigin() is true for every request.
    return initWithBaseURL(QUrl());
}

std::shared_ptr<BVHTTPRequestOperationManager> BVHTTPRequestOperationManager::initWithBaseURL(
    const QUrl& url) {
    // Built with new rather than make_shared because the constructor is protected.
    return std::shared_ptr<BVHTTPRequestOperationManager>(new BVHTTPRequestOperationManager(url));
}

void BVHTTPRequestOperationManager::setRequestSerializer(
    std::shared_ptr<BVHTTPRequestSerializer> serializer) {
    requestSerializer_ = std::move(serializer);
}

void BVHTTPRequestOperationManager::setResponseSerializer(
    std::shared_ptr<BVHTTPResponseSerializer> serializer) {
    // A null serializer is stored as is; operations made afterwards then keep their own plain
    // BVHTTPResponseSerializer, since the operation's setter refuses null.
    responseSerializer_ = std::move(serializer);
}

void BVHTTPRequestOperationManager::setSecurityPolicy(std::shared_ptr<BVSecurityPolicy> policy) {
    securityPolicy_ = std::move(policy);
}

bool BVHTTPRequestOperationManager::reachesOwnOrigin(const QUrl& url) const {
    // Without a base URL every URL counts as the manager's own origin.
    return baseURL_.isEmpty() || sameOrigin(baseURL_, url);
}

std::shared_ptr<BVHTTPRequestOperation>
BVHTTPRequestOperationManager::HTTPRequestOperationWithRequest(const URLRequest& request,
                                                               Success success, Failure failure) {
    // The operation must be owned by a shared_ptr before setCompletionBlockWithSuccess, which
    // takes a weak reference to it.
    auto operation = BVHTTPRequestOperation::initWithRequest(request);
    // The same serializer object is shared with the operation, not copied.
    operation->setResponseSerializer(responseSerializer_);
    operation->setShouldUseCredentialStorage(shouldUseCredentialStorage_);
    // The credential goes only to the base URL's origin: with a base on https, a request to the
    // same host over http gets none.
    if (credential_ && reachesOwnOrigin(request.url())) operation->setCredential(*credential_);
    operation->setSecurityPolicy(securityPolicy_);
    operation->setCompletionBlockWithSuccess(std::move(success), std::move(failure));
    // Set after the completion block is installed; the block reads the queue and group when it
    // runs, not when it is stored.
    operation->setCompletionQueue(completionQueue_);
    operation->setCompletionGroup(completionGroup_);
    return operation;
}

void BVHTTPRequestOperationManager::reportSerializationFailure(Failure failure,
                                                               const Error& error) const {
    // The failure runs with a null operation, dispatched asynchronously so it always comes after
    // the verb has returned nullptr; it goes to the main queue when none is set and is not entered
    // in the completion group.
    if (!failure) return;
    auto queue = completionQueue_ ? completionQueue_ : DispatchQueue::mainQueue();
    queue->async([failure = std::move(failure), error] { failure(nullptr, error); });
}

std::shared_ptr<BVHTTPRequestOperation>
BVHTTPRequestOperationManager::HTTPRequestOperationWithHTTPMethod(const QString& method,
                                                                  const QString& URLString,
                                                                  const QVariant& parameters,
                                                                  Success success,
                                                                  Failure failure) {
    std::optional<Error> error;
    const std::optional<URLRequest> request = requestSerializer_->requestWithMethod(
        method, BVResolvedURLString(baseURL_, URLString), parameters, &error);
    if (!request) {
        reportSerializationFailure(std::move(failure), BVRequestSerializationError(error));
        return nullptr;
    }
    return HTTPRequestOperationWithRequest(*request, std::move(success), std::move(failure));
}

std::shared_ptr<BVHTTPRequestOperation> BVHTTPRequestOperationManager::queued(
    std::shared_ptr<BVHTTPRequestOperation> operation) {
    // A null operation passes through unqueued, so a verb whose request could not be built returns
    // nullptr.
    if (operation) operationQueue_->addOperation(operation);
    return operation;
}

std::shared_ptr<BVHTTPRequestOperation> BVHTTPRequestOperationManager::GET(
    const QString& URLString, const QVariant& parameters, Success success, Failure failure) {
    return queued(HTTPRequestOperationWithHTTPMethod(QStringLiteral("GET"), URLString, parameters,
                                                     std::move(success), std::move(failure)));
}

std::shared_ptr<BVHTTPRequestOperation> BVHTTPRequestOperationManager::HEAD(
    const QString& URLString, const QVariant& parameters, HeadSuccess success, Failure failure) {
    // Adapts the one-argument callback: the response object is dropped, though the response
    // serializer still judges the answer and can turn it into a failure.
    Success onSuccess = [success = std::move(success)](
                            const std::shared_ptr<BVHTTPRequestOperation>& operation,
                            const QVariant&) {
        if (success) success(operation);
    };
    return queued(HTTPRequestOperationWithHTTPMethod(QStringLiteral("HEAD"), URLString, parameters,
                                                     std::move(onSuccess), std::move(failure)));
}

std::shared_ptr<BVHTTPRequestOperation> BVHTTPRequestOperationManager::POST(
    const QString& URLString, const QVariant& parameters, Success success, Failure failure) {
    return queued(HTTPRequestOperationWithHTTPMethod(QStringLiteral("POST"), URLString, parameters,
                                                     std::move(success), std::move(failure)));
}

std::shared_ptr<BVHTTPRequestOperation> BVHTTPRequestOperationManager::POST(
    const QString& URLString, const QVariant& parameters, ConstructingBody block, Success success,
    Failure failure) {
    std::optional<Error> error;
    // The multipart request is built here directly; the block is passed to the serializer to
    // append its parts.
    const std::optional<URLRequest> request = requestSerializer_->multipartFormRequestWithMethod(
        QStringLiteral("POST"), BVResolvedURLString(baseURL_, URLString), parameters, block,
        &error);
    if (!request) {
        reportSerializationFailure(std::move(failure), BVRequestSerializationError(error));
        return nullptr;
    }
    return queued(
        HTTPRequestOperationWithRequest(*request, std::move(success), std::move(failure)));
}

std::shared_ptr<BVHTTPRequestOperation> BVHTTPRequestOperationManager::PUT(
    const QString& URLString, const QVariant& parameters, Success success, Failure failure) {
    return queued(HTTPRequestOperationWithHTTPMethod(QStringLiteral("PUT"), URLString, parameters,
                                                     std::move(success), std::move(failure)));
}

std::shared_ptr<BVHTTPRequestOperation> BVHTTPRequestOperationManager::PATCH(
    const QString& URLString, const QVariant& parameters, Success success, Failure failure) {
    return queued(HTTPRequestOperationWithHTTPMethod(QStringLiteral("PATCH"), URLString, parameters,
                                                     std::move(success), std::move(failure)));
}

std::shared_ptr<BVHTTPRequestOperation> BVHTTPRequestOperationManager::DELETE(
    const QString& URLString, const QVariant& parameters, Success success, Failure failure) {
    return queued(HTTPRequestOperationWithHTTPMethod(
        QStringLiteral("DELETE"), URLString, parameters, std::move(success), std::move(failure)));
}

QString BVHTTPRequestOperationManager::description() const {
    // The manager's address is printed in hex; an empty base URL shows as "(null)".
    return QStringLiteral("<BVHTTPRequestOperationManager: 0x%1, baseURL: %2, operationQueue: %3>")
        .arg(quintptr(this), 0, 16)
        .arg(baseURL_.isEmpty() ? QStringLiteral("(null)") : baseURL_.toString(QUrl::FullyEncoded),
             operationQueue_->description());
}

std::shared_ptr<BVHTTPRequestOperationManager> BVHTTPRequestOperationManager::copy() const {
    auto manager = initWithBaseURL(baseURL_);
    // A null serializer is not copied, so the new manager keeps its default instead. The
    // credential, credential-storage flag, completion queue and group and reachability manager are
    // not carried over, and the copy gets its own new operation queue.
    if (requestSerializer_) manager->setRequestSerializer(requestSerializer_->copy());
    if (responseSerializer_) manager->setResponseSerializer(responseSerializer_->copy());
    // A copy that silently fell back to the default policy would drop pinning.
    if (securityPolicy_) manager->setSecurityPolicy(securityPolicy_->copy());
    return manager;
}

void BVHTTPRequestOperationManager::encodeWithCoder(QVariantMap& coder) const {
    // Stored even when empty; decoding an empty URL gives a manager without a base URL.
    coder.insert(QStringLiteral("baseURL"), baseURL_);
    // A null serializer is left out of the archive, so decoding gives the default again.
    if (requestSerializer_) {
        QVariantMap request;
        requestSerializer_->encodeWithCoder(request);
        coder.insert(QStringLiteral("requestSerializer"), request);
    }
    if (responseSerializer_) {
        QVariantMap response;
        responseSerializer_->encodeWithCoder(response);
        coder.insert(QStringLiteral("responseSerializer"), response);
    }
}

std::shared_ptr<BVHTTPRequestOperationManager> BVHTTPRequestOperationManager::initWithCoder(
    const QVariantMap& coder) {
    // The constructor runs again, so the trailing "/" rule applies to the decoded URL too.
    auto manager = initWithBaseURL(coder.value(QStringLiteral("baseURL")).toUrl());
    // An absent serializer keeps the default; one that cannot be decoded refuses the archive.
    if (coder.contains(QStringLiteral("requestSerializer"))) {
        // A value that is not a map converts to an empty map, which is handed to the serializer's
        // decoder as is.
        auto request = BVHTTPRequestSerializer::initWithCoder(
            coder.value(QStringLiteral("requestSerializer")).toMap());
        if (!request) return nullptr;
        manager->setRequestSerializer(std::move(request));
    }
    if (coder.contains(QStringLiteral("responseSerializer"))) {
        auto response = BVHTTPResponseSerializer::initWithCoder(
            coder.value(QStringLiteral("responseSerializer")).toMap());
        if (!response) return nullptr;
        manager->setResponseSerializer(std::move(response));
    }
    return manager;
}
