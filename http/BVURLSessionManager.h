#pragma once

#include "http/BVHTTPResponseSerializer.h"
#include "http/BVNetworkReachabilityManager.h"
#include "http/BVSecurityPolicy.h"
#include "http/BVURLSessionManagerTaskDelegate.h"
#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/OperationQueue.h"
#include "platform/Progress.h"
#include "platform/URLSession.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

Q_DECLARE_METATYPE(std::shared_ptr<BVHTTPResponseSerializer>)

// Notifications of the session managers (default notification center).
// A task of a manager was resumed / suspended: object the task, posted on the main queue.
inline const QString BVNetworkingTaskDidResumeNotification =
    QStringLiteral("com.brivaloe.networking.task.resume");
inline const QString BVNetworkingTaskDidSuspendNotification =
    QStringLiteral("com.brivaloe.networking.task.suspend");
// A task of a manager completed: object the task, user information below, posted on the main
// queue after the task's completion handler has run.
inline const QString BVNetworkingTaskDidCompleteNotification =
    QStringLiteral("com.brivaloe.networking.task.complete");
// A manager's session became invalid: object the session, posted on the delegate queue.
inline const QString BVURLSessionDidInvalidateNotification =
    QStringLiteral("com.brivaloe.networking.session.invalidate");
// A downloaded file could not be moved: object the task, user information the move error's,
// posted on the delegate queue.
inline const QString BVURLSessionDownloadTaskDidFailToMoveFileNotification =
    QStringLiteral("com.brivaloe.networking.session.download.file-manager-error");

// User information of BVNetworkingTaskDidCompleteNotification. A key without value is absent.
// The manager's response serializer (std::shared_ptr<BVHTTPResponseSerializer>): always.
inline const QString BVNetworkingTaskDidCompleteResponseSerializerKey =
    QStringLiteral("com.brivaloe.networking.task.complete.responseserializer");
// The download's destination (QUrl), when there is one.
inline const QString BVNetworkingTaskDidCompleteAssetPathKey =
    QStringLiteral("com.brivaloe.networking.task.complete.assetpath");
// The body as it stood at completion (QByteArray, empty for an empty body), when the task has
// no download destination.
inline const QString BVNetworkingTaskDidCompleteResponseDataKey =
    QStringLiteral("com.brivaloe.networking.complete.finish.responsedata");
// The task's error, or the response serializer's (Error), when there is one.
inline const QString BVNetworkingTaskDidCompleteErrorKey =
    QStringLiteral("com.brivaloe.networking.task.complete.error");
// The response object, on success when there is one.
inline const QString BVNetworkingTaskDidCompleteSerializedResponseKey =
    QStringLiteral("com.brivaloe.networking.task.complete.serializedresponse");

// Runs HTTP exchanges as tasks of one URLSession, whose delegate it is. For each task it makes
// it keeps a BVURLSessionManagerTaskDelegate (body, progress, download destination, completion
// handler) in a registry keyed by the task identifier; at the end the answer goes through the
// response serializer and the caller's completion handler runs. It answers server-trust
// challenges with its security policy, relays the session's events as notifications, and lets
// a caller take over each event with a block.
//
// Tasks: every factory returns a task that is not resumed; the caller resumes it. A factory
// that gets no task from the session (an invalidated session, a URL that is not http or https,
// an unreadable file...) registers nothing, returns nullptr and reports the session's error to
// the completion handler, asynchronously on the completion queue.
//
// Lifetime: std::shared_ptr. The session holds its delegate, the manager, until the session
// has become invalid, so a manager lives until invalidateSessionCancelingTasks() (or the
// session's own invalidation) has run its course; dropping it then removes it from the
// notification center.
//
// Threads: every method may be called from any thread. Session events (and every event block)
// run on operationQueue(), one at a time. Completion handlers run on completionQueue() (the
// main queue when null) inside completionGroup() (BVURLSessionManagerCompletionGroup() when
// null); response serializers run on the shared concurrent processing queue. Settings are
// guarded by a leaf lock, and the task registry by another (the "session manager lock"); no
// lock is held while a block, a handler or an observer runs. The task lists read the session's
// current tasks at once; they never wait for the delegate queue.
class BVURLSessionManager : public URLSessionDelegate,
                            public std::enable_shared_from_this<BVURLSessionManager> {
public:
    using CompletionHandler =
        std::function<void(const std::optional<HTTPURLResponse>& response,
                           const QVariant& responseObject, const std::optional<Error>& error)>;
    // A download's destination for its temporary file and answer head; empty for none.
    using Destination = std::function<QUrl(const QUrl& temporaryURL,
                                           const std::optional<HTTPURLResponse>& response)>;
    using SessionPtr = std::shared_ptr<URLSession>;
    using TaskPtr = std::shared_ptr<URLSessionTask>;
    using DataTaskPtr = std::shared_ptr<URLSessionDataTask>;
    using DownloadTaskPtr = std::shared_ptr<URLSessionDownloadTask>;

    // The event blocks. A challenge block returns the disposition and may write a credential.
    using SessionDidBecomeInvalid =
        std::function<void(const SessionPtr& session, const std::optional<Error>& error)>;
    using SessionDidReceiveAuthenticationChallenge =
        std::function<URLSessionAuthChallengeDisposition(
            const SessionPtr& session, const URLAuthenticationChallenge& challenge,
            std::optional<URLCredential>* credential)>;
    using DidFinishEventsForBackgroundURLSession = std::function<void(const SessionPtr& session)>;
    // The request to follow, or nullopt to stop at the redirect answer.
    using TaskWillPerformHTTPRedirection = std::function<std::optional<URLRequest>(
        const SessionPtr& session, const TaskPtr& task, const HTTPURLResponse& response,
        const URLRequest& request)>;
    using TaskDidReceiveAuthenticationChallenge = std::function<URLSessionAuthChallengeDisposition(
        const SessionPtr& session, const TaskPtr& task, const URLAuthenticationChallenge& challenge,
        std::optional<URLCredential>* credential)>;
    using TaskNeedNewBodyStream =
        std::function<std::shared_ptr<InputStream>(const SessionPtr& session, const TaskPtr& task)>;
    using TaskDidSendBodyData =
        std::function<void(const SessionPtr& session, const TaskPtr& task, qint64 bytesSent,
                           qint64 totalBytesSent, qint64 totalBytesExpectedToSend)>;
    using TaskDidComplete = std::function<void(const SessionPtr& session, const TaskPtr& task,
                                               const std::optional<Error>& error)>;
    using DataTaskDidReceiveResponse = std::function<URLSessionResponseDisposition(
        const SessionPtr& session, const DataTaskPtr& dataTask, const HTTPURLResponse& response)>;
    using DataTaskDidBecomeDownloadTask =
        std::function<void(const SessionPtr& session, const DataTaskPtr& dataTask,
                           const DownloadTaskPtr& downloadTask)>;
    using DataTaskDidReceiveData = std::function<void(
        const SessionPtr& session, const DataTaskPtr& dataTask, const QByteArray& data)>;
    // The response to cache, or nullopt for none.
    using DataTaskWillCacheResponse = std::function<std::optional<CachedURLResponse>(
        const SessionPtr& session, const DataTaskPtr& dataTask,
        const CachedURLResponse& proposedResponse)>;
    // The destination file URL, or an empty URL to leave the choice to the task's own block.
    using DownloadTaskDidFinishDownloading = std::function<QUrl(
        const SessionPtr& session, const DownloadTaskPtr& downloadTask, const QUrl& location)>;
    using DownloadTaskDidWriteData = std::function<void(
        const SessionPtr& session, const DownloadTaskPtr& downloadTask, qint64 bytesWritten,
        qint64 totalBytesWritten, qint64 totalBytesExpectedToWrite)>;
    using DownloadTaskDidResume =
        std::function<void(const SessionPtr& session, const DownloadTaskPtr& downloadTask,
                           qint64 fileOffset, qint64 expectedTotalBytes)>;

    // A manager with the default configuration / with `configuration` (nullopt: the default).
    static std::shared_ptr<BVURLSessionManager> init();
    static std::shared_ptr<BVURLSessionManager> initWithSessionConfiguration(
        const std::optional<URLSessionConfiguration>& configuration);
    ~BVURLSessionManager() override;
    BVURLSessionManager(const BVURLSessionManager&) = delete;
    BVURLSessionManager& operator=(const BVURLSessionManager&) = delete;

    // Settings; each setter only stores its value, except setSecurityPolicy(), which also
    // makes the session's later requests open new connections, judged by the new policy.
    bool attemptsToRecreateUploadTasksForBackgroundSessions() const;
    void setAttemptsToRecreateUploadTasksForBackgroundSessions(bool attempts);
    const std::shared_ptr<URLSession>& session() const { return session_; }
    // The session's delegate queue, one operation at a time.
    const std::shared_ptr<OperationQueue>& operationQueue() const { return operationQueue_; }
    // BVJSONResponseSerializer::serializer() by default.
    std::shared_ptr<BVHTTPResponseSerializer> responseSerializer() const;
    void setResponseSerializer(std::shared_ptr<BVHTTPResponseSerializer> serializer);
    // BVSecurityPolicy::defaultPolicy() by default; judges every TLS connection of the
    // session (a null policy leaves the judgement to the system's validation).
    std::shared_ptr<BVSecurityPolicy> securityPolicy() const;
    void setSecurityPolicy(std::shared_ptr<BVSecurityPolicy> policy);
    // BVNetworkReachabilityManager::sharedManager(); never started or read by the manager.
    std::shared_ptr<BVNetworkReachabilityManager> reachabilityManager() const;
    void setReachabilityManager(std::shared_ptr<BVNetworkReachabilityManager> manager);
    // nullptr: the main queue.
    std::shared_ptr<DispatchQueue> completionQueue() const;
    void setCompletionQueue(std::shared_ptr<DispatchQueue> queue);
    // nullptr: BVURLSessionManagerCompletionGroup().
    std::shared_ptr<DispatchGroup> completionGroup() const;
    void setCompletionGroup(std::shared_ptr<DispatchGroup> group);
    // The configuration the session was made with.
    const URLSessionConfiguration& sessionConfiguration() const { return sessionConfiguration_; }

    // The manager's address ("%p"); every task the manager registers carries it as its
    // taskDescription(), which is how notifications tell the managers' tasks apart.
    const QString& taskDescriptionForSessionTasks() const { return taskDescription_; }

    // The session's tasks that have not completed (of every kind / of one kind; dataTasks()
    // holds no upload task), in creation order, read at once.
    QList<TaskPtr> tasks() const;
    QList<TaskPtr> dataTasks() const;
    QList<TaskPtr> uploadTasks() const;
    QList<TaskPtr> downloadTasks() const;

    // Task factories (see the class comment for a failure). The progress slot, when given,
    // receives the task's progress.
    DataTaskPtr dataTaskWithRequest(const URLRequest& request, CompletionHandler completionHandler);
    // With attemptsToRecreateUploadTasksForBackgroundSessions() on and a configuration with an
    // identifier, a session that makes no task is asked 3 more times.
    std::shared_ptr<URLSessionUploadTask> uploadTaskWithRequestFromFile(
        const URLRequest& request, const QUrl& fileURL, std::shared_ptr<Progress>* progress,
        CompletionHandler completionHandler);
    std::shared_ptr<URLSessionUploadTask> uploadTaskWithRequestFromData(
        const URLRequest& request, const QByteArray& body, std::shared_ptr<Progress>* progress,
        CompletionHandler completionHandler);
    std::shared_ptr<URLSessionUploadTask> uploadTaskWithStreamedRequest(
        const URLRequest& request, std::shared_ptr<Progress>* progress,
        CompletionHandler completionHandler);
    // The destination block is asked, on the delegate queue, where the finished download
    // goes; the response object of a moved download is its destination URL.
    DownloadTaskPtr downloadTaskWithRequest(const URLRequest& request,
                                            std::shared_ptr<Progress>* progress,
                                            Destination destination,
                                            CompletionHandler completionHandler);
    DownloadTaskPtr downloadTaskWithResumeData(const QByteArray& resumeData,
                                               std::shared_ptr<Progress>* progress,
                                               Destination destination,
                                               CompletionHandler completionHandler);

    // The task's progress (one object for both directions), nullptr for a task without
    // delegate.
    std::shared_ptr<Progress> uploadProgressForTask(const TaskPtr& task) const;
    std::shared_ptr<Progress> downloadProgressForTask(const TaskPtr& task) const;

    // On the main queue, asynchronously: cancels every task and invalidates the session
    // (true), or invalidates it once the running tasks have finished (false). The session's
    // did-become-invalid event then drops every task delegate left.
    void invalidateSessionCancelingTasks(bool cancelPendingTasks);

    // The event blocks; each setter only stores its block (an empty one unsets it).
    void setSessionDidBecomeInvalidBlock(SessionDidBecomeInvalid block);
    void setSessionDidReceiveAuthenticationChallengeBlock(
        SessionDidReceiveAuthenticationChallenge block);
    void setDidFinishEventsForBackgroundURLSessionBlock(
        DidFinishEventsForBackgroundURLSession block);
    void setTaskWillPerformHTTPRedirectionBlock(TaskWillPerformHTTPRedirection block);
    void setTaskDidReceiveAuthenticationChallengeBlock(TaskDidReceiveAuthenticationChallenge block);
    void setTaskNeedNewBodyStreamBlock(TaskNeedNewBodyStream block);
    void setTaskDidSendBodyDataBlock(TaskDidSendBodyData block);
    void setTaskDidCompleteBlock(TaskDidComplete block);
    void setDataTaskDidReceiveResponseBlock(DataTaskDidReceiveResponse block);
    void setDataTaskDidBecomeDownloadTaskBlock(DataTaskDidBecomeDownloadTask block);
    void setDataTaskDidReceiveDataBlock(DataTaskDidReceiveData block);
    void setDataTaskWillCacheResponseBlock(DataTaskWillCacheResponse block);
    void setDownloadTaskDidFinishDownloadingBlock(DownloadTaskDidFinishDownloading block);
    void setDownloadTaskDidWriteDataBlock(DownloadTaskDidWriteData block);
    void setDownloadTaskDidResumeBlock(DownloadTaskDidResume block);

    // "<BVURLSessionManager: 0x..., session: <URLSession: 0x...>, operationQueue: <queue>>".
    virtual QString description() const;

    // Whether the manager answers the delegate operation of that name (the platform's names,
    // "URLSession:dataTask:didReceiveResponse:completionHandler:" and so on): the redirection,
    // response, cache and background-events operations only while their block is set; every
    // other delegate operation the manager implements, always; unknown names, never.
    bool respondsToSelector(const QString& selector) const;

    // A new manager of the same class with the session's configuration; every other setting
    // (serializer, policy, blocks, queue, group, retry flag) at its default.
    std::shared_ptr<BVURLSessionManager> copy() const { return copyManager(); }

    // Archives: the session's configuration (its byte form) under "sessionConfiguration".
    // initWithCoder() makes a manager with it (the default configuration when absent), every
    // other setting at its default; nullptr when the value is not a configuration archive.
    static bool supportsSecureCoding() { return true; }
    virtual void encodeWithCoder(QVariantMap& coder) const;
    static std::shared_ptr<BVURLSessionManager> initWithCoder(const QVariantMap& coder);

    // The session's delegate operations (URLSessionDelegate), on the delegate queue.
    bool implementsEvent(Event event) const override;
    void URLSessionDidBecomeInvalidWithError(const SessionPtr& session,
                                             const std::optional<Error>& error) override;
    void URLSessionDidReceiveChallenge(const SessionPtr& session,
                                       const URLAuthenticationChallenge& challenge,
                                       ChallengeCompletionHandler completionHandler) override;
    void URLSessionTaskDidReceiveChallenge(const SessionPtr& session, const TaskPtr& task,
                                           const URLAuthenticationChallenge& challenge,
                                           ChallengeCompletionHandler completionHandler) override;
    void URLSessionTaskWillPerformHTTPRedirection(
        const SessionPtr& session, const TaskPtr& task, const HTTPURLResponse& response,
        const URLRequest& request, RedirectCompletionHandler completionHandler) override;
    void URLSessionTaskNeedNewBodyStream(const SessionPtr& session, const TaskPtr& task,
                                         BodyStreamCompletionHandler completionHandler) override;
    void URLSessionTaskDidSendBodyData(const SessionPtr& session, const TaskPtr& task,
                                       qint64 bytesSent, qint64 totalBytesSent,
                                       qint64 totalBytesExpectedToSend) override;
    void URLSessionTaskDidCompleteWithError(const SessionPtr& session, const TaskPtr& task,
                                            const std::optional<Error>& error) override;
    void URLSessionDataTaskDidReceiveResponse(const SessionPtr& session,
                                              const DataTaskPtr& dataTask,
                                              const HTTPURLResponse& response,
                                              ResponseCompletionHandler completionHandler) override;
    void URLSessionDataTaskDidReceiveData(const SessionPtr& session, const DataTaskPtr& dataTask,
                                          const QByteArray& data) override;
    void URLSessionDataTaskWillCacheResponse(const SessionPtr& session, const DataTaskPtr& dataTask,
                                             const CachedURLResponse& proposedResponse,
                                             CacheCompletionHandler completionHandler) override;
    void URLSessionDownloadTaskDidFinishDownloadingToURL(const SessionPtr& session,
                                                         const DownloadTaskPtr& downloadTask,
                                                         const QUrl& location) override;
    void URLSessionDownloadTaskDidWriteData(const SessionPtr& session,
                                            const DownloadTaskPtr& downloadTask,
                                            qint64 bytesWritten, qint64 totalBytesWritten,
                                            qint64 totalBytesExpectedToWrite) override;
    void URLSessionDownloadTaskDidResumeAtOffset(const SessionPtr& session,
                                                 const DownloadTaskPtr& downloadTask,
                                                 qint64 fileOffset,
                                                 qint64 expectedTotalBytes) override;
    // Events this platform's session never sends, kept for callers that relay them: a data
    // task that became a download task (its delegate moves to the download task), and the end
    // of a background session's events (the block runs on the main queue).
    void URLSessionDataTaskDidBecomeDownloadTask(const SessionPtr& session,
                                                 const DataTaskPtr& dataTask,
                                                 const DownloadTaskPtr& downloadTask);
    void URLSessionDidFinishEventsForBackgroundURLSession(const SessionPtr& session);

    // The registry (thread-safe).
    std::shared_ptr<BVURLSessionManagerTaskDelegate> delegateForTask(const TaskPtr& task) const;

protected:
    explicit BVURLSessionManager(const std::optional<URLSessionConfiguration>& configuration);
    // Second construction step, once the object is owned by a std::shared_ptr: makes the
    // session (this manager as its delegate) and registers the resume/suspend observers.
    void setUp();
    virtual std::shared_ptr<BVURLSessionManager> copyManager() const;
    // The configuration archived under "sessionConfiguration" (nullopt when absent); false
    // when a value is there but is no configuration archive.
    static bool configurationFromCoder(const QVariantMap& coder,
                                       std::optional<URLSessionConfiguration>* configuration);

    // Asks the session for a file upload task (one attempt; the factory repeats it for an
    // identified session when asked to).
    virtual std::shared_ptr<URLSessionUploadTask> sessionUploadTaskFromFile(
        const URLRequest& request, const QUrl& fileURL, Error* error);

    // The factories with a handler that also receives the task (used by the HTTP verbs).
    using TaskCompletionHandler = BVURLSessionManagerTaskDelegate::CompletionHandler;
    DataTaskPtr makeDataTask(const URLRequest& request, TaskCompletionHandler completionHandler);
    std::shared_ptr<URLSessionUploadTask> makeStreamedUploadTask(
        const URLRequest& request, std::shared_ptr<Progress>* progress,
        TaskCompletionHandler completionHandler);

    void setDelegateForTask(std::shared_ptr<BVURLSessionManagerTaskDelegate> delegate,
                            const TaskPtr& task);
    void removeDelegateForTask(const TaskPtr& task);
    void removeAllDelegates();
    void addDelegateForDataTask(const DataTaskPtr& task, TaskCompletionHandler completionHandler);
    void addDelegateForUploadTask(const std::shared_ptr<URLSessionUploadTask>& task,
                                  std::shared_ptr<Progress>* progress,
                                  TaskCompletionHandler completionHandler);
    void addDelegateForDownloadTask(const DownloadTaskPtr& task,
                                    std::shared_ptr<Progress>* progress, Destination destination,
                                    TaskCompletionHandler completionHandler);
    // The tasks for "tasks", "dataTasks", "uploadTasks" or "downloadTasks"; empty otherwise.
    QList<TaskPtr> tasksForKeyPath(const QString& keyPath) const;
    void taskDidResume(const Notification& notification);
    void taskDidSuspend(const Notification& notification);
    // Reports a factory's failure to make a task: handler(nullptr, nullopt, {}, error) on the
    // completion queue inside the completion group.
    void reportNoTask(TaskCompletionHandler completionHandler, const Error& error) const;

private:
    struct Blocks;
    static TaskCompletionHandler withoutTask(CompletionHandler handler);
    std::shared_ptr<BVURLSessionManagerTaskDelegate> newTaskDelegate(
        TaskCompletionHandler completionHandler);
    void registerTask(std::shared_ptr<BVURLSessionManagerTaskDelegate> delegate,
                      const TaskPtr& task);
    void relay(const Notification& notification, const QString& name) const;
    URLSessionAuthChallengeDisposition answerServerTrust(
        const URLAuthenticationChallenge& challenge, std::optional<URLCredential>* credential,
        bool taskLevel) const;

    const URLSessionConfiguration sessionConfiguration_;
    const std::shared_ptr<OperationQueue> operationQueue_;
    const QString taskDescription_;
    std::shared_ptr<URLSession> session_;

    // Settings and blocks. Leaf lock, held for a read or a write only.
    mutable std::mutex settingsMutex_;
    bool attemptsToRecreateUploadTasks_ = false;
    std::shared_ptr<BVHTTPResponseSerializer> responseSerializer_;
    std::shared_ptr<BVSecurityPolicy> securityPolicy_;
    std::shared_ptr<BVNetworkReachabilityManager> reachabilityManager_;
    std::shared_ptr<DispatchQueue> completionQueue_;
    std::shared_ptr<DispatchGroup> completionGroup_;
    std::unique_ptr<Blocks> blocks_;

    // "com.brivaloe.networking.session.manager.lock": guards the registry only; leaf lock.
    mutable std::mutex lock_;
    QHash<quint64, std::shared_ptr<BVURLSessionManagerTaskDelegate>>
        mutableTaskDelegatesKeyedByTaskIdentifier_;

    QList<NotificationCenter::Token> observerTokens_;
};

// The completion group of every manager without a group of its own (made on first use).
std::shared_ptr<DispatchGroup> BVURLSessionManagerCompletionGroup();
