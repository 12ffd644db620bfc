#pragma once

#include "platform/Error.h"
#include "platform/HTTPURLResponse.h"
#include "platform/Progress.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

class BVURLSessionManager;
class URLSession;
class URLSessionTask;
class URLSessionDataTask;
class URLSessionDownloadTask;

// The state a BVURLSessionManager keeps for one of its tasks: the answer body collected so
// far, the task's progress, the destination of a download, and the caller's completion
// handler, which it calls once when the task completes, after the manager's response
// serializer has turned the answer into a response object.
//
// Threads: the manager fills it in on the thread that makes the task, before the task is
// registered; afterwards only the session's delegate queue touches it (the manager hands
// each event on), except progress(), which is thread-safe. Owned by the manager's registry
// (std::shared_ptr), from registration until the task completes or the session becomes
// invalid.
class BVURLSessionManagerTaskDelegate {
public:
    // Called once on the manager's completion queue, inside its completion group, with the
    // task (nullptr when the manager could not make one), the task's answer head, the
    // response object (invalid when there is none) and the error.
    using CompletionHandler = std::function<void(
        const std::shared_ptr<URLSessionTask>& task, const std::optional<HTTPURLResponse>& response,
        const QVariant& responseObject, const std::optional<Error>& error)>;
    // Where a finished download goes: the destination file URL, or an empty URL for none.
    using DownloadTaskDidFinishDownloading = std::function<QUrl(
        const std::shared_ptr<URLSession>& session,
        const std::shared_ptr<URLSessionDownloadTask>& downloadTask, const QUrl& location)>;

    BVURLSessionManagerTaskDelegate();

    std::shared_ptr<BVURLSessionManager> manager() const { return manager_.lock(); }
    void setManager(const std::shared_ptr<BVURLSessionManager>& manager) { manager_ = manager; }

    // The body received so far.
    const QByteArray& mutableData() const { return mutableData_; }
    // The task's only progress; starts at total 0, completed 0.
    const std::shared_ptr<Progress>& progress() const { return progress_; }
    void setProgress(std::shared_ptr<Progress> progress) { progress_ = std::move(progress); }
    // Where the download was moved (kept also when the move failed); empty for none.
    const QUrl& downloadFileURL() const { return downloadFileURL_; }
    const DownloadTaskDidFinishDownloading& downloadTaskDidFinishDownloading() const {
        return downloadTaskDidFinishDownloading_;
    }
    void setDownloadTaskDidFinishDownloading(DownloadTaskDidFinishDownloading block) {
        downloadTaskDidFinishDownloading_ = std::move(block);
    }
    const CompletionHandler& completionHandler() const { return completionHandler_; }
    void setCompletionHandler(CompletionHandler handler) {
        completionHandler_ = std::move(handler);
    }

    // Session events handed on by the manager, on the delegate queue.
    void URLSessionTaskDidSendBodyData(const std::shared_ptr<URLSession>& session,
                                       const std::shared_ptr<URLSessionTask>& task,
                                       qint64 bytesSent, qint64 totalBytesSent,
                                       qint64 totalBytesExpectedToSend);
    // Queues the completion: the response serializer on the shared processing queue (on
    // success), then the completion handler on the completion queue, then the
    // "com.brivaloe.networking.task.complete" notification on the main queue. A download
    // whose file could not be moved completes with the move's error instead of success.
    void URLSessionTaskDidCompleteWithError(const std::shared_ptr<URLSession>& session,
                                            const std::shared_ptr<URLSessionTask>& task,
                                            const std::optional<Error>& error);
    void URLSessionDataTaskDidReceiveData(const std::shared_ptr<URLSession>& session,
                                          const std::shared_ptr<URLSessionDataTask>& dataTask,
                                          const QByteArray& data);
    // Asks downloadTaskDidFinishDownloading() for the destination and moves the file there.
    void URLSessionDownloadTaskDidFinishDownloadingToURL(
        const std::shared_ptr<URLSession>& session,
        const std::shared_ptr<URLSessionDownloadTask>& downloadTask, const QUrl& location);
    void URLSessionDownloadTaskDidWriteData(
        const std::shared_ptr<URLSession>& session,
        const std::shared_ptr<URLSessionDownloadTask>& downloadTask, qint64 bytesWritten,
        qint64 totalBytesWritten, qint64 totalBytesExpectedToWrite);
    void URLSessionDownloadTaskDidResumeAtOffset(
        const std::shared_ptr<URLSession>& session,
        const std::shared_ptr<URLSessionDownloadTask>& downloadTask, qint64 fileOffset,
        qint64 expectedTotalBytes);

    // Records `destination` as downloadFileURL() and moves the downloaded file there; on
    // failure posts "com.brivaloe.networking.session.download.file-manager-error" (object:
    // the task; user information: the error's) on the calling thread, and the task will
    // complete with that error. Used by the manager's own destination block too.
    void moveDownloadedFile(const std::shared_ptr<URLSessionDownloadTask>& downloadTask,
                            const QUrl& location, const QUrl& destination);

    // Moves the file at `source` (a local path) to `destination` (a local file URL) the way a
    // finished download is moved: never over an existing file, never through a symbolic link
    // anywhere on the destination's path (each folder is opened without following links), by
    // a rename, or by a copy when the two lie on different file systems. nullopt on success,
    // else a "NSCocoaErrorDomain" error (516 exists, 4 no such file, 513 no permission, 640
    // out of space, 518 not a local file URL, 512 anything else, a symbolic link included)
    // with the POSIX error underneath and both paths. Thread: any.
    static std::optional<Error> moveItem(const QString& source, const QUrl& destination);

private:
    std::weak_ptr<BVURLSessionManager> manager_;
    QByteArray mutableData_;
    std::shared_ptr<Progress> progress_;
    QUrl downloadFileURL_;
    std::optional<Error> moveError_;
    DownloadTaskDidFinishDownloading downloadTaskDidFinishDownloading_;
    CompletionHandler completionHandler_;
};
