/*
 * Implements three OutputStream kinds behind the factory functions at the end: a memory buffer, a
 * plain file written through QFile, and a stream that writes a temporary file beside the target
 * and renames it over the target on commit(). All three keep status and error in LockedStream
 * under one leaf mutex, held for the whole body of each method. The replacing stream takes its
 * low-level write, fsync and close from a process-wide record that setFileCallsForTesting() may
 * replace; it copies that record when it opens. The base commit() and discard() only close the
 * stream.
 */
#include "platform/OutputStream.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct FileCallsHolder {
    std::mutex mutex;  // leaf lock
    OutputStream::FileCalls calls;
};
FileCallsHolder& fileCallsHolder() {
    static FileCallsHolder holder;
    return holder;
}

// The calls in place now, each filled with the system's where none is set.
OutputStream::FileCalls currentFileCalls() {
    OutputStream::FileCalls calls;
    {
        FileCallsHolder& holder = fileCallsHolder();
        std::lock_guard lock(holder.mutex);
        calls = holder.calls;
    }
    // Each unset call falls back to the system's, so a test may replace just one of them.
    if (!calls.write)
        calls.write = [](int fd, const void* data, size_t n) { return ::write(fd, data, n); };
    if (!calls.fsync) calls.fsync = [](int fd) { return ::fsync(fd); };
    if (!calls.close) calls.close = [](int fd) { return ::close(fd); };
    return calls;
}

// The status and error of each stream here, kept under the stream's one lock; each has room
// exactly while it is open.
class LockedStream : public OutputStream {
public:
    // Room exists exactly while the stream is open; a write into an open stream of either kind
    // below is not refused for space.
    bool hasSpaceAvailable() const final {
        std::lock_guard lock(mutex_);
        return status_ == Status::Open;
    }
    Status streamStatus() const final {
        std::lock_guard lock(mutex_);
        return status_;
    }
    std::optional<Error> streamError() const final {
        std::lock_guard lock(mutex_);
        return error_;
    }

protected:
    mutable std::mutex mutex_;  // leaf lock
    Status status_ = Status::NotOpen;
    std::optional<Error> error_;
};

class MemoryOutputStream final : public LockedStream {
public:
    void open() override {
        std::lock_guard lock(mutex_);
        // Only the first open counts; a closed stream stays Closed.
        if (status_ == Status::NotOpen) status_ = Status::Open;
    }
    void close() override {
        std::lock_guard lock(mutex_);
        // An Error status is kept; any other, NotOpen included, becomes Closed.
        if (status_ != Status::Error) status_ = Status::Closed;
    }
    qint64 write(const char* data, qint64 length) override {
        std::lock_guard lock(mutex_);
        // The whole length is taken at once, so the answer is either -1 or `length`.
        if (status_ != Status::Open || length < 0) return -1;
        data_.append(data, length);
        return length;
    }
    QVariant propertyForKey(const QString& key) const override {
        std::lock_guard lock(mutex_);
        // The bytes stay readable after close.
        if (key == DataWrittenToMemoryStreamKey) return QVariant(data_);
        return {};
    }
    bool discardWrittenBytes() override {
        std::lock_guard lock(mutex_);
        // Clears the bytes and leaves the status as it is, so an open stream goes on taking
        // writes.
        data_.clear();
        return true;
    }

private:
    QByteArray data_;
};

class FileOutputStream final : public LockedStream {
public:
    FileOutputStream(const QString& path, bool append) : file_(path), append_(append) {}

    void open() override {
        std::lock_guard lock(mutex_);
        if (status_ != Status::NotOpen) return;
        // Append keeps the file's contents; otherwise the file is emptied at open.
        const auto mode =
            QIODevice::WriteOnly | (append_ ? QIODevice::Append : QIODevice::Truncate);
        if (file_.open(mode)) {
            status_ = Status::Open;
        } else {
            // QFile gives no errno here, so failures are reported as EIO with QFile's text.
            fail(Error::fromErrno(EIO, file_.errorString()));
        }
    }
    void close() override {
        std::lock_guard lock(mutex_);
        if (status_ == Status::Open) {
            // A flush failure records the error but the file is still closed. fail() may already
            // have closed it and saved the offset, hence the isOpen() check; lastOffset_ lets
            // FileCurrentOffsetKey answer after close.
            if (!file_.flush()) fail(Error::fromErrno(EIO, file_.errorString()));
            if (file_.isOpen()) lastOffset_ = file_.pos();
            file_.close();
            // After a flush failure the status stays Error.
            if (status_ == Status::Open) status_ = Status::Closed;
        }
    }
    qint64 write(const char* data, qint64 length) override {
        std::lock_guard lock(mutex_);
        if (status_ != Status::Open || length < 0) return -1;
        // QFile may take fewer bytes than asked; that count is returned as it is.
        const qint64 written = file_.write(data, length);
        if (written < 0) {
            fail(Error::fromErrno(EIO, file_.errorString()));
            return -1;
        }
        return written;
    }
    QVariant propertyForKey(const QString& key) const override {
        std::lock_guard lock(mutex_);
        if (key == FileCurrentOffsetKey)
            return QVariant(qulonglong(file_.isOpen() ? file_.pos() : lastOffset_));
        return {};
    }
    bool discardWrittenBytes() override {
        std::lock_guard lock(mutex_);
        if (status_ == Status::Error) return false;
        bool ok = true;
        if (file_.isOpen()) {
            // The open file is cut to zero and the position moved back, so later writes start at
            // offset 0.
            ok = file_.resize(0) && file_.seek(0);
        } else {
            // Not open (yet, or any more): the file itself is emptied.
            QFile other(file_.fileName());
            // A file that does not exist counts as already empty.
            ok = !other.exists() || other.resize(0);
        }
        if (!ok) fail(Error::fromErrno(EIO, file_.errorString()));
        // Cleared whether or not the truncation worked.
        lastOffset_ = 0;
        return ok;
    }

private:
    // Records the error and closes the file, saving its position first for FileCurrentOffsetKey.
    void fail(Error error) {
        status_ = Status::Error;
        error_ = std::move(error);
        if (file_.isOpen()) {
            lastOffset_ = file_.pos();
            file_.close();
        }
    }

    QFile file_;
    bool append_;
    qint64 lastOffset_ = 0;
};

// The temporary file lives in the target's folder, opened once without following a link, and
// every later step names files relative to that folder: a link planted after the open cannot
// redirect the rename or the removal.
class ReplacingFileOutputStream final : public LockedStream {
public:
    ReplacingFileOutputStream(const QString& path, qint64 sizeLimit)
        : path_(path), sizeLimit_(sizeLimit) {}

    // Removes the temporary file unless commit() has put it in place, since commit() clears
    // temporary_.
    ~ReplacingFileOutputStream() override {
        std::lock_guard lock(mutex_);
        removeTemporary();
        if (folder_ >= 0) ::close(folder_);
    }

    void open() override {
        std::lock_guard lock(mutex_);
        if (status_ != Status::NotOpen) return;
        const QFileInfo info(path_);
        const QByteArray name = QFile::encodeName(info.fileName());
        // A path whose last part is empty, "." or ".." names no file; a path ending in a slash,
        // for example, gives an empty name.
        if (name.isEmpty() || name == "." || name == "..") {
            fail(EINVAL, QStringLiteral("Not a file name: %1").arg(path_));
            return;
        }
        // O_NOFOLLOW refuses a folder whose last component is a symbolic link.
        folder_ = ::open(QFile::encodeName(info.path()).constData(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder_ < 0) {
            failWithErrno("The folder of %1 could not be opened");
            return;
        }
        name_ = name;
        static const char letters[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        // Up to 100 names are tried; only EEXIST (the name is taken) leads to another try, any
        // other error stops. Each candidate is the target's name, a dot and six characters drawn
        // from the 62 letters and digits, the terminator being excluded by the minus one.
        for (int attempt = 0; attempt < 100 && file_ < 0; ++attempt) {
            QByteArray candidate = name_ + '.';
            for (int i = 0; i < 6; ++i)
                candidate += letters[QRandomGenerator::global()->bounded(int(sizeof letters) - 1)];
            // O_EXCL: a new file, never an existing one nor the target of a link.
            file_ = ::openat(folder_, candidate.constData(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (file_ >= 0) {
                temporary_ = candidate;
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (file_ < 0) {
            failWithErrno("No temporary file could be made for %1");
            return;
        }
        // Taken once here, so every write, the sync and the close of this stream use the same set.
        calls_ = currentFileCalls();
        // The mode is exactly 0600, whatever the umask.
        if (::fchmod(file_, 0600) != 0) {
            failWithErrno("The mode of %1 could not be set");
            return;
        }
        status_ = Status::Open;
    }
    void close() override {
        std::lock_guard lock(mutex_);
        // The file stays open until commit() or discard(): it is not in place yet.
        if (status_ == Status::Open) status_ = Status::Closed;
    }
    qint64 write(const char* data, qint64 length) override {
        std::lock_guard lock(mutex_);
        if (status_ != Status::Open || length < 0) return -1;
        // The limit counts bytes written since open or the last discard; a negative limit means
        // none. Example: limit 100, written_ 90, length 20: 110 > 100, so the stream fails, the
        // temporary is removed and none of the 20 bytes is written.
        if (sizeLimit_ >= 0 && written_ + length > sizeLimit_) {
            fail(EFBIG, QStringLiteral("The file would be larger than %1 bytes").arg(sizeLimit_));
            return -1;
        }
        qint64 done = 0;
        // A write may take fewer bytes than asked, so the loop goes on from where it stopped; an
        // interrupted call is tried again.
        while (done < length) {
            const ssize_t count = calls_.write(file_, data + done, size_t(length - done));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                // A zero count would make the loop spin forever; it is reported as EIO instead.
                if (count == 0) errno = EIO;
                failWithErrno("%1 could not be written");
                return -1;
            }
            done += count;
        }
        written_ += done;
        return done;
    }
    QVariant propertyForKey(const QString& key) const override {
        std::lock_guard lock(mutex_);
        // The offset is the count of bytes written, the temporary file being written from its
        // start.
        if (key == FileCurrentOffsetKey) return QVariant(qulonglong(written_));
        return {};
    }
    bool discardWrittenBytes() override {
        std::lock_guard lock(mutex_);
        if (status_ == Status::Error) return false;
        // file_ is also negative after commit() or discard(); then only the count is reset.
        if (file_ < 0) {
            // Not open yet: there is nothing to drop.
            written_ = 0;
            return true;
        }
        // Both the size and the position go back to zero, so the next write starts the file over.
        if (::ftruncate(file_, 0) != 0 || ::lseek(file_, 0, SEEK_SET) != 0) {
            failWithErrno("The bytes written to %1 could not be dropped");
            return false;
        }
        written_ = 0;
        return true;
    }
    bool commit() override {
        std::lock_guard lock(mutex_);
        // A second commit() answers true without doing anything again.
        if (committed_) return true;
        // The error was recorded by the earlier failure; false is returned and any temporary left
        // removed.
        if (status_ == Status::Error) {
            removeTemporary();
            return false;
        }
        if (file_ < 0) {
            fail(EBADF, QStringLiteral("Nothing to keep: %1 was never opened").arg(path_));
            return false;
        }
        // Through to the disk before the rename, so that a crash leaves the old file or the
        // new one whole. A file system that cannot sync says EINVAL.
        if (calls_.fsync(file_) != 0 && errno != EINVAL) {
            failWithErrno("%1 could not be written to the disk");
            return false;
        }
        // A close can report a write that failed late (a network file system): checked before
        // the file takes the target's place. The descriptor is gone whatever it answers.
        const int fd = std::exchange(file_, -1);
        if (calls_.close(fd) != 0) {
            failWithErrno("%1 could not be written to the disk");
            return false;
        }
        // Both names are relative to the folder opened in open(), and the rename replaces an
        // existing target in one step within that folder.
        if (::renameat(folder_, temporary_.constData(), folder_, name_.constData()) != 0) {
            failWithErrno("%1 could not be put in place");
            return false;
        }
        // The name now belongs to the target, so clearing it keeps removeTemporary() from
        // unlinking the new file.
        temporary_.clear();
        committed_ = true;
        status_ = Status::Closed;
        return true;
    }
    void discard() override {
        std::lock_guard lock(mutex_);
        // After a commit there is nothing left to remove, and the target stays in place; an Error
        // status is kept.
        removeTemporary();
        if (status_ == Status::Open || status_ == Status::NotOpen) status_ = Status::Closed;
    }

private:
    // Called with the lock held: fails with errno, `what` naming the path as %1.
    void failWithErrno(const char* what) {
        // An errno of 0 is reported as EIO.
        const int code = errno ? errno : EIO;
        // The text is the step's message with the path put in for %1, a colon, and the system's
        // text for the code.
        fail(code, QStringLiteral("%1: %2").arg(QString::fromLatin1(what).arg(path_),
                                                QString::fromLocal8Bit(std::strerror(code))));
    }
    void fail(int code, const QString& text) {
        status_ = Status::Error;
        error_ = Error::posix(code ? code : EIO, text);
        // Every failure removes the temporary file, so nothing half-written is left beside the
        // target.
        removeTemporary();
    }
    void removeTemporary() {
        if (file_ >= 0) {
            ::close(file_);
            file_ = -1;
        }
        if (!temporary_.isEmpty()) {
            ::unlinkat(folder_, temporary_.constData(), 0);
            temporary_.clear();
        }
    }

    const QString path_;
    const qint64 sizeLimit_;
    // Kept as bytes because openat, renameat and unlinkat take encoded names relative to folder_.
    QByteArray name_;       // the target's name in its folder
    QByteArray temporary_;  // the temporary file's name there, while it exists
    // -1 until open() succeeds; the descriptor of the target's folder, closed only by the
    // destructor.
    int folder_ = -1;
    int file_ = -1;
    OutputStream::FileCalls calls_;  // filled when the file is opened
    // Bytes written since open or the last discard; checked against sizeLimit_.
    qint64 written_ = 0;
    bool committed_ = false;
};

}  // namespace

// Reaches only replacing streams opened afterwards; those already open keep the copy they took.
void OutputStream::setFileCallsForTesting(FileCalls calls) {
    FileCallsHolder& holder = fileCallsHolder();
    std::lock_guard lock(holder.mutex);
    holder.calls = std::move(calls);
}

OutputStream::~OutputStream() = default;

// For the plain kinds closing is the commit; success means the close left no error, so a file
// stream whose flush failed answers false.
bool OutputStream::commit() {
    close();
    return streamStatus() != Status::Error;
}

// For the plain kinds the bytes already written stay where they are.
void OutputStream::discard() {
    close();
}

std::shared_ptr<OutputStream> OutputStream::outputStreamToMemory() {
    return std::make_shared<MemoryOutputStream>();
}

std::shared_ptr<OutputStream> OutputStream::outputStreamToFileAtPath(const QString& path,
                                                                     bool append) {
    return std::make_shared<FileOutputStream>(path, append);
}

std::shared_ptr<OutputStream> OutputStream::outputStreamReplacingFileAtPath(const QString& path,
                                                                            qint64 sizeLimit) {
    // A negative sizeLimit means no limit; nothing is opened until open() is called.
    return std::make_shared<ReplacingFileOutputStream>(path, sizeLimit);
}
