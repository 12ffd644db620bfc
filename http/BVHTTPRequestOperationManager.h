#pragma once

#include "http/BVHTTPRequestOperation.h"
#include "http/BVHTTPRequestSerializer.h"
#include "http/BVHTTPResponseSerializer.h"
#include "http/BVMultipartFormData.h"
#include "http/BVNetworkReachabilityManager.h"
#include "http/BVSecurityPolicy.h"
#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"
#include "platform/OperationQueue.h"
#include "platform/URLCredential.h"

#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

// The entry point for HTTP requests: keeps a base URL, a request serializer, a response
// serializer, a security policy, a credential and an operation queue; builds each request with
// its request serializer, wraps it in a BVHTTPRequestOperation carrying its settings, queues it
// and returns it.
//
// Lifetime: the operation queue outlives the manager. A manager may be dropped as soon as a
// verb returned; the queued operation still runs, and calls back, to its end. The manager
// cancels nothing when it goes.
//
// Threads: the verbs may be called from any thread (configure the manager first). Callbacks run
// on completionQueue() (the main thread when null) inside completionGroup(); a request that the
// request serializer cannot build is reported there too, as failure(nullptr, error), always
// after the verb has returned nullptr.
//
// Credential: credential() is given only to operations whose request goes to the base URL's
// origin (scheme, host and port). A manager without a base URL gives it to every operation,
// which uses it only for its own request's origin.
class BVHTTPRequestOperationManager
    : public std::enable_shared_from_this<BVHTTPRequestOperationManager> {
public:
    using Success = BVHTTPRequestOperation::Success;
    using Failure = BVHTTPRequestOperation::Failure;
    using HeadSuccess = std::function<void(const std::shared_ptr<BVHTTPRequestOperation>&)>;
    using ConstructingBody = std::function<void(BVMultipartFormData& formData)>;

    // A new manager without base URL.
    static std::shared_ptr<BVHTTPRequestOperationManager> manager();
    // A new manager whose base URL is url, with a "/" added to a non-empty path that does not
    // end with one. An empty QUrl means no base URL.
    static std::shared_ptr<BVHTTPRequestOperationManager> initWithBaseURL(const QUrl& url);

    virtual ~BVHTTPRequestOperationManager();

    // Settings; every setter only stores its value.
    const QUrl& baseURL() const { return baseURL_; }
    bool shouldUseCredentialStorage() const { return shouldUseCredentialStorage_; }
    void setShouldUseCredentialStorage(bool use) { shouldUseCredentialStorage_ = use; }
    // BVHTTPRequestSerializer::serializer() by default.
    const std::shared_ptr<BVHTTPRequestSerializer>& requestSerializer() const {
        return requestSerializer_;
    }
    void setRequestSerializer(std::shared_ptr<BVHTTPRequestSerializer> serializer);
    // BVJSONResponseSerializer::serializer() by default; shared (not copied) with every
    // operation the manager makes.
    const std::shared_ptr<BVHTTPResponseSerializer>& responseSerializer() const {
        return responseSerializer_;
    }
    void setResponseSerializer(std::shared_ptr<BVHTTPResponseSerializer> serializer);
    // A queue of the platform's default width, made with the manager.
    const std::shared_ptr<OperationQueue>& operationQueue() const { return operationQueue_; }
    const std::optional<URLCredential>& credential() const { return credential_; }
    void setCredential(std::optional<URLCredential> credential) {
        credential_ = std::move(credential);
    }
    // BVSecurityPolicy::defaultPolicy() by default.
    const std::shared_ptr<BVSecurityPolicy>& securityPolicy() const { return securityPolicy_; }
    void setSecurityPolicy(std::shared_ptr<BVSecurityPolicy> policy);
    // BVNetworkReachabilityManager::sharedManager(); the manager never starts or reads it.
    const std::shared_ptr<BVNetworkReachabilityManager>& reachabilityManager() const {
        return reachabilityManager_;
    }
    void setReachabilityManager(std::shared_ptr<BVNetworkReachabilityManager> manager) {
        reachabilityManager_ = std::move(manager);
    }
    // nullptr: the main queue.
    const std::shared_ptr<DispatchQueue>& completionQueue() const { return completionQueue_; }
    void setCompletionQueue(std::shared_ptr<DispatchQueue> queue) {
        completionQueue_ = std::move(queue);
    }
    // nullptr: the operations' shared group.
    const std::shared_ptr<DispatchGroup>& completionGroup() const { return completionGroup_; }
    void setCompletionGroup(std::shared_ptr<DispatchGroup> group) {
        completionGroup_ = std::move(group);
    }

    // An operation for the request with the manager's response serializer, credential rules,
    // security policy, callbacks, completion queue and group. Not queued.
    std::shared_ptr<BVHTTPRequestOperation> HTTPRequestOperationWithRequest(
        const URLRequest& request, Success success, Failure failure);

    // Resolves URLString against the base URL, builds the request with the request serializer
    // and makes its operation (not queued). When the request cannot be built, returns nullptr
    // and reports failure(nullptr, error) asynchronously on the completion queue.
    std::shared_ptr<BVHTTPRequestOperation> HTTPRequestOperationWithHTTPMethod(
        const QString& method, const QString& URLString, const QVariant& parameters,
        Success success, Failure failure);

    // The verbs: the operation of HTTPRequestOperationWithHTTPMethod for the method, added to
    // operationQueue() and returned; nullptr (nothing queued) when the request cannot be built.
    std::shared_ptr<BVHTTPRequestOperation> GET(const QString& URLString,
                                                const QVariant& parameters, Success success,
                                                Failure failure);
    // The success callback receives the operation alone.
    std::shared_ptr<BVHTTPRequestOperation> HEAD(const QString& URLString,
                                                 const QVariant& parameters, HeadSuccess success,
                                                 Failure failure);
    std::shared_ptr<BVHTTPRequestOperation> POST(const QString& URLString,
                                                 const QVariant& parameters, Success success,
                                                 Failure failure);
    // A multipart/form-data POST: the parameters as form fields, then the parts the block
    // appends.
    std::shared_ptr<BVHTTPRequestOperation> POST(const QString& URLString,
                                                 const QVariant& parameters, ConstructingBody block,
                                                 Success success, Failure failure);
    std::shared_ptr<BVHTTPRequestOperation> PUT(const QString& URLString,
                                                const QVariant& parameters, Success success,
                                                Failure failure);
    std::shared_ptr<BVHTTPRequestOperation> PATCH(const QString& URLString,
                                                  const QVariant& parameters, Success success,
                                                  Failure failure);
    std::shared_ptr<BVHTTPRequestOperation> DELETE(const QString& URLString,
                                                   const QVariant& parameters, Success success,
                                                   Failure failure);

    // "<BVHTTPRequestOperationManager: 0x..., baseURL: <absolute URL or (null)>,
    // operationQueue: <queue description>>".
    QString description() const;

    // A new manager with the same base URL, copies of both serializers and the same security
    // policy (copied); a new queue, and the other settings at their defaults.
    std::shared_ptr<BVHTTPRequestOperationManager> copy() const;

    // Archives "baseURL" and both serializers (each as its own archive map);
    // initWithCoder() rebuilds a manager from them, every other setting at its default (an
    // absent serializer too), and returns nullptr when a serializer cannot be decoded.
    static bool supportsSecureCoding() { return true; }
    void encodeWithCoder(QVariantMap& coder) const;
    static std::shared_ptr<BVHTTPRequestOperationManager> initWithCoder(const QVariantMap& coder);

protected:
    explicit BVHTTPRequestOperationManager(const QUrl& baseURL);

private:
    bool reachesOwnOrigin(const QUrl& url) const;
    void reportSerializationFailure(Failure failure, const Error& error) const;
    std::shared_ptr<BVHTTPRequestOperation> queued(std::shared_ptr<BVHTTPRequestOperation> op);

    bool shouldUseCredentialStorage_ = true;
    QUrl baseURL_;
    std::shared_ptr<BVHTTPRequestSerializer> requestSerializer_;
    std::shared_ptr<BVHTTPResponseSerializer> responseSerializer_;
    std::shared_ptr<OperationQueue> operationQueue_;
    std::optional<URLCredential> credential_;
    std::shared_ptr<BVSecurityPolicy> securityPolicy_;
    std::shared_ptr<BVNetworkReachabilityManager> reachabilityManager_;
    std::shared_ptr<DispatchQueue> completionQueue_;
    std::shared_ptr<DispatchGroup> completionGroup_;
};
