/*
 * Backs a stream with either a copied byte array or a file path. makeDevice() builds a fresh
 * QBuffer or QFile from that source, and open() keeps one such device for read(), which moves the
 * status from Open to AtEnd or Error.
 */
#include "platform/InputStream.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

InputStream::~InputStream() = default;

std::shared_ptr<InputStream> InputStream::inputStreamWithData(const QByteArray& data) {
    std::shared_ptr<InputStream> stream(new InputStream);
    stream->data_ = data;
    return stream;
}

std::shared_ptr<InputStream> InputStream::inputStreamWithFileAtPath(const QString& path) {
    std::shared_ptr<InputStream> stream(new InputStream);
    stream->path_ = path;
    return stream;
}

std::unique_ptr<QIODevice> InputStream::makeDevice() const {
    if (data_) {
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(*data_);
        buffer->open(QIODevice::ReadOnly);
        return buffer;
    }
    auto file = std::make_unique<QFile>(path_);
    if (!file->open(QIODevice::ReadOnly)) return nullptr;
    return file;
}

qint64 InputStream::length() const {
    if (data_) return data_->size();
    const QFileInfo info(path_);
    return info.exists() ? info.size() : -1;
}

void InputStream::open() {
    // Only a NotOpen stream opens; calling open() again after close() or after an error does
    // nothing.
    if (status_ != Status::NotOpen) return;
    device_ = makeDevice();
    if (device_) {
        status_ = Status::Open;
    } else {
        status_ = Status::Error;
        // Error::fromErrno() reads the current errno and falls back to ENOENT when errno is 0.
        error_ =
            Error::fromErrno(ENOENT, QStringLiteral("The file could not be opened: %1").arg(path_));
    }
}

void InputStream::close() {
    if (device_) device_->close();
    device_.reset();
    // An Error status survives close(), so streamError() still explains what went wrong.
    if (status_ != Status::Error) status_ = Status::Closed;
}

qint64 InputStream::read(char* buffer, qint64 maxLength) {
    if (!device_ || (status_ != Status::Open && status_ != Status::AtEnd)) return -1;
    const qint64 count = device_->read(buffer, maxLength);
    if (count < 0) {
        status_ = Status::Error;
        error_ = Error::posix(EIO, device_->errorString());
        return -1;
    }
    // AtEnd is set as soon as the last bytes have been read, so hasBytesAvailable() turns false
    // before any read returns 0; further reads in AtEnd return 0.
    if (count == 0 || device_->atEnd()) status_ = Status::AtEnd;
    return count;
}

bool InputStream::hasBytesAvailable() const {
    return device_ && status_ == Status::Open && !device_->atEnd();
}
