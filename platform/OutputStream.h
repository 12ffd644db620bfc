#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

// A byte sink in the manner of NSOutputStream: into memory or into a file.
//
// A stream is opened once, written, and closed; a failure puts it in the Error status with
// streamError() telling why, and every later write returns -1. The in-memory stream keeps
// what was written, readable through the DataWrittenToMemoryStreamKey property also after
// close; the file stream tells its position through FileCurrentOffsetKey.
//
// Threads: every method may be called from any thread (calls are serialised internally).
// Subclasses may override each method (tests use this for failing sinks).
class OutputStream {
public:
    enum class Status { NotOpen, Opening, Open, Reading, Writing, AtEnd, Closed, Error };

    // Property keys.
    static inline const QString DataWrittenToMemoryStreamKey =
        QStringLiteral("NSStreamDataWrittenToMemoryStreamKey");
    static inline const QString FileCurrentOffsetKey =
        QStringLiteral("NSStreamFileCurrentOffsetKey");

    // A stream that keeps its bytes in memory.
    static std::shared_ptr<OutputStream> outputStreamToMemory();
    // A stream into the file at `path`: the file is created or truncated on open, or
    // appended to when `append` is true. Opening fails (status Error) when the file cannot be
    // opened.
    static std::shared_ptr<OutputStream> outputStreamToFileAtPath(const QString& path, bool append);

    virtual ~OutputStream();

    virtual void open() = 0;
    // Flushes and closes. A flush or close failure puts the stream in Error status.
    virtual void close() = 0;
    // True when a write can proceed now (an open stream that is not in error).
    virtual bool hasSpaceAvailable() const = 0;
    // Writes up to `length` bytes; returns the count written, or -1 on failure (also when the
    // stream is not open).
    virtual qint64 write(const char* data, qint64 length) = 0;
    virtual Status streamStatus() const = 0;
    virtual std::optional<Error> streamError() const = 0;
    // DataWrittenToMemoryStreamKey: QByteArray for an in-memory stream, invalid otherwise.
    // FileCurrentOffsetKey: qulonglong for a file stream, invalid otherwise.
    virtual QVariant propertyForKey(const QString& key) const = 0;
    // Drops every byte written so far so that the next write lands at offset 0 (memory:
    // empties the buffer; file: truncates it). False (and status Error) when it cannot.
    virtual bool discardWrittenBytes() = 0;

protected:
    OutputStream() = default;
};
