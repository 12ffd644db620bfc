#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <memory>
#include <optional>

// A byte source in the manner of NSInputStream: from bytes in memory or from a file.
//
// Besides reading it directly (open, read, close), a stream can make fresh devices positioned
// at its first byte (makeDevice), which is how a request body is handed to the loader: a
// request may be sent more than once (a redirect, a resume), each time from the start.
//
// Threads: one thread at a time per stream; makeDevice() may be called from any thread.
class InputStream {
public:
    enum class Status { NotOpen, Open, AtEnd, Closed, Error };

    static std::shared_ptr<InputStream> inputStreamWithData(const QByteArray& data);
    // The file is opened by open() (or by each device); a missing or unreadable file puts
    // the stream in Error status with streamError() set.
    static std::shared_ptr<InputStream> inputStreamWithFileAtPath(const QString& path);

    ~InputStream();
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    void open();
    void close();
    // Reads up to `maxLength` bytes; returns the count, 0 at the end, -1 on failure or when
    // not open.
    qint64 read(char* buffer, qint64 maxLength);
    bool hasBytesAvailable() const;
    Status streamStatus() const { return status_; }
    std::optional<Error> streamError() const { return error_; }

    // A new read-only device over the whole content, already open, or nullptr (a file that
    // cannot be opened). The caller owns it.
    std::unique_ptr<QIODevice> makeDevice() const;
    // The length in bytes when known (data, or a file's current size), else -1.
    qint64 length() const;

private:
    InputStream() = default;

    std::optional<QByteArray> data_;
    QString path_;
    std::unique_ptr<QIODevice> device_;
    Status status_ = Status::NotOpen;
    std::optional<Error> error_;
};
