/*
 * Keeps the per-task state of a session manager and turns session events into one completion per
 * task. Body chunks are appended to mutableData_, and byte counts set the progress totals. A
 * finished download is given a destination by the caller's block and moved there without replacing
 * a file or following a link. URLSessionDownloadTaskDidFinishDownloadingToURL must run before
 * URLSessionTaskDidCompleteWithError, which reads the downloadFileURL_ and moveError_ it leaves.
 * Completion then runs the response serializer on a shared concurrent queue, the handler on the
 * completion queue, and a notification on the main queue, all counted by the completion group.
 */
#include "http/BVURLSessionManagerTaskDelegate.h"

#include "http/BVURLSessionManager.h"
#include "platform/NotificationCenter.h"
#include "platform/URLSessionDownloadTask.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace {

// Serializers of every manager run here, side by side. Never destroyed: task completions run on
// worker threads, which outlive static destruction.
std::shared_ptr<DispatchQueue> processingQueue() {
    // The shared_ptr lives on the heap behind a function-local static, so it is made once, even
    // when several threads call this at the same time, and its destructor never runs.
    static const auto* queue = new std::shared_ptr<DispatchQueue>(
        DispatchQueue::create(QStringLiteral("com.brivaloe.networking.session.manager.processing"),
                              DispatchQueue::Attribute::Concurrent));
    return *queue;
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    // -1 marks an empty holder: valid() is false and nothing is closed.
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // A moved-from holder is left at -1, so each descriptor is closed by one holder only.
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Closing the old descriptor here is what lets openParentFolder swap a folder for its child:
    // the child is opened from the parent first, and only then is the parent closed.
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// The file error of a failed move, with the system's own error underneath.
Error moveError(qint64 code, int posixError, const QString& source, const QString& destination) {
    const Error underlying = Error::posix(posixError);
    return Error(QStringLiteral("NSCocoaErrorDomain"), code,
                 {{Error::LocalizedDescriptionKey,
                   QStringLiteral("The downloaded file couldn't be moved to its destination.")},
                  {QStringLiteral("NSSourceFilePathErrorKey"), source},
                  {QStringLiteral("NSDestinationFilePath"), destination},
                  {Error::UnderlyingErrorKey, QVariant::fromValue(underlying)}});
}

// Maps errno to a file error code; any value not listed, such as ELOOP or ENOTDIR, gives 512.
qint64 fileErrorCode(int posixError) {
    switch (posixError) {
        case EEXIST:
            return 516;  // NSFileWriteFileExistsError
        case ENOENT:
            return 4;  // NSFileNoSuchFileError
        case EACCES:
        case EPERM:
        case EROFS:
            return 513;  // NSFileWriteNoPermissionError
        case ENOSPC:
        case EDQUOT:
            return 640;  // NSFileWriteOutOfSpaceError
        default:
            return 512;  // NSFileWriteUnknownError
    }
}

// Opens the folder that holds `path` (absolute and clean) one component at a time from the
// root, never passing through a symbolic link; the last component goes to *baseName. errno
// is set on failure.
Descriptor openParentFolder(const QString& path, QByteArray* baseName) {
    // "/tmp/a/b.zip" splits to tmp, a, b.zip: baseName becomes b.zip and the walk opens "/", then
    // tmp, then a. "/" alone leaves no parts and fails with EISDIR.
    QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        errno = EISDIR;
        return Descriptor();
    }
    *baseName = QFile::encodeName(parts.takeLast());
    // Only the root is opened without O_NOFOLLOW; each later component that is a link fails its
    // openat.
    Descriptor folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const QString& part : std::as_const(parts)) {
        // After a failed open, the loop stops and the invalid holder is returned with that
        // openat's errno.
        if (!folder.valid()) break;
        folder = Descriptor(::openat(folder.get(), QFile::encodeName(part).constData(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return folder;
}

// Repeats partial writes until all bytes are written and retries on EINTR; any other failure
// returns false with errno set. A length of 0 returns true at once.
bool writeAll(int fd, const char* bytes, ssize_t length) {
    for (ssize_t done = 0; done < length;) {
        const ssize_t written = ::write(fd, bytes + done, size_t(length - done));
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += written;
    }
    return true;
}

// Copies the source into a new file of the folder (never an existing file, never a link),
// for a source on another file system; the source is removed once the copy is whole. errno
// is set on failure, and no partial destination is left.
bool copyAcross(const QByteArray& source, int folder, const QByteArray& baseName) {
    // O_NOFOLLOW makes a source that is itself a symbolic link fail.
    Descriptor in(::open(source.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) return false;
    // O_EXCL with O_NOFOLLOW fails with EEXIST on any existing name, a dangling link included; the
    // new file gets mode 0600.
    Descriptor out(::openat(folder, baseName.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return false;
    // Copies in chunks of 256 KiB (262144 bytes).
    static constexpr ssize_t kChunk = 256 * 1024;
    QByteArray buffer(kChunk, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), size_t(kChunk));
        if (n == 0) break;
        // A read cut short by EINTR loops again. On any other failure the partial file is removed,
        // and errno is saved around unlinkat so the caller sees the read or write error.
        if ((n < 0 && errno != EINTR) || (n > 0 && !writeAll(out.get(), buffer.constData(), n))) {
            const int saved = errno;
            ::unlinkat(folder, baseName.constData(), 0);
            errno = saved;
            return false;
        }
    }
    ::unlink(source.constData());
    return true;
}

}  // namespace

BVURLSessionManagerTaskDelegate::BVURLSessionManagerTaskDelegate()
    : progress_(Progress::progressWithTotalUnitCount(0)) {}

std::optional<Error> BVURLSessionManagerTaskDelegate::moveItem(const QString& source,
                                                               const QUrl& destination) {
    // A URL that is not a local file gives an empty target and fails with 518 over EINVAL,
    // reporting the URL as given.
    const QString target = destination.isLocalFile() ? destination.toLocalFile() : QString();
    if (target.isEmpty() || !QDir::isAbsolutePath(target))
        return moveError(518, EINVAL, source, destination.toString());  // unsupported scheme
    // Lexical clean-up is exact here: no component on the way may be a link.
    const QString path = QDir::cleanPath(target);
    QByteArray baseName;
    const Descriptor folder = openParentFolder(path, &baseName);
    // Either way, ELOOP and ENOTDIR come out as 512, the code for a link in the path.
    if (!folder.valid()) {
        const int error = errno;
        // A link where a folder should be shows as ELOOP or ENOTDIR.
        return moveError(error == ELOOP || error == ENOTDIR ? 512 : fileErrorCode(error), error,
                         source, path);
    }
    // A relative source is resolved against the current directory through AT_FDCWD.
    const QByteArray from = QFile::encodeName(source);
    // RENAME_NOREPLACE makes an existing destination fail with EEXIST instead of being
    // overwritten.
    if (::renameat2(AT_FDCWD, from.constData(), folder.get(), baseName.constData(),
                    RENAME_NOREPLACE) == 0)
        return std::nullopt;
    int error = errno;
    // If linkat fails with EXDEV, its errno carries on into the cross-device copy below.
    if (error == EINVAL || error == ENOSYS) {
        // A file system without RENAME_NOREPLACE: a hard link never replaces either.
        if (::linkat(AT_FDCWD, from.constData(), folder.get(), baseName.constData(), 0) == 0) {
            ::unlink(from.constData());
            return std::nullopt;
        }
        error = errno;
    }
    if (error == EXDEV) {
        if (copyAcross(from, folder.get(), baseName)) return std::nullopt;
        error = errno;
    }
    // For example, an existing destination gives EEXIST, so the error is 516 with EEXIST
    // underneath.
    return moveError(fileErrorCode(error), error, source, path);
}

void BVURLSessionManagerTaskDelegate::moveDownloadedFile(
    const std::shared_ptr<URLSessionDownloadTask>& downloadTask, const QUrl& location,
    const QUrl& destination) {
    // Recorded before the move, so the destination is kept even when the move fails.
    downloadFileURL_ = destination;
    moveError_ = moveItem(location.toLocalFile(), destination);
    if (moveError_) {
        // Posted synchronously on the calling thread; moveError_ also makes the later completion a
        // failure.
        NotificationCenter::defaultCenter().post(
            BVURLSessionDownloadTaskDidFailToMoveFileNotification,
            std::static_pointer_cast<URLSessionTask>(downloadTask), moveError_->userInfo());
    }
}

void BVURLSessionManagerTaskDelegate::URLSessionTaskDidSendBodyData(
    const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionTask>&, qint64,
    qint64 totalBytesSent, qint64 totalBytesExpectedToSend) {
    // Total first, then completed: the progress tracks request body bytes.
    progress_->setUnitCounts(totalBytesExpectedToSend, totalBytesSent);
}

void BVURLSessionManagerTaskDelegate::URLSessionDataTaskDidReceiveData(
    const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDataTask>&,
    const QByteArray& data) {
    // Chunks pile up for the task's whole life and are copied once at completion.
    mutableData_.append(data);
}

void BVURLSessionManagerTaskDelegate::URLSessionDownloadTaskDidFinishDownloadingToURL(
    const std::shared_ptr<URLSession>& session,
    const std::shared_ptr<URLSessionDownloadTask>& downloadTask, const QUrl& location) {
    // Cleared first, so a destination or move error from an earlier finish is not carried into
    // this one.
    downloadFileURL_.clear();
    moveError_.reset();
    if (!downloadTaskDidFinishDownloading_) return;
    const QUrl destination = downloadTaskDidFinishDownloading_(session, downloadTask, location);
    // An empty destination moves nothing, so completion reports the body data, not an asset path.
    if (!destination.isEmpty()) moveDownloadedFile(downloadTask, location, destination);
}

void BVURLSessionManagerTaskDelegate::URLSessionDownloadTaskDidWriteData(
    const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDownloadTask>&, qint64,
    qint64 totalBytesWritten, qint64 totalBytesExpectedToWrite) {
    progress_->setUnitCounts(totalBytesExpectedToWrite, totalBytesWritten);
}

void BVURLSessionManagerTaskDelegate::URLSessionDownloadTaskDidResumeAtOffset(
    const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDownloadTask>&,
    qint64 fileOffset, qint64 expectedTotalBytes) {
    // The resumed offset counts as bytes already done.
    progress_->setUnitCounts(expectedTotalBytes, fileOffset);
}

void BVURLSessionManagerTaskDelegate::URLSessionTaskDidCompleteWithError(
    const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionTask>& task,
    const std::optional<Error>& error) {
    // Once the manager is gone, there is no serializer, and the main queue and the shared
    // completion group are used.
    const std::shared_ptr<BVURLSessionManager> owner = manager_.lock();
    std::shared_ptr<BVHTTPResponseSerializer> serializer;
    std::shared_ptr<DispatchQueue> queue;
    std::shared_ptr<DispatchGroup> group;
    if (owner) {
        serializer = owner->responseSerializer();
        queue = owner->completionQueue();
        group = owner->completionGroup();
    }
    if (!queue) queue = DispatchQueue::mainQueue();
    if (!group) group = BVURLSessionManagerCompletionGroup();

    QVariantMap userInfo;
    userInfo.insert(BVNetworkingTaskDidCompleteResponseSerializerKey,
                    QVariant::fromValue(serializer));
    // Copied now, because the serializer reads it later on another thread.
    const QByteArray data = mutableData_;
    if (!downloadFileURL_.isEmpty())
        userInfo.insert(BVNetworkingTaskDidCompleteAssetPathKey, downloadFileURL_);
    else
        userInfo.insert(BVNetworkingTaskDidCompleteResponseDataKey, data);

    // The group counts the completion from now on, so that a wait on it also covers a
    // serializer still running.
    group->enter();
    // Each path calls finish exactly once, which balances the enter above with one leave, after
    // the handler has run and the notification has been handed to the main queue.
    auto finish = [task, group, queue, handler = completionHandler_](
                      QVariantMap userInfo, const QVariant& responseObject,
                      const std::optional<Error>& failure) {
        queue->async(
            [task, group, handler, userInfo = std::move(userInfo), responseObject, failure] {
                if (handler)
                    handler(task, task ? task->response() : std::nullopt, responseObject, failure);
                NotificationCenter::defaultCenter().postOnMainQueue(
                    BVNetworkingTaskDidCompleteNotification, task, userInfo);
                group->leave();
            });
    };

    // A download that could not be moved where its caller wanted it has failed.
    const std::optional<Error> failure = error ? error : moveError_;
    if (failure) {
        userInfo.insert(BVNetworkingTaskDidCompleteErrorKey, QVariant::fromValue(*failure));
        // Failures skip the serializer, so the handler gets an invalid response object.
        finish(std::move(userInfo), QVariant(), failure);
        return;
    }
    processingQueue()->async([task, serializer, data, destination = downloadFileURL_,
                              userInfo = std::move(userInfo), finish]() mutable {
        std::optional<Error> serializerError;
        QVariant responseObject;
        // Without a serializer, responseObject stays invalid unless the task was a download.
        if (serializer) {
            responseObject =
                serializer->responseObjectForResponse(task->response(), data, &serializerError);
        }
        // For a download, the destination URL replaces whatever the serializer produced, but a
        // serializer error is still reported.
        if (!destination.isEmpty()) responseObject = destination;
        if (responseObject.isValid())
            userInfo.insert(BVNetworkingTaskDidCompleteSerializedResponseKey, responseObject);
        if (serializerError)
            userInfo.insert(BVNetworkingTaskDidCompleteErrorKey,
                            QVariant::fromValue(*serializerError));
        // The serializer's error goes to the handler as the failure even when a response object
        // was produced.
        finish(std::move(userInfo), responseObject, serializerError);
    });
}
