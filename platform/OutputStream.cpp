#include "platform/OutputStream.h"

#include <QFile>

#include <cerrno>
#include <mutex>

namespace {

Error posixError(int code, const QString& description) {
    return Error(QStringLiteral("NSPOSIXErrorDomain"), code,
                 {{Error::LocalizedDescriptionKey, description}});
}

class MemoryOutputStream final : public OutputStream {
public:
    void open() override {
        std::lock_guard lock(mutex_);
        if (status_ == Status::NotOpen) status_ = Status::Open;
    }
    void close() override {
        std::lock_guard lock(mutex_);
        if (status_ != Status::Error) status_ = Status::Closed;
    }
    bool hasSpaceAvailable() const override {
        std::lock_guard lock(mutex_);
        return status_ == Status::Open;
    }
    qint64 write(const char* data, qint64 length) override {
        std::lock_guard lock(mutex_);
        if (status_ != Status::Open || length < 0) return -1;
        data_.append(data, length);
        return length;
    }
    Status streamStatus() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    std::optional<Error> streamError() const override { return std::nullopt; }
    QVariant propertyForKey(const QString& key) const override {
        std::lock_guard lock(mutex_);
        if (key == DataWrittenToMemoryStreamKey) return QVariant(data_);
        return {};
    }
    bool discardWrittenBytes() override {
        std::lock_guard lock(mutex_);
        data_.clear();
        return true;
    }

private:
    mutable std::mutex mutex_;
    Status status_ = Status::NotOpen;
    QByteArray data_;
};

class FileOutputStream final : public OutputStream {
public:
    FileOutputStream(const QString& path, bool append) : file_(path), append_(append) {}

    void open() override {
        std::lock_guard lock(mutex_);
        if (status_ != Status::NotOpen) return;
        const auto mode =
            QIODevice::WriteOnly | (append_ ? QIODevice::Append : QIODevice::Truncate);
        if (file_.open(mode)) {
            status_ = Status::Open;
        } else {
            fail(errno ? errno : EIO, file_.errorString());
        }
    }
    void close() override {
        std::lock_guard lock(mutex_);
        if (status_ == Status::Open) {
            if (!file_.flush()) fail(errno ? errno : EIO, file_.errorString());
            if (file_.isOpen()) lastOffset_ = file_.pos();
            file_.close();
            if (status_ == Status::Open) status_ = Status::Closed;
        }
    }
    bool hasSpaceAvailable() const override {
        std::lock_guard lock(mutex_);
        return status_ == Status::Open;
    }
    qint64 write(const char* data, qint64 length) override {
        std::lock_guard lock(mutex_);
        if (status_ != Status::Open || length < 0) return -1;
        const qint64 written = file_.write(data, length);
        if (written < 0) {
            fail(errno ? errno : EIO, file_.errorString());
            return -1;
        }
        return written;
    }
    Status streamStatus() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    std::optional<Error> streamError() const override {
        std::lock_guard lock(mutex_);
        return error_;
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
            ok = file_.resize(0) && file_.seek(0);
        } else {
            // Not open (yet, or any more): the file itself is emptied.
            QFile other(file_.fileName());
            ok = !other.exists() || other.resize(0);
        }
        if (!ok) fail(errno ? errno : EIO, file_.errorString());
        lastOffset_ = 0;
        return ok;
    }

private:
    void fail(int code, const QString& text) {
        status_ = Status::Error;
        error_ = posixError(code, text);
        if (file_.isOpen()) {
            lastOffset_ = file_.pos();
            file_.close();
        }
    }

    mutable std::mutex mutex_;
    QFile file_;
    bool append_;
    Status status_ = Status::NotOpen;
    std::optional<Error> error_;
    qint64 lastOffset_ = 0;
};

}  // namespace

OutputStream::~OutputStream() = default;

std::shared_ptr<OutputStream> OutputStream::outputStreamToMemory() {
    return std::make_shared<MemoryOutputStream>();
}

std::shared_ptr<OutputStream> OutputStream::outputStreamToFileAtPath(const QString& path,
                                                                     bool append) {
    return std::make_shared<FileOutputStream>(path, append);
}
