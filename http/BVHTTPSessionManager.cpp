/*
 * Builds an HTTP session manager on top of BVURLSessionManager. Each URL string is resolved
 * against a base URL, the current request serializer turns it into a URLRequest, and that request
 * goes to a data task or a streamed upload task. The task's completion is split into success and
 * failure callbacks. A serialization failure creates no task and is reported asynchronously. The
 * verb methods resume the task before returning it, while dataTaskWithHTTPMethod leaves it
 * suspended. Copying and archiving carry the base URL, the session configuration and copies of
 * both serializers.
 */
#include "http/BVHTTPSessionManager.h"

#include "http/BVJSONResponseSerializer.h"
#include "platform/URLSessionUploadTask.h"

namespace {

// The base URL rule: a non-empty path gets a trailing "/" (whatever the query or fragment
// end with).
QUrl normalisedBaseURL(const QUrl& url) {
    if (url.isEmpty() || url.path().isEmpty() || url.path().endsWith(QLatin1Char('/'))) return url;
    QUrl normalised = url;
    // The path is taken fully encoded and set back in tolerant mode, so escapes survive as
    // written. For example, "/a%20b" becomes "/a%20b/" with no decoding or double encoding.
    normalised.setPath(url.path(QUrl::FullyEncoded) + QLatin1Char('/'), QUrl::TolerantMode);
    return normalised;
}

}  // namespace

// The constructor alone does not call setUp. Every factory here routes through initWithBaseURL,
// which calls it.
BVHTTPSessionManager::BVHTTPSessionManager(
    const QUrl& baseURL, const std::optional<URLSessionConfiguration>& configuration)
    : BVURLSessionManager(configuration),
      baseURL_(normalisedBaseURL(baseURL)),
      requestSerializer_(BVHTTPRequestSerializer::serializer()) {}

std::shared_ptr<BVHTTPSessionManager> BVHTTPSessionManager::initWithBaseURL(
    const QUrl& url, const std::optional<URLSessionConfiguration>& configuration) {
    std::shared_ptr<BVHTTPSessionManager> manager(new BVHTTPSessionManager(url, configuration));
    manager->setUp();
    return manager;
}

std::shared_ptr<BVHTTPSessionManager> BVHTTPSessionManager::manager() {
    return initWithBaseURL(QUrl(), std::nullopt);
}

std::shared_ptr<BVHTTPSessionManager> BVHTTPSessionManager::init() {
    return manager();
}

std::shared_ptr<BVHTTPSessionManager> BVHTTPSessionManager::initWithBaseURL(const QUrl& url) {
    return initWithBaseURL(url, std::nullopt);
}

std::shared_ptr<BVHTTPSessionManager> BVHTTPSessionManager::initWithSessionConfiguration(
    const std::optional<URLSessionConfiguration>& configuration) {
    return initWithBaseURL(QUrl(), configuration);
}

std::shared_ptr<BVHTTPRequestSerializer> BVHTTPSessionManager::requestSerializer() const {
    // The lock makes the read and the swap in setRequestSerializer atomic. A caller keeps the
    // serializer it got even if that serializer is replaced afterwards.
    std::lock_guard guard(serializerMutex_);
    return requestSerializer_;
}

void BVHTTPSessionManager::setRequestSerializer(
    std::shared_ptr<BVHTTPRequestSerializer> serializer) {
    std::lock_guard guard(serializerMutex_);
    requestSerializer_ = std::move(serializer);
}

void BVHTTPSessionManager::reportSerializationFailure(Failure failure, const Error& error) const {
    if (!failure) return;
    auto queue = completionQueue();
    if (!queue) queue = DispatchQueue::mainQueue();
    // The task argument is nullptr because no task was created. Dispatching asynchronously means
    // the failure never runs before the calling method has returned nullptr.
    queue->async([failure = std::move(failure), error] { failure(nullptr, error); });
}

BVHTTPSessionManager::TaskCompletionHandler BVHTTPSessionManager::completionFor(
    Success success, Failure failure) const {
    return [success = std::move(success), failure = std::move(failure)](
               const std::shared_ptr<URLSessionTask>& task, const std::optional<HTTPURLResponse>&,
               const QVariant& responseObject, const std::optional<Error>& error) {
        // Every task of this class is a data task (an upload task is one too).
        const auto dataTask = std::static_pointer_cast<URLSessionDataTask>(task);
        // The presence of an error alone picks the callback. Success may receive an invalid
        // QVariant, and the HTTP response is not passed on.
        if (error) {
            if (failure) failure(dataTask, *error);
        } else if (success) {
            success(dataTask, responseObject);
        }
    };
}

BVHTTPSessionManager::TaskPtr BVHTTPSessionManager::dataTaskWithHTTPMethod(
    const QString& method, const QString& URLString, const QVariant& parameters, Success success,
    Failure failure) {
    std::optional<Error> error;
    // The serializer is fetched once per call, so a concurrent swap cannot split one request
    // between two serializers.
    const std::optional<URLRequest> request = requestSerializer()->requestWithMethod(
        method, BVResolvedURLString(baseURL_, URLString), parameters, &error);
    if (!request) {
        reportSerializationFailure(std::move(failure), BVRequestSerializationError(error));
        return nullptr;
    }
    // The task comes back suspended; only the verb methods resume it.
    return makeDataTask(*request, completionFor(std::move(success), std::move(failure)));
}

namespace {

BVHTTPSessionManager::TaskPtr resumed(BVHTTPSessionManager::TaskPtr task) {
    // A nullptr task passes through, so every verb returns nullptr on a serialization failure.
    if (task) task->resume();
    return task;
}

}  // namespace

BVHTTPSessionManager::TaskPtr BVHTTPSessionManager::GET(const QString& URLString,
                                                        const QVariant& parameters, Success success,
                                                        Failure failure) {
    return resumed(dataTaskWithHTTPMethod(QStringLiteral("GET"), URLString, parameters,
                                          std::move(success), std::move(failure)));
}

BVHTTPSessionManager::TaskPtr BVHTTPSessionManager::HEAD(const QString& URLString,
                                                         const QVariant& parameters,
                                                         HeadSuccess success, Failure failure) {
    // The response object is dropped. The wrapper keeps the null check, so a null HEAD callback is
    // ignored.
    Success onSuccess = [success = std::move(success)](const TaskPtr& task, const QVariant&) {
        if (success) success(task);
    };
    return resumed(dataTaskWithHTTPMethod(QStringLiteral("HEAD"), URLString, parameters,
                                          std::move(onSuccess), std::move(failure)));
}

BVHTTPSessionManager::TaskPtr BVHTTPSessionManager::POST(const QString& URLString,
                                                         const QVariant& parameters,
                                                         Success success, Failure failure) {
    return resumed(dataTaskWithHTTPMethod(QStringLiteral("POST"), URLString, parameters,
                                          std::move(success), std::move(failure)));
}

BVHTTPSessionManager::TaskPtr BVHTTPSessionManager::POST(const QString& URLString,
                                                         const QVariant& parameters,
                                                         ConstructingBody block, Success success,
                                                         Failure failure) {
    std::optional<Error> error;
    // The block runs inside this call, before any task exists, and may append parts to the form.
    const std::optional<URLRequest> request = requestSerializer()->multipartFormRequestWithMethod(
        QStringLiteral("POST"), BVResolvedURLString(baseURL_, URLString), parameters, block,
        &error);
    if (!request) {
        reportSerializationFailure(std::move(failure), BVRequestSerializationError(error));
        return nullptr;
    }
    return resumed(makeStreamedUploadTask(*request, nullptr,
                                          completionFor(std::move(success), std::move(failure))));
}

BVHTTPSessionManager::TaskPtr BVHTTPSessionManager::PUT(const QString& URLString,
                                                        const QVariant& parameters, Success success,
                                                        Failure failure) {
    return resumed(dataTaskWithHTTPMethod(QStringLiteral("PUT"), URLString, parameters,
                                          std::move(success), std::move(failure)));
}

BVHTTPSessionManager::TaskPtr BVHTTPSessionManager::PATCH(const QString& URLString,
                                                          const QVariant& parameters,
                                                          Success success, Failure failure) {
    return resumed(dataTaskWithHTTPMethod(QStringLiteral("PATCH"), URLString, parameters,
                                          std::move(success), std::move(failure)));
}

BVHTTPSessionManager::TaskPtr BVHTTPSessionManager::DELETE(const QString& URLString,
                                                           const QVariant& parameters,
                                                           Success success, Failure failure) {
    return resumed(dataTaskWithHTTPMethod(QStringLiteral("DELETE"), URLString, parameters,
                                          std::move(success), std::move(failure)));
}

QString BVHTTPSessionManager::description() const {
    // The text has the form "<BVHTTPSessionManager: pointer, baseURL: URL or (null), session:
    // <URLSession: pointer>, operationQueue: description>".
    return QString::asprintf("<BVHTTPSessionManager: %p, baseURL: ",
                             static_cast<const void*>(this)) +
           (baseURL_.isEmpty() ? QStringLiteral("(null)") : baseURL_.toString(QUrl::FullyEncoded)) +
           QString::asprintf(", session: <URLSession: %p>, ",
                             static_cast<const void*>(session().get())) +
           QStringLiteral("operationQueue: %1>").arg(operationQueue()->description());
}

std::shared_ptr<BVHTTPSessionManager> BVHTTPSessionManager::copy() const {
    // The copy gets its own session, built from the same configuration. Its serializers are copies
    // too, so changing the settings of one manager leaves the other as it was.
    auto manager = initWithBaseURL(baseURL_, session()->configuration());
    if (const auto request = requestSerializer()) manager->setRequestSerializer(request->copy());
    if (const auto response = responseSerializer())
        manager->setResponseSerializer(response->copy());
    return manager;
}

std::shared_ptr<BVURLSessionManager> BVHTTPSessionManager::copyManager() const {
    return copy();
}

void BVHTTPSessionManager::encodeWithCoder(QVariantMap& coder) const {
    BVURLSessionManager::encodeWithCoder(coder);
    // Absent serializers are not written; decoding then keeps the defaults for them.
    coder.insert(QStringLiteral("baseURL"), baseURL_);
    // Every configuration of this platform has an archive form, so the "identifier" road of
    // configurations without one is only ever read.
    if (const auto request = requestSerializer()) {
        QVariantMap archived;
        request->encodeWithCoder(archived);
        coder.insert(QStringLiteral("requestSerializer"), archived);
    }
    if (const auto response = responseSerializer()) {
        QVariantMap archived;
        response->encodeWithCoder(archived);
        coder.insert(QStringLiteral("responseSerializer"), archived);
    }
}

std::shared_ptr<BVHTTPSessionManager> BVHTTPSessionManager::initWithCoder(
    const QVariantMap& coder) {
    std::optional<URLSessionConfiguration> configuration;
    // A false result refuses the archive. A true result with no configuration falls back to the
    // stored identifier, and an empty identifier leaves the default configuration.
    if (!configurationFromCoder(coder, &configuration)) return nullptr;
    if (!configuration) {
        const QString identifier = coder.value(QStringLiteral("identifier")).toString();
        if (!identifier.isEmpty())
            configuration =
                URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(identifier);
    }
    // An absent serializer keeps the default; one that cannot be decoded refuses the archive
    // (before any session is made).
    std::shared_ptr<BVHTTPRequestSerializer> request;
    if (coder.contains(QStringLiteral("requestSerializer"))) {
        request = BVHTTPRequestSerializer::initWithCoder(
            coder.value(QStringLiteral("requestSerializer")).toMap());
        if (!request) return nullptr;
    }
    std::shared_ptr<BVHTTPResponseSerializer> response;
    if (coder.contains(QStringLiteral("responseSerializer"))) {
        response = BVHTTPResponseSerializer::initWithCoder(
            coder.value(QStringLiteral("responseSerializer")).toMap());
        if (!response) return nullptr;
    }
    // A missing "baseURL" key gives an empty QUrl, which normalisation leaves empty.
    auto manager = initWithBaseURL(coder.value(QStringLiteral("baseURL")).toUrl(), configuration);
    if (request) manager->setRequestSerializer(std::move(request));
    if (response) manager->setResponseSerializer(std::move(response));
    return manager;
}
