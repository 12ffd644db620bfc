#pragma once

#include "http/BVHTTPRequestSerializer.h"
#include "http/BVMultipartFormData.h"
#include "http/BVURLSessionManager.h"

#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

// A BVURLSessionManager with a base URL, a request serializer and one operation per HTTP verb.
// Each verb builds its request with the request serializer (URL strings resolved against the
// base URL), makes a task for it, resumes it and returns it; the success or failure callback
// runs when the task completes, with the response object of the response serializer.
//
// Failures: a request the serializer cannot build (an unparsable URL, a refused header...)
// and a task the session cannot make (an invalidated session, a scheme other than http or
// https) give nullptr and a failure callback with no task, asynchronously on the completion
// queue; a transport error or an answer the response serializer refuses gives the failure
// callback with the task.
//
// Threads: the verbs may be called from any thread (configure the manager first); the request
// is built on the caller's thread and the callbacks run on completionQueue() (the main queue
// when null). Lifetime as BVURLSessionManager: invalidate the session to let the manager go.
class BVHTTPSessionManager : public BVURLSessionManager {
public:
    using TaskPtr = std::shared_ptr<URLSessionDataTask>;
    using Success = std::function<void(const TaskPtr& task, const QVariant& responseObject)>;
    using HeadSuccess = std::function<void(const TaskPtr& task)>;
    using Failure = std::function<void(const TaskPtr& task, const Error& error)>;
    using ConstructingBody = std::function<void(BVMultipartFormData& formData)>;

    // A new manager without base URL and with the default configuration.
    static std::shared_ptr<BVHTTPSessionManager> manager();
    static std::shared_ptr<BVHTTPSessionManager> init();
    // An empty QUrl means no base URL. A base URL whose path is not empty and does not end
    // with "/" gets one, so that relative URL strings resolve inside that path.
    static std::shared_ptr<BVHTTPSessionManager> initWithBaseURL(const QUrl& url);
    static std::shared_ptr<BVHTTPSessionManager> initWithSessionConfiguration(
        const std::optional<URLSessionConfiguration>& configuration);
    static std::shared_ptr<BVHTTPSessionManager> initWithBaseURL(
        const QUrl& url, const std::optional<URLSessionConfiguration>& configuration);

    const QUrl& baseURL() const { return baseURL_; }
    // BVHTTPRequestSerializer::serializer() by default. Set before the verbs are used.
    std::shared_ptr<BVHTTPRequestSerializer> requestSerializer() const;
    void setRequestSerializer(std::shared_ptr<BVHTTPRequestSerializer> serializer);

    // The verbs: the resumed task, or nullptr (see Failures above).
    TaskPtr GET(const QString& URLString, const QVariant& parameters, Success success,
                Failure failure);
    // The success callback receives the task alone.
    TaskPtr HEAD(const QString& URLString, const QVariant& parameters, HeadSuccess success,
                 Failure failure);
    TaskPtr POST(const QString& URLString, const QVariant& parameters, Success success,
                 Failure failure);
    // A multipart/form-data POST, streamed by an upload task: the parameters as form fields,
    // then the parts the block appends.
    TaskPtr POST(const QString& URLString, const QVariant& parameters, ConstructingBody block,
                 Success success, Failure failure);
    TaskPtr PUT(const QString& URLString, const QVariant& parameters, Success success,
                Failure failure);
    TaskPtr PATCH(const QString& URLString, const QVariant& parameters, Success success,
                  Failure failure);
    TaskPtr DELETE(const QString& URLString, const QVariant& parameters, Success success,
                   Failure failure);
    // The task of a verb, not resumed; nullptr as the verbs.
    TaskPtr dataTaskWithHTTPMethod(const QString& method, const QString& URLString,
                                   const QVariant& parameters, Success success, Failure failure);

    // "<BVHTTPSessionManager: 0x..., baseURL: <URL or (null)>, session: <URLSession: 0x...>,
    // operationQueue: <queue>>".
    QString description() const override;

    // A new manager with the same base URL, the session's configuration and copies of both
    // serializers; every other setting at its default.
    std::shared_ptr<BVHTTPSessionManager> copy() const;

    // Archives: the session's configuration ("sessionConfiguration"), "baseURL" and both
    // serializers ("requestSerializer", "responseSerializer", each as its own archive map).
    // initWithCoder() takes the configuration, else a configuration with the archived
    // "identifier", else the default one; a serializer absent from the archive keeps its
    // default; nullptr when a configuration or serializer present cannot be decoded.
    void encodeWithCoder(QVariantMap& coder) const override;
    static std::shared_ptr<BVHTTPSessionManager> initWithCoder(const QVariantMap& coder);

protected:
    BVHTTPSessionManager(const QUrl& baseURL,
                         const std::optional<URLSessionConfiguration>& configuration);
    std::shared_ptr<BVURLSessionManager> copyManager() const override;

private:
    void reportSerializationFailure(Failure failure, const Error& error) const;
    TaskCompletionHandler completionFor(Success success, Failure failure) const;

    QUrl baseURL_;
    mutable std::mutex serializerMutex_;  // leaf lock: guards requestSerializer_ only
    std::shared_ptr<BVHTTPRequestSerializer> requestSerializer_;
};
