/*
 * Wraps one URLSession as its delegate and gives it task factories, a per-task delegate registry
 * and settable hooks. Each factory makes its task under one process-wide creation lock, tags it
 * with this manager's address as task description, and registers a BVURLSessionManagerTaskDelegate
 * under the task identifier; that delegate holds the completion handler and progress. Session
 * events go first to the task's delegate and then to the optional block, which is copied out under
 * settingsMutex_ so it never runs with that lock held. Managers must come from
 * initWithSessionConfiguration (or init, initWithCoder, copyManager), because setUp needs shared
 * ownership before the session can exist. A task that cannot be made still has its completion
 * handler called later, with no task and an error.
 */
#include "http/BVURLSessionManager.h"

#include "http/BVJSONResponseSerializer.h"
#include "platform/ServerTrust.h"
#include "platform/URLSessionDataTask.h"
#include "platform/URLSessionDownloadTask.h"
#include "platform/URLSessionUploadTask.h"

#include <QSet>

#include <mutex>

namespace {

// "com.brivaloe.networking.session.manager.creation": every task of every manager is made
// under it, one at a time. Creations only ever wait for it synchronously, so, as a synchronous
// dispatch onto a serial queue does, the creation runs on the caller's thread once no other
// one runs: no thread hop per task.
std::mutex& creationQueue() {
    // A function-local static, so it is built on first use and that build is thread-safe; one
    // mutex serves every manager.
    static std::mutex queue;
    return queue;
}

// Runs `make` on the calling thread while holding the creation mutex and returns its result.
// Because it runs synchronously, lambdas capturing locals by reference, as every factory here
// does, stay valid.
template <class Make>
auto createSerially(Make make) -> decltype(make()) {
    std::lock_guard serial(creationQueue());
    return make();
}

// The session's own error wins whenever it has a domain. Otherwise the result is NSURLErrorDomain
// -1 naming the request's URL; for resume data that is the URL of an empty request.
Error noTaskError(const Error& sessionError, const URLRequest& request) {
    if (!sessionError.domain().isEmpty()) return sessionError;
    return Error(QStringLiteral("NSURLErrorDomain"), -1,
                 {{Error::LocalizedDescriptionKey, QStringLiteral("The task could not be made.")},
                  {Error::FailingURLErrorKey, request.url()}});
}

// The bytes a task is expected to send: `reported`, or the request's "Content-Length" when
// the task reports TransferSizeUnknown (and the header is there).
qint64 expectedBytesToSend(const URLSessionTask& task, qint64 reported) {
    // Example: a reported 2048 is returned as is. TransferSizeUnknown with a "Content-Length"
    // header gives the parsed header value; without the header, TransferSizeUnknown comes back
    // unchanged.
    if (reported != URLSessionTask::TransferSizeUnknown) return reported;
    const auto length =
        task.originalRequest().valueForHTTPHeaderField(QStringLiteral("Content-Length"));
    return length ? HTTPURLResponse::parseContentLength(*length) : reported;
}

// These four selectors are answered only while their block is set (see respondsToSelector); every
// other answered selector is listed in alwaysAnswered().
const QString kRedirectSelector =
    QStringLiteral("URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:");
const QString kResponseSelector =
    QStringLiteral("URLSession:dataTask:didReceiveResponse:completionHandler:");
const QString kCacheSelector =
    QStringLiteral("URLSession:dataTask:willCacheResponse:completionHandler:");
const QString kBackgroundEventsSelector =
    QStringLiteral("URLSessionDidFinishEventsForBackgroundURLSession:");

// The delegate operations the manager answers whatever its blocks.
const QSet<QString>& alwaysAnswered() {
    // Built once on first use and shared read-only by every manager.
    static const QSet<QString> selectors = {
        QStringLiteral("URLSession:didBecomeInvalidWithError:"),
        QStringLiteral("URLSession:didReceiveChallenge:completionHandler:"),
        QStringLiteral("URLSession:task:didReceiveChallenge:completionHandler:"),
        QStringLiteral("URLSession:task:needNewBodyStream:"),
        QStringLiteral("URLSession:task:didSendBodyData:totalBytesSent:totalBytesExpectedToSend:"),
        QStringLiteral("URLSession:task:didCompleteWithError:"),
        QStringLiteral("URLSession:dataTask:didBecomeDownloadTask:"),
        QStringLiteral("URLSession:dataTask:didReceiveData:"),
        QStringLiteral("URLSession:downloadTask:didFinishDownloadingToURL:"),
        QStringLiteral(
            "URLSession:downloadTask:didWriteData:totalBytesWritten:totalBytesExpectedToWrite:"),
        QStringLiteral("URLSession:downloadTask:didResumeAtOffset:expectedTotalBytes:"),
    };
    return selectors;
}

}  // namespace

// Never destroyed: task completions run on worker threads, which outlive static destruction.
std::shared_ptr<DispatchGroup> BVURLSessionManagerCompletionGroup() {
    static const auto* group = new std::shared_ptr<DispatchGroup>(DispatchGroup::create());
    return *group;
}

// Every user hook, kept behind a unique_ptr and read or written only under settingsMutex_; an
// empty function means the hook is not set.
struct BVURLSessionManager::Blocks {
    SessionDidBecomeInvalid sessionDidBecomeInvalid;
    SessionDidReceiveAuthenticationChallenge sessionDidReceiveAuthenticationChallenge;
    DidFinishEventsForBackgroundURLSession didFinishEventsForBackgroundURLSession;
    TaskWillPerformHTTPRedirection taskWillPerformHTTPRedirection;
    TaskDidReceiveAuthenticationChallenge taskDidReceiveAuthenticationChallenge;
    TaskNeedNewBodyStream taskNeedNewBodyStream;
    TaskDidSendBodyData taskDidSendBodyData;
    TaskDidComplete taskDidComplete;
    DataTaskDidReceiveResponse dataTaskDidReceiveResponse;
    DataTaskDidBecomeDownloadTask dataTaskDidBecomeDownloadTask;
    DataTaskDidReceiveData dataTaskDidReceiveData;
    DataTaskWillCacheResponse dataTaskWillCacheResponse;
    DownloadTaskDidFinishDownloading downloadTaskDidFinishDownloading;
    DownloadTaskDidWriteData downloadTaskDidWriteData;
    DownloadTaskDidResume downloadTaskDidResume;
};

// A copy of one block, taken under the settings lock so that it can be called without it.
#define BV_BLOCK(name)                         \
    [this] {                                   \
        std::lock_guard guard(settingsMutex_); \
        return blocks_->name;                  \
    }()

// The session is not made here: setUp needs shared_from_this(), which only works once a shared_ptr
// owns the object. The task description is this object's address, which is how relay() tells its
// own tasks from those of other managers.
BVURLSessionManager::BVURLSessionManager(
    const std::optional<URLSessionConfiguration>& configuration)
    : sessionConfiguration_(
          configuration.value_or(URLSessionConfiguration::defaultSessionConfiguration())),
      operationQueue_(std::make_shared<OperationQueue>()),
      taskDescription_(QString::asprintf("%p", static_cast<const void*>(this))),
      responseSerializer_(BVJSONResponseSerializer::serializer()),
      securityPolicy_(BVSecurityPolicy::defaultPolicy()),
      reachabilityManager_(BVNetworkReachabilityManager::sharedManager()),
      blocks_(std::make_unique<Blocks>()) {
    // One operation at a time makes the delegate queue serial, so session events reach this
    // manager one after another.
    operationQueue_->setMaxConcurrentOperationCount(1);
}

// Must run exactly once, right after construction. It creates the session with this manager as
// delegate and operationQueue_ as the delegate queue. It then adopts any tasks the session already
// has, with no completion handler and no progress out-parameter.
void BVURLSessionManager::setUp() {
    session_ = URLSession::sessionWithConfiguration(sessionConfiguration_, shared_from_this(),
                                                    operationQueue_);
    // A session made from an identified configuration may come with tasks of its own. They
    // are taken now, before any task of this manager exists: an answer that came later, on
    // the delegate queue, could replace the delegate of a task the caller has just made.
    for (const auto& task : session_->allTasks()) {
        // Each kind gets the matching registration, so adopted upload tasks also get progress with
        // pause and cancel handlers.
        switch (task->kind()) {
            case URLSessionTask::Kind::Data:
                addDelegateForDataTask(std::static_pointer_cast<URLSessionDataTask>(task), nullptr);
                break;
            case URLSessionTask::Kind::Upload:
                addDelegateForUploadTask(std::static_pointer_cast<URLSessionUploadTask>(task),
                                         nullptr, nullptr);
                break;
            case URLSessionTask::Kind::Download:
                addDelegateForDownloadTask(std::static_pointer_cast<URLSessionDownloadTask>(task),
                                           nullptr, nullptr, nullptr);
                break;
        }
    }
    // The observers capture a weak pointer, so they do not keep the manager alive; once it is
    // gone, a late notification finds the pointer expired and does nothing.
    const std::weak_ptr<BVURLSessionManager> weak = weak_from_this();
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // Registered for every sender (nullptr). Filtering to this manager's own tasks happens in
    // relay().
    observerTokens_.append(center.addObserver(URLSessionTask::ResumeNotification, nullptr,
                                              [weak](const Notification& notification) {
                                                  if (const auto self = weak.lock())
                                                      self->taskDidResume(notification);
                                              }));
    observerTokens_.append(center.addObserver(URLSessionTask::SuspendNotification, nullptr,
                                              [weak](const Notification& notification) {
                                                  if (const auto self = weak.lock())
                                                      self->taskDidSuspend(notification);
                                              }));
}

// Removes both observers registered in setUp; tokens of a manager whose setUp never ran are simply
// absent.
BVURLSessionManager::~BVURLSessionManager() {
    for (const auto token : std::as_const(observerTokens_))
        NotificationCenter::defaultCenter().removeObserver(token);
}

std::shared_ptr<BVURLSessionManager> BVURLSessionManager::init() {
    return initWithSessionConfiguration(std::nullopt);
}

std::shared_ptr<BVURLSessionManager> BVURLSessionManager::initWithSessionConfiguration(
    const std::optional<URLSessionConfiguration>& configuration) {
    // setUp runs before the manager is returned, so callers never see a manager without a session.
    std::shared_ptr<BVURLSessionManager> manager(new BVURLSessionManager(configuration));
    manager->setUp();
    return manager;
}

// Settings.

bool BVURLSessionManager::attemptsToRecreateUploadTasksForBackgroundSessions() const {
    // Read under the settings lock because factories may call this from any thread.
    std::lock_guard guard(settingsMutex_);
    return attemptsToRecreateUploadTasks_;
}

void BVURLSessionManager::setAttemptsToRecreateUploadTasksForBackgroundSessions(bool attempts) {
    std::lock_guard guard(settingsMutex_);
    attemptsToRecreateUploadTasks_ = attempts;
}

std::shared_ptr<BVHTTPResponseSerializer> BVURLSessionManager::responseSerializer() const {
    std::lock_guard guard(settingsMutex_);
    return responseSerializer_;
}

void BVURLSessionManager::setResponseSerializer(
    std::shared_ptr<BVHTTPResponseSerializer> serializer) {
    std::lock_guard guard(settingsMutex_);
    responseSerializer_ = std::move(serializer);
}

std::shared_ptr<BVSecurityPolicy> BVURLSessionManager::securityPolicy() const {
    std::lock_guard guard(settingsMutex_);
    return securityPolicy_;
}

// The lock is let go before the pool is reset, so the session call never runs under
// settingsMutex_.
void BVURLSessionManager::setSecurityPolicy(std::shared_ptr<BVSecurityPolicy> policy) {
    {
        std::lock_guard guard(settingsMutex_);
        securityPolicy_ = std::move(policy);
    }
    // A pooled connection was judged under the former policy; later requests must not ride
    // on it.
    if (session_) session_->resetConnectionPool();
}

std::shared_ptr<BVNetworkReachabilityManager> BVURLSessionManager::reachabilityManager() const {
    std::lock_guard guard(settingsMutex_);
    return reachabilityManager_;
}

void BVURLSessionManager::setReachabilityManager(
    std::shared_ptr<BVNetworkReachabilityManager> manager) {
    std::lock_guard guard(settingsMutex_);
    reachabilityManager_ = std::move(manager);
}

std::shared_ptr<DispatchQueue> BVURLSessionManager::completionQueue() const {
    std::lock_guard guard(settingsMutex_);
    return completionQueue_;
}

void BVURLSessionManager::setCompletionQueue(std::shared_ptr<DispatchQueue> queue) {
    std::lock_guard guard(settingsMutex_);
    completionQueue_ = std::move(queue);
}

std::shared_ptr<DispatchGroup> BVURLSessionManager::completionGroup() const {
    std::lock_guard guard(settingsMutex_);
    return completionGroup_;
}

void BVURLSessionManager::setCompletionGroup(std::shared_ptr<DispatchGroup> group) {
    std::lock_guard guard(settingsMutex_);
    completionGroup_ = std::move(group);
}

#define BV_BLOCK_SETTER(Setter, Type, name)        \
    void BVURLSessionManager::Setter(Type block) { \
        std::lock_guard guard(settingsMutex_);     \
        blocks_->name = std::move(block);          \
    }
// Each setter replaces one block under settingsMutex_; passing an empty function clears it. For
// the four selector-bound blocks, that also changes the answer of respondsToSelector.
BV_BLOCK_SETTER(setSessionDidBecomeInvalidBlock, SessionDidBecomeInvalid, sessionDidBecomeInvalid)
BV_BLOCK_SETTER(setSessionDidReceiveAuthenticationChallengeBlock,
                SessionDidReceiveAuthenticationChallenge, sessionDidReceiveAuthenticationChallenge)
BV_BLOCK_SETTER(setDidFinishEventsForBackgroundURLSessionBlock,
                DidFinishEventsForBackgroundURLSession, didFinishEventsForBackgroundURLSession)
BV_BLOCK_SETTER(setTaskWillPerformHTTPRedirectionBlock, TaskWillPerformHTTPRedirection,
                taskWillPerformHTTPRedirection)
BV_BLOCK_SETTER(setTaskDidReceiveAuthenticationChallengeBlock,
                TaskDidReceiveAuthenticationChallenge, taskDidReceiveAuthenticationChallenge)
BV_BLOCK_SETTER(setTaskNeedNewBodyStreamBlock, TaskNeedNewBodyStream, taskNeedNewBodyStream)
BV_BLOCK_SETTER(setTaskDidSendBodyDataBlock, TaskDidSendBodyData, taskDidSendBodyData)
BV_BLOCK_SETTER(setTaskDidCompleteBlock, TaskDidComplete, taskDidComplete)
BV_BLOCK_SETTER(setDataTaskDidReceiveResponseBlock, DataTaskDidReceiveResponse,
                dataTaskDidReceiveResponse)
BV_BLOCK_SETTER(setDataTaskDidBecomeDownloadTaskBlock, DataTaskDidBecomeDownloadTask,
                dataTaskDidBecomeDownloadTask)
BV_BLOCK_SETTER(setDataTaskDidReceiveDataBlock, DataTaskDidReceiveData, dataTaskDidReceiveData)
BV_BLOCK_SETTER(setDataTaskWillCacheResponseBlock, DataTaskWillCacheResponse,
                dataTaskWillCacheResponse)
BV_BLOCK_SETTER(setDownloadTaskDidFinishDownloadingBlock, DownloadTaskDidFinishDownloading,
                downloadTaskDidFinishDownloading)
BV_BLOCK_SETTER(setDownloadTaskDidWriteDataBlock, DownloadTaskDidWriteData,
                downloadTaskDidWriteData)
BV_BLOCK_SETTER(setDownloadTaskDidResumeBlock, DownloadTaskDidResume, downloadTaskDidResume)
#undef BV_BLOCK_SETTER

// The registry.

std::shared_ptr<BVURLSessionManagerTaskDelegate> BVURLSessionManager::delegateForTask(
    const TaskPtr& task) const {
    // A null task, or a task with no registered delegate, gives nullptr (QHash::value returns a
    // default-constructed pointer).
    if (!task) return nullptr;
    std::lock_guard guard(lock_);
    return mutableTaskDelegatesKeyedByTaskIdentifier_.value(task->taskIdentifier());
}

void BVURLSessionManager::setDelegateForTask(
    std::shared_ptr<BVURLSessionManagerTaskDelegate> delegate, const TaskPtr& task) {
    // A null task or delegate is ignored. A second delegate for the same identifier replaces the
    // first, since QHash::insert overwrites.
    if (!task || !delegate) return;
    std::lock_guard guard(lock_);
    mutableTaskDelegatesKeyedByTaskIdentifier_.insert(task->taskIdentifier(), std::move(delegate));
}

void BVURLSessionManager::removeDelegateForTask(const TaskPtr& task) {
    if (!task) return;
    // Declared before the guard so that it is destroyed after the guard unlocks. The removed
    // delegate, and the handlers it holds, are therefore released outside lock_.
    std::shared_ptr<BVURLSessionManagerTaskDelegate> removed;
    std::lock_guard guard(lock_);
    removed = mutableTaskDelegatesKeyedByTaskIdentifier_.take(task->taskIdentifier());
}

void BVURLSessionManager::removeAllDelegates() {
    // Swapping leaves the registry empty under the lock in one step; the delegates themselves are
    // released when `removed` goes out of scope.
    QHash<quint64, std::shared_ptr<BVURLSessionManagerTaskDelegate>> removed;
    {
        std::lock_guard guard(lock_);
        removed.swap(mutableTaskDelegatesKeyedByTaskIdentifier_);
    }
    // The delegates (and the handlers they hold) are let go here, outside the lock.
}

std::shared_ptr<BVURLSessionManagerTaskDelegate> BVURLSessionManager::newTaskDelegate(
    TaskCompletionHandler completionHandler) {
    // Each delegate learns its manager and takes the handler, which may be empty, as for tasks
    // adopted in setUp.
    auto delegate = std::make_shared<BVURLSessionManagerTaskDelegate>();
    delegate->setManager(shared_from_this());
    delegate->setCompletionHandler(std::move(completionHandler));
    return delegate;
}

void BVURLSessionManager::registerTask(std::shared_ptr<BVURLSessionManagerTaskDelegate> delegate,
                                       const TaskPtr& task) {
    // Tags the task before storing it, so its resume and suspend notifications pass relay()'s
    // description check.
    task->setTaskDescription(taskDescription_);
    setDelegateForTask(std::move(delegate), task);
}

void BVURLSessionManager::addDelegateForDataTask(const DataTaskPtr& task,
                                                 TaskCompletionHandler completionHandler) {
    registerTask(newTaskDelegate(std::move(completionHandler)), task);
}

void BVURLSessionManager::addDelegateForUploadTask(
    const std::shared_ptr<URLSessionUploadTask>& task, std::shared_ptr<Progress>* progress,
    TaskCompletionHandler completionHandler) {
    auto delegate = newTaskDelegate(std::move(completionHandler));
    // The progress total is the expected upload size, falling back to the request's Content-Length
    // when the task reports it as unknown.
    delegate->progress()->setTotalUnitCount(
        expectedBytesToSend(*task, task->countOfBytesExpectedToSend()));
    // The progress handlers hold the task weakly. Pausing the progress suspends the task and
    // cancelling it cancels the task, but neither keeps a finished task alive.
    const std::weak_ptr<URLSessionTask> weakTask = task;
    delegate->progress()->setPausingHandler([weakTask] {
        if (const auto t = weakTask.lock()) t->suspend();
    });
    delegate->progress()->setCancellationHandler([weakTask] {
        if (const auto t = weakTask.lock()) t->cancel();
    });
    // The progress out-parameter is optional; nullptr skips it.
    if (progress) *progress = delegate->progress();
    registerTask(std::move(delegate), task);
}

void BVURLSessionManager::addDelegateForDownloadTask(const DownloadTaskPtr& task,
                                                     std::shared_ptr<Progress>* progress,
                                                     Destination destination,
                                                     TaskCompletionHandler completionHandler) {
    auto delegate = newTaskDelegate(std::move(completionHandler));
    // The caller's destination is wrapped as the delegate's download-finish hook, called with the
    // temporary location and the task's response. Without a destination the delegate's own
    // handling is left in place.
    if (destination) {
        delegate->setDownloadTaskDidFinishDownloading(
            [destination = std::move(destination)](
                const SessionPtr&, const DownloadTaskPtr& downloadTask, const QUrl& location) {
                return destination(location, downloadTask->response());
            });
    }
    if (progress) *progress = delegate->progress();
    registerTask(std::move(delegate), task);
}

// Factories.

BVURLSessionManager::TaskCompletionHandler BVURLSessionManager::withoutTask(
    CompletionHandler handler) {
    // Adapts the public handler, which has no task argument, to the internal form. An empty
    // handler stays empty, so reportNoTask and the delegate see no handler at all.
    if (!handler) return nullptr;
    return [handler = std::move(handler)](
               const TaskPtr&, const std::optional<HTTPURLResponse>& response,
               const QVariant& responseObject,
               const std::optional<Error>& error) { handler(response, responseObject, error); };
}

// With no handler there is nothing to report. Otherwise the handler runs asynchronously on the
// completion queue as set (possibly null), inside the completion group or the shared one, with a
// null task and no response.
void BVURLSessionManager::reportNoTask(TaskCompletionHandler completionHandler,
                                       const Error& error) const {
    if (!completionHandler) return;
    auto queue = completionQueue();
    auto group = completionGroup();
    if (!group) group = BVURLSessionManagerCompletionGroup();
    group->async(std::move(queue), [handler = std::move(completionHandler), error] {
        handler(nullptr, std::nullopt, QVariant(), error);
    });
}

BVURLSessionManager::DataTaskPtr BVURLSessionManager::makeDataTask(
    const URLRequest& request, TaskCompletionHandler completionHandler) {
    // Filled in by the session only on failure; noTaskError falls back to -1 when it stays without
    // a domain.
    Error error;
    auto task = createSerially([&] { return session_->dataTaskWithRequest(request, &error); });
    // On failure no delegate is registered and nullptr is returned; the handler still hears of it
    // later through reportNoTask.
    if (!task) {
        reportNoTask(std::move(completionHandler), noTaskError(error, request));
        return nullptr;
    }
    addDelegateForDataTask(task, std::move(completionHandler));
    return task;
}

BVURLSessionManager::DataTaskPtr BVURLSessionManager::dataTaskWithRequest(
    const URLRequest& request, CompletionHandler completionHandler) {
    return makeDataTask(request, withoutTask(std::move(completionHandler)));
}

// Kept as its own member so that the first attempt and the retries below make the upload task the
// same way.
std::shared_ptr<URLSessionUploadTask> BVURLSessionManager::sessionUploadTaskFromFile(
    const URLRequest& request, const QUrl& fileURL, Error* error) {
    return session_->uploadTaskWithRequestFromFile(request, fileURL, error);
}

std::shared_ptr<URLSessionUploadTask> BVURLSessionManager::uploadTaskWithRequestFromFile(
    const URLRequest& request, const QUrl& fileURL, std::shared_ptr<Progress>* progress,
    CompletionHandler completionHandler) {
    Error error;
    auto task = createSerially([&] { return sessionUploadTaskFromFile(request, fileURL, &error); });
    // Retries happen only when the flag is on and the configuration has an identifier. There are
    // up to three more attempts, each overwriting `error`. Example: four failures in a row report
    // the fourth error.
    if (!task && attemptsToRecreateUploadTasksForBackgroundSessions() &&
        sessionConfiguration_.identifier()) {
        // Outside the creation queue, on the caller's thread.
        for (int attempt = 0; attempt < 3 && !task; ++attempt)
            task = sessionUploadTaskFromFile(request, fileURL, &error);
    }
    if (!task) {
        // Only one of the two handler moves ever runs, because this branch returns.
        reportNoTask(withoutTask(std::move(completionHandler)), noTaskError(error, request));
        return nullptr;
    }
    addDelegateForUploadTask(task, progress, withoutTask(std::move(completionHandler)));
    return task;
}

std::shared_ptr<URLSessionUploadTask> BVURLSessionManager::uploadTaskWithRequestFromData(
    const URLRequest& request, const QByteArray& body, std::shared_ptr<Progress>* progress,
    CompletionHandler completionHandler) {
    Error error;
    auto task = createSerially(
        [&] { return session_->uploadTaskWithRequestFromData(request, body, &error); });
    if (!task) {
        reportNoTask(withoutTask(std::move(completionHandler)), noTaskError(error, request));
        return nullptr;
    }
    addDelegateForUploadTask(task, progress, withoutTask(std::move(completionHandler)));
    return task;
}

// Takes the internal handler form directly, with task argument; uploadTaskWithStreamedRequest
// adapts the public one.
std::shared_ptr<URLSessionUploadTask> BVURLSessionManager::makeStreamedUploadTask(
    const URLRequest& request, std::shared_ptr<Progress>* progress,
    TaskCompletionHandler completionHandler) {
    Error error;
    auto task =
        createSerially([&] { return session_->uploadTaskWithStreamedRequest(request, &error); });
    if (!task) {
        reportNoTask(std::move(completionHandler), noTaskError(error, request));
        return nullptr;
    }
    addDelegateForUploadTask(task, progress, std::move(completionHandler));
    return task;
}

std::shared_ptr<URLSessionUploadTask> BVURLSessionManager::uploadTaskWithStreamedRequest(
    const URLRequest& request, std::shared_ptr<Progress>* progress,
    CompletionHandler completionHandler) {
    return makeStreamedUploadTask(request, progress, withoutTask(std::move(completionHandler)));
}

BVURLSessionManager::DownloadTaskPtr BVURLSessionManager::downloadTaskWithRequest(
    const URLRequest& request, std::shared_ptr<Progress>* progress, Destination destination,
    CompletionHandler completionHandler) {
    Error error;
    auto task = createSerially([&] { return session_->downloadTaskWithRequest(request, &error); });
    if (!task) {
        reportNoTask(withoutTask(std::move(completionHandler)), noTaskError(error, request));
        return nullptr;
    }
    addDelegateForDownloadTask(task, progress, std::move(destination),
                               withoutTask(std::move(completionHandler)));
    return task;
}

// Resume data carries no request here, so a failure is reported against an empty URLRequest.
BVURLSessionManager::DownloadTaskPtr BVURLSessionManager::downloadTaskWithResumeData(
    const QByteArray& resumeData, std::shared_ptr<Progress>* progress, Destination destination,
    CompletionHandler completionHandler) {
    Error error;
    auto task =
        createSerially([&] { return session_->downloadTaskWithResumeData(resumeData, &error); });
    if (!task) {
        reportNoTask(withoutTask(std::move(completionHandler)), noTaskError(error, URLRequest()));
        return nullptr;
    }
    addDelegateForDownloadTask(task, progress, std::move(destination),
                               withoutTask(std::move(completionHandler)));
    return task;
}

// A null task or an unregistered one gives nullptr.
std::shared_ptr<Progress> BVURLSessionManager::uploadProgressForTask(const TaskPtr& task) const {
    const auto delegate = delegateForTask(task);
    return delegate ? delegate->progress() : nullptr;
}

std::shared_ptr<Progress> BVURLSessionManager::downloadProgressForTask(const TaskPtr& task) const {
    // The delegate keeps a single Progress per task, so upload and download progress are the same
    // object.
    return uploadProgressForTask(task);
}

// Task lists.

QList<BVURLSessionManager::TaskPtr> BVURLSessionManager::tasksForKeyPath(
    const QString& keyPath) const {
    // An unknown key path returns an empty list; "tasks" leaves `kind` empty and gets every kind.
    std::optional<URLSessionTask::Kind> kind;
    if (keyPath == QLatin1String("dataTasks"))
        kind = URLSessionTask::Kind::Data;
    else if (keyPath == QLatin1String("uploadTasks"))
        kind = URLSessionTask::Kind::Upload;
    else if (keyPath == QLatin1String("downloadTasks"))
        kind = URLSessionTask::Kind::Download;
    else if (keyPath != QLatin1String("tasks"))
        return {};
    // Taken once, so a single snapshot is filtered.
    const QList<TaskPtr> all = session_->allTasks();
    if (!kind) {
        // Data, upload and download tasks, in that order, as the platform lists them.
        QList<TaskPtr> joined;
        // Example: a snapshot [D1, U1, W1, D2] of data, upload and download tasks becomes [D1, D2,
        // U1, W1].
        for (auto k : {URLSessionTask::Kind::Data, URLSessionTask::Kind::Upload,
                       URLSessionTask::Kind::Download}) {
            for (const auto& task : all)
                if (task->kind() == k) joined.append(task);
        }
        return joined;
    }
    QList<TaskPtr> picked;
    for (const auto& task : all)
        if (task->kind() == *kind) picked.append(task);
    return picked;
}

QList<BVURLSessionManager::TaskPtr> BVURLSessionManager::tasks() const {
    return tasksForKeyPath(QStringLiteral("tasks"));
}
QList<BVURLSessionManager::TaskPtr> BVURLSessionManager::dataTasks() const {
    return tasksForKeyPath(QStringLiteral("dataTasks"));
}
QList<BVURLSessionManager::TaskPtr> BVURLSessionManager::uploadTasks() const {
    return tasksForKeyPath(QStringLiteral("uploadTasks"));
}
QList<BVURLSessionManager::TaskPtr> BVURLSessionManager::downloadTasks() const {
    return tasksForKeyPath(QStringLiteral("downloadTasks"));
}

// Returns at once; the work runs later on the main queue. It captures its own copy of the session
// pointer, so it runs even if the manager is gone by then.
void BVURLSessionManager::invalidateSessionCancelingTasks(bool cancelPendingTasks) {
    DispatchQueue::mainQueue()->async([session = session_, cancelPendingTasks] {
        if (cancelPendingTasks)
            session->invalidateAndCancel();
        else
            session->finishTasksAndInvalidate();
    });
}

// Resume and suspend relay.

void BVURLSessionManager::relay(const Notification& notification, const QString& name) const {
    // Only tasks post the session-task notifications, with themselves as object.
    auto task = std::static_pointer_cast<URLSessionTask>(notification.object);
    // Tasks of other managers, or with a changed description, are ignored; matching ones are
    // reposted on the main queue under this manager's name.
    if (!task || task->taskDescription() != taskDescription_) return;
    NotificationCenter::defaultCenter().postOnMainQueue(name, std::move(task));
}

void BVURLSessionManager::taskDidResume(const Notification& notification) {
    relay(notification, BVNetworkingTaskDidResumeNotification);
}

void BVURLSessionManager::taskDidSuspend(const Notification& notification) {
    relay(notification, BVNetworkingTaskDidSuspendNotification);
}

// Description, delegate questions, copying and archives.

QString BVURLSessionManager::description() const {
    // Shows the manager's and the session's addresses, then the operation queue's own description.
    return QString::asprintf("<BVURLSessionManager: %p, session: <URLSession: %p>, ",
                             static_cast<const void*>(this),
                             static_cast<const void*>(session_.get())) +
           QStringLiteral("operationQueue: %1>").arg(operationQueue_->description());
}

// Read under settingsMutex_, so the answer matches the blocks set at that moment. Example: with no
// redirection block, kRedirectSelector gives false; any selector outside the four and the fixed
// set also gives false.
bool BVURLSessionManager::respondsToSelector(const QString& selector) const {
    std::lock_guard guard(settingsMutex_);
    if (selector == kRedirectSelector) return bool(blocks_->taskWillPerformHTTPRedirection);
    if (selector == kResponseSelector) return bool(blocks_->dataTaskDidReceiveResponse);
    if (selector == kCacheSelector) return bool(blocks_->dataTaskWillCacheResponse);
    if (selector == kBackgroundEventsSelector)
        return bool(blocks_->didFinishEventsForBackgroundURLSession);
    return alwaysAnswered().contains(selector);
}

// Only the three selector-bound events and TaskNeedNewBodyStream can be reported as unimplemented;
// every other event gives true.
bool BVURLSessionManager::implementsEvent(Event event) const {
    switch (event) {
        case Event::TaskWillPerformHTTPRedirection:
            return respondsToSelector(kRedirectSelector);
        case Event::DataTaskDidReceiveResponse:
            return respondsToSelector(kResponseSelector);
        case Event::DataTaskWillCacheResponse:
            return respondsToSelector(kCacheSelector);
        case Event::TaskNeedNewBodyStream:
            // Without a block the session's own answer is the one wanted: a fresh stream
            // from the request's body.
            return bool(BV_BLOCK(taskNeedNewBodyStream));
        default:
            return true;
    }
}

// The copy shares only the session's configuration; blocks, serializer, security policy and queues
// are left at their defaults.
std::shared_ptr<BVURLSessionManager> BVURLSessionManager::copyManager() const {
    return initWithSessionConfiguration(session_->configuration());
}

// Only the configuration is archived, as bytes, so decoding restores nothing else.
void BVURLSessionManager::encodeWithCoder(QVariantMap& coder) const {
    coder.insert(QStringLiteral("sessionConfiguration"), session_->configuration().archive());
}

// Example: a missing key gives true with no configuration, hence the default one; a value that is
// not a QByteArray, or bytes fromArchive cannot read, gives false.
bool BVURLSessionManager::configurationFromCoder(
    const QVariantMap& coder, std::optional<URLSessionConfiguration>* configuration) {
    configuration->reset();
    const QVariant archived = coder.value(QStringLiteral("sessionConfiguration"));
    if (!archived.isValid()) return true;
    if (archived.metaType() != QMetaType::fromType<QByteArray>()) return false;
    *configuration = URLSessionConfiguration::fromArchive(archived.toByteArray());
    return configuration->has_value();
}

// nullptr for an archive configurationFromCoder refuses.
std::shared_ptr<BVURLSessionManager> BVURLSessionManager::initWithCoder(const QVariantMap& coder) {
    std::optional<URLSessionConfiguration> configuration;
    if (!configurationFromCoder(coder, &configuration)) return nullptr;
    return initWithSessionConfiguration(configuration);
}

// Session events.

void BVURLSessionManager::URLSessionDidBecomeInvalidWithError(const SessionPtr& session,
                                                              const std::optional<Error>& error) {
    // The user block runs first; then every task delegate is dropped without calling its handler;
    // then the notification is posted on the current thread.
    if (const auto block = BV_BLOCK(sessionDidBecomeInvalid)) block(session, error);
    removeAllDelegates();
    NotificationCenter::defaultCenter().post(BVURLSessionDidInvalidateNotification, session);
}

URLSessionAuthChallengeDisposition BVURLSessionManager::answerServerTrust(
    const URLAuthenticationChallenge& challenge, std::optional<URLCredential>* credential,
    bool taskLevel) const {
    // Server-trust answers for both the session-level and the task-level challenge.
    const URLProtectionSpace& space = challenge.protectionSpace();
    const auto policy = securityPolicy();
    // Without a policy the platform judges the trust itself.
    if (!policy) return URLSessionAuthChallengeDisposition::PerformDefaultHandling;
    if (!policy->evaluateServerTrust(ServerTrust::fromChain(space.serverTrustChain), space.host))
        return URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge;
    // An accepted trust without certificates yields no credential.
    if (!space.serverTrustChain.isEmpty())
        *credential = URLCredential::credentialForTrust(space.serverTrustChain);
    // The task-level answer is UseCredential even when no credential was made. Example: an
    // accepted, empty chain gives PerformDefaultHandling at session level and UseCredential with
    // no credential at task level.
    if (taskLevel || *credential) return URLSessionAuthChallengeDisposition::UseCredential;
    return URLSessionAuthChallengeDisposition::PerformDefaultHandling;
}

void BVURLSessionManager::URLSessionDidReceiveChallenge(
    const SessionPtr& session, const URLAuthenticationChallenge& challenge,
    ChallengeCompletionHandler completionHandler) {
    // With no block, any method other than server trust is left to default handling.
    auto disposition = URLSessionAuthChallengeDisposition::PerformDefaultHandling;
    std::optional<URLCredential> credential;
    if (const auto block = BV_BLOCK(sessionDidReceiveAuthenticationChallenge)) {
        disposition = block(session, challenge, &credential);
    } else if (challenge.protectionSpace().authenticationMethod ==
               URLProtectionSpace::AuthenticationMethodServerTrust) {
        disposition = answerServerTrust(challenge, &credential, false);
    }
    // The session's handler may be empty; it is then skipped.
    if (completionHandler) completionHandler(disposition, credential);
}

void BVURLSessionManager::URLSessionTaskDidReceiveChallenge(
    const SessionPtr& session, const TaskPtr& task, const URLAuthenticationChallenge& challenge,
    ChallengeCompletionHandler completionHandler) {
    auto disposition = URLSessionAuthChallengeDisposition::PerformDefaultHandling;
    std::optional<URLCredential> credential;
    if (const auto block = BV_BLOCK(taskDidReceiveAuthenticationChallenge)) {
        disposition = block(session, task, challenge, &credential);
    } else if (challenge.protectionSpace().authenticationMethod ==
               URLProtectionSpace::AuthenticationMethodServerTrust) {
        disposition = answerServerTrust(challenge, &credential, true);
    }
    if (completionHandler) completionHandler(disposition, credential);
}

void BVURLSessionManager::URLSessionTaskWillPerformHTTPRedirection(
    const SessionPtr& session, const TaskPtr& task, const HTTPURLResponse& response,
    const URLRequest& request, RedirectCompletionHandler completionHandler) {
    // By default the redirect is followed to the proposed request; a block may return another
    // request, or nullopt to stop.
    std::optional<URLRequest> next = request;
    if (const auto block = BV_BLOCK(taskWillPerformHTTPRedirection))
        next = block(session, task, response, request);
    if (completionHandler) completionHandler(next);
}

void BVURLSessionManager::URLSessionTaskNeedNewBodyStream(
    const SessionPtr& session, const TaskPtr& task, BodyStreamCompletionHandler completionHandler) {
    // Reached only when implementsEvent reported the event, that is, with a block set; a null
    // stream is what an empty block would hand back.
    std::shared_ptr<InputStream> stream;
    if (const auto block = BV_BLOCK(taskNeedNewBodyStream)) stream = block(session, task);
    if (completionHandler) completionHandler(std::move(stream));
}

void BVURLSessionManager::URLSessionTaskDidSendBodyData(const SessionPtr& session,
                                                        const TaskPtr& task, qint64 bytesSent,
                                                        qint64 totalBytesSent,
                                                        qint64 totalBytesExpectedToSend) {
    // Computed once, so the delegate's progress and the user block see the same expected total.
    const qint64 expected = expectedBytesToSend(*task, totalBytesExpectedToSend);
    if (const auto delegate = delegateForTask(task))
        delegate->URLSessionTaskDidSendBodyData(session, task, bytesSent, totalBytesSent, expected);
    if (const auto block = BV_BLOCK(taskDidSendBodyData))
        block(session, task, bytesSent, totalBytesSent, expected);
}

void BVURLSessionManager::URLSessionTaskDidCompleteWithError(const SessionPtr& session,
                                                             const TaskPtr& task,
                                                             const std::optional<Error>& error) {
    // The delegate completes, calling the task's completion handler, before it leaves the
    // registry. The user block runs even for tasks with no delegate.
    if (const auto delegate = delegateForTask(task)) {
        delegate->URLSessionTaskDidCompleteWithError(session, task, error);
        removeDelegateForTask(task);
    }
    if (const auto block = BV_BLOCK(taskDidComplete)) block(session, task, error);
}

void BVURLSessionManager::URLSessionDataTaskDidReceiveResponse(
    const SessionPtr& session, const DataTaskPtr& dataTask, const HTTPURLResponse& response,
    ResponseCompletionHandler completionHandler) {
    // Allow is the answer when no block is set.
    auto disposition = URLSessionResponseDisposition::Allow;
    if (const auto block = BV_BLOCK(dataTaskDidReceiveResponse))
        disposition = block(session, dataTask, response);
    if (completionHandler) completionHandler(disposition);
}

void BVURLSessionManager::URLSessionDataTaskDidBecomeDownloadTask(
    const SessionPtr& session, const DataTaskPtr& dataTask, const DownloadTaskPtr& downloadTask) {
    // The delegate moves to the download task's identifier, so its completion handler fires when
    // the download task completes.
    if (const auto delegate = delegateForTask(dataTask)) {
        removeDelegateForTask(dataTask);
        setDelegateForTask(delegate, downloadTask);
    }
    if (const auto block = BV_BLOCK(dataTaskDidBecomeDownloadTask))
        block(session, dataTask, downloadTask);
}

void BVURLSessionManager::URLSessionDataTaskDidReceiveData(const SessionPtr& session,
                                                           const DataTaskPtr& dataTask,
                                                           const QByteArray& data) {
    if (const auto delegate = delegateForTask(dataTask))
        delegate->URLSessionDataTaskDidReceiveData(session, dataTask, data);
    if (const auto block = BV_BLOCK(dataTaskDidReceiveData)) block(session, dataTask, data);
}

void BVURLSessionManager::URLSessionDataTaskWillCacheResponse(
    const SessionPtr& session, const DataTaskPtr& dataTask,
    const CachedURLResponse& proposedResponse, CacheCompletionHandler completionHandler) {
    // Without a block the proposed response is cached unchanged; a block may return nullopt to
    // cache nothing.
    std::optional<CachedURLResponse> cached = proposedResponse;
    if (const auto block = BV_BLOCK(dataTaskWillCacheResponse))
        cached = block(session, dataTask, proposedResponse);
    if (completionHandler) completionHandler(cached);
}

void BVURLSessionManager::URLSessionDidFinishEventsForBackgroundURLSession(
    const SessionPtr& session) {
    // The block is copied under the lock and then called asynchronously on the main queue; without
    // a block nothing happens.
    if (auto block = BV_BLOCK(didFinishEventsForBackgroundURLSession)) {
        DispatchQueue::mainQueue()->async([block = std::move(block), session] { block(session); });
    }
}

void BVURLSessionManager::URLSessionDownloadTaskDidFinishDownloadingToURL(
    const SessionPtr& session, const DownloadTaskPtr& downloadTask, const QUrl& location) {
    // A non-empty URL from the manager-level block wins over the delegate's own destination; an
    // empty one falls through to the delegate.
    auto delegate = delegateForTask(downloadTask);
    if (const auto block = BV_BLOCK(downloadTaskDidFinishDownloading)) {
        const QUrl destination = block(session, downloadTask, location);
        if (!destination.isEmpty()) {
            // A task of another road still has its file moved and its failure announced.
            if (!delegate) delegate = std::make_shared<BVURLSessionManagerTaskDelegate>();
            delegate->moveDownloadedFile(downloadTask, location, destination);
            return;
        }
    }
    if (delegate)
        delegate->URLSessionDownloadTaskDidFinishDownloadingToURL(session, downloadTask, location);
}

void BVURLSessionManager::URLSessionDownloadTaskDidWriteData(const SessionPtr& session,
                                                             const DownloadTaskPtr& downloadTask,
                                                             qint64 bytesWritten,
                                                             qint64 totalBytesWritten,
                                                             qint64 totalBytesExpectedToWrite) {
    // The delegate updates the task's progress before the user block sees the same numbers.
    if (const auto delegate = delegateForTask(downloadTask))
        delegate->URLSessionDownloadTaskDidWriteData(session, downloadTask, bytesWritten,
                                                     totalBytesWritten, totalBytesExpectedToWrite);
    if (const auto block = BV_BLOCK(downloadTaskDidWriteData))
        block(session, downloadTask, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
}

void BVURLSessionManager::URLSessionDownloadTaskDidResumeAtOffset(
    const SessionPtr& session, const DownloadTaskPtr& downloadTask, qint64 fileOffset,
    qint64 expectedTotalBytes) {
    // The delegate learns the resume offset first, then the user block gets the same offset and
    // expected total.
    if (const auto delegate = delegateForTask(downloadTask))
        delegate->URLSessionDownloadTaskDidResumeAtOffset(session, downloadTask, fileOffset,
                                                          expectedTotalBytes);
    if (const auto block = BV_BLOCK(downloadTaskDidResume))
        block(session, downloadTask, fileOffset, expectedTotalBytes);
}
