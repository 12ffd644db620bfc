#pragma once

#include "platform/Error.h"
#include "platform/OperationQueue.h"
#include "platform/URLRequest.h"
#include "platform/URLSessionConfiguration.h"
#include "platform/URLSessionDataTask.h"
#include "platform/URLSessionDelegate.h"
#include "platform/URLSessionDownloadTask.h"
#include "platform/URLSessionTask.h"
#include "platform/URLSessionUploadTask.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>

// A session of HTTP(S) transfers in the manner of NSURLSession, on the program's connection
// layer (URLConnection on the network thread "BVNetworking"), so every rule of that layer
// applies to each task: only http and https; its own redirect loop; the request time-out and
// the whole-request time limit; the cap on the answer head; decode errors; server-trust
// challenges for each new TLS connection and HTTP challenges, both answered by this
// session's delegate (see URLSessionDelegate).
//
// Connections are pooled per session (never shared with another session or with
// URLConnection users), so a TLS connection is only reused by requests of the session it was
// judged for; resetConnectionPool() starts a fresh pool (for a delegate whose trust policy
// changed): later requests never reuse a connection judged before the call.
//
// Answers: a data (or upload) task keeps nothing itself but fails with -1103 once its answer
// announces or reaches more than MaximumDataTaskResponseLength bytes; a download writes to
// disk, bounded by the disk, never held in memory.
//
// Lifetime: the session holds its delegate strongly until it has become invalid (after
// finishTasksAndInvalidate or invalidateAndCancel and its last task), then lets it go. It
// holds each task until that task completed. A session dropped by everyone while tasks run
// keeps running them (each task holds its session).
//
// Threads: every method may be called from any thread; the delegate's events run on the
// delegate queue (see URLSessionDelegate).
class URLSession : public std::enable_shared_from_this<URLSession> {
public:
    static constexpr qint64 MaximumDataTaskResponseLength = 16 * 1024 * 1024;
    // The version of the resume data made by download tasks.
    static constexpr int ResumeDataVersion = 1;

    // A session with a copy of `configuration`. `delegateQueue` null: a new queue of the
    // session's own with maxConcurrentOperationCount 1. `delegate` may be null (every event
    // then gets its default behaviour).
    static std::shared_ptr<URLSession> sessionWithConfiguration(
        const URLSessionConfiguration& configuration, std::shared_ptr<URLSessionDelegate> delegate,
        std::shared_ptr<OperationQueue> delegateQueue);
    ~URLSession();
    URLSession(const URLSession&) = delete;
    URLSession& operator=(const URLSession&) = delete;

    // A copy of the configuration the session was made with.
    URLSessionConfiguration configuration() const;
    const std::shared_ptr<OperationQueue>& delegateQueue() const { return delegateQueue_; }
    // Null after the session has become invalid.
    std::shared_ptr<URLSessionDelegate> delegate() const;

    // The task factories. Each returns a new, suspended task, or nullptr with the reason in
    // `error` (when given): NSURLErrorDomain -1000 for a request without a valid URL, -1002
    // for a scheme other than http/https, -999 once the session is invalidated;
    // uploadTaskWithRequestFromFile: -1100 for a file that cannot be opened (or no local
    // file URL); downloadTaskWithResumeData: -3001 for resume data that is malformed, of
    // another version, names no plain file of the download folder, or whose file is gone or
    // shorter than its offset. The new task takes the partial file over (under a new name), so
    // resume data serves one task.
    std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(const URLRequest& request,
                                                            Error* error = nullptr);
    std::shared_ptr<URLSessionUploadTask> uploadTaskWithRequestFromFile(const URLRequest& request,
                                                                        const QUrl& fileURL,
                                                                        Error* error = nullptr);
    std::shared_ptr<URLSessionUploadTask> uploadTaskWithRequestFromData(const URLRequest& request,
                                                                        const QByteArray& body,
                                                                        Error* error = nullptr);
    // The body is the request's HTTPBodyStream (or, when it has none, the delegate's new body
    // stream event).
    std::shared_ptr<URLSessionUploadTask> uploadTaskWithStreamedRequest(const URLRequest& request,
                                                                        Error* error = nullptr);
    std::shared_ptr<URLSessionDownloadTask> downloadTaskWithRequest(const URLRequest& request,
                                                                    Error* error = nullptr);
    std::shared_ptr<URLSessionDownloadTask> downloadTaskWithResumeData(const QByteArray& resumeData,
                                                                       Error* error = nullptr);

    using TasksHandler =
        std::function<void(const QList<std::shared_ptr<URLSessionDataTask>>& data,
                           const QList<std::shared_ptr<URLSessionUploadTask>>& upload,
                           const QList<std::shared_ptr<URLSessionDownloadTask>>& download)>;
    // Calls `handler` on the delegate queue with the tasks not yet completed, by kind, each
    // in creation order (the data list holds no upload task).
    void getTasksWithCompletionHandler(TasksHandler handler);
    // The tasks not yet completed, in creation order, at once on the calling thread.
    QList<std::shared_ptr<URLSessionTask>> allTasks() const;

    // Cancels every task (each completes once with -999), then the session becomes invalid.
    void invalidateAndCancel();
    // Lets the running and suspended tasks go on; the session becomes invalid after the last
    // has completed (at once when there is none). Factories fail from now on.
    void finishTasksAndInvalidate();
    // True once either invalidation call was made.
    bool isInvalidated() const;

    // Later requests of the session start on new connections, judged anew.
    void resetConnectionPool();

    // The private download folder (mode 0700, never a symbolic link) under the user's cache
    // folder ($XDG_CACHE_HOME, else ~/.cache) or, when that cannot be made safely, the temp
    // folder; nullopt when neither can. Resume data names files in it by base name only.
    static std::optional<QString> downloadDirectory();

private:
    struct State;
    friend class URLSessionTask;
    friend class URLSessionDownloadTask;
    friend struct URLSessionTask::Transfer;
    URLSession(const URLSessionConfiguration& configuration,
               std::shared_ptr<URLSessionDelegate> delegate,
               std::shared_ptr<OperationQueue> delegateQueue);

    template <typename TaskType>
    std::shared_ptr<TaskType> makeTask(const URLRequest& request, Error* error,
                                       const std::function<void(URLSessionTask&)>& setUp);
    // Queues an event (about `task`, or the session's own when null) for the delegate queue.
    void enqueue(std::function<void()> run, std::shared_ptr<URLSessionTask> task);
    void drain();
    void taskCompleted(const std::shared_ptr<URLSessionTask>& task);
    void becomeInvalidIfDone();
    QString poolKey() const;

    const std::shared_ptr<OperationQueue> delegateQueue_;
    std::unique_ptr<State> state_;
};
