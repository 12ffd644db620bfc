#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

#include <sys/types.h>

// A byte sink in the manner of NSOutputStream: into memory, into a file, or into a file that
// replaces another one whole.
//
// A stream is opened once, written, and closed; a failure puts it in the Error status with
// streamError() telling why (system failures in Error::POSIXDomain), and every later write
// returns -1. The in-memory stream keeps what was written, readable through the
// DataWrittenToMemoryStreamKey property also after close; the file streams tell their position
// through FileCurrentOffsetKey. commit() or discard() ends a stream's work: only a replacing
// stream does anything there beyond close().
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
    // A stream into a new file that takes the place of the file at `path` only on commit(), so
    // that `path` holds either what it held or everything written, never a part.
    // - Nothing is followed through a symbolic link: open() opens the folder of `path` without
    //   following a link there (a link there fails the open) and makes a new temporary file
    //   in it, beside `path`, mode 0600 (never an existing file); commit() renames it over
    //   `path`, replacing whatever item is there, a link included, instead of writing through it.
    //   The folders above the last one are the caller's to check.
    // - A write that would take the file past `sizeLimit` bytes (no limit when negative) writes
    //   nothing and fails the stream with EFBIG.
    // - The temporary file is removed by discard(), by a commit() that fails, and when the
    //   stream goes without a commit().
    static std::shared_ptr<OutputStream> outputStreamReplacingFileAtPath(const QString& path,
                                                                         qint64 sizeLimit = -1);

    // The system calls a replacing stream writes, syncs and closes its temporary file with
    // (::write, ::fsync, ::close by default; they report failures through errno). A test seam:
    // tests put failing calls in place to show what a full or failing disk does to a write.
    struct FileCalls {
        std::function<ssize_t(int fd, const void* data, size_t length)> write;
        std::function<int(int fd)> fsync;
        std::function<int(int fd)> close;
    };
    // Replaces the calls of the replacing streams opened from now on; an empty member keeps
    // the system's. Thread: any.
    static void setFileCallsForTesting(FileCalls calls);
    static void resetFileCallsForTesting() { setFileCallsForTesting({}); }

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

    // Ends the stream's work keeping what was written; true when it is kept. A replacing stream
    // writes its file through to the disk, closes it, and renames it over its path only when
    // each of these steps succeeded; when one fails, when the stream
    // failed before, was never opened, or the rename fails, the path keeps what it held, the
    // temporary file is removed and the status is Error (streamError() tells why). Other streams
    // have nothing to move: they close, and answer whether they are free of error. May block on
    // the disk: call it off the GUI thread.
    virtual bool commit();
    // Ends the stream's work dropping what was written: a replacing stream removes its
    // temporary file and its path keeps what it held; other streams close.
    virtual void discard();

protected:
    OutputStream() = default;
};
