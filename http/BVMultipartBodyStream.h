#pragma once

#include "http/BVHTTPBodyPart.h"
#include "platform/Error.h"

#include <QDeadlineTimer>
#include <QIODevice>
#include <QList>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

// The body of a multipart/form-data request as a sequential, read-only QIODevice: its parts are
// read out one after the other, boundaries, headers and contents in turn, without assembling
// the body in memory. contentLength() is the exact number of bytes the stream delivers.
//
// Reading: open() (read-only; a second open changes nothing), then read until 0 with atEnd().
// A read returns what the parts could deliver, at most numberOfBytesInPacket() per call (a
// call ends as soon as that many bytes were delivered). At the end of the body reads return 0
// and atEnd() is true while the stream stays open; readChannelFinished() is emitted (queued)
// once when a read reaches the end. When a part's content fails (cannot be
// opened, fails to read, ends before its announced length) the stream records streamError()
// and the read returns what was delivered before; from then on every read returns -1, so a
// network upload ends with an error rather than a short body. A stream that was never opened
// refuses reads (-1, as a QIODevice that is not open); after close() every read returns 0 and
// atEnd() is true (the device stays open at Qt's level; streamStatus() says closed).
//
// Throttling: with delay() above 0, each part read within a call holds the stream for delay()
// seconds after the call; a read during the hold returns 0 without sleeping and readyRead() is
// emitted when the hold ends (this needs the reading thread's event loop). Blocking readers
// call waitForReadyRead(), which sleeps the calling thread until the hold ends.
//
// Thread: the stream is built on one thread and then read by one reader at a time, on the
// thread it lives in (Qt's thread affinity); streamError() may be read from any thread.
class BVMultipartBodyStream : public QIODevice {
    Q_OBJECT
public:
    enum StreamStatus { StreamStatusNotOpen = 0, StreamStatusOpen = 2, StreamStatusClosed = 6 };

    // An empty stream whose parts use the given encoding (an IANA name).
    explicit BVMultipartBodyStream(const QString& stringEncoding = QStringLiteral("UTF-8"));
    static std::shared_ptr<BVMultipartBodyStream> initWithStringEncoding(const QString& encoding);
    ~BVMultipartBodyStream() override;

    // A new stream with the same encoding holding a copy of each part (BVHTTPBodyPart::copy),
    // first and last parts marked. The packet size and delay are the new stream's defaults.
    // The copy belongs to the calling thread.
    std::unique_ptr<BVMultipartBodyStream> copy() const;

    StreamStatus streamStatus() const { return status_; }
    std::optional<Error> streamError() const;
    void setStreamError(const std::optional<Error>& error);

    // The most bytes one read call delivers; 9223372036854775807 when made.
    quint64 numberOfBytesInPacket() const { return numberOfBytesInPacket_; }
    void setNumberOfBytesInPacket(quint64 bytes) { numberOfBytesInPacket_ = bytes; }
    // Seconds the stream holds after each part read; 0 when made.
    double delay() const { return delay_; }
    void setDelay(double seconds) { delay_ = seconds; }

    const QString& stringEncoding() const { return stringEncoding_; }
    void setStringEncoding(const QString& encoding) { stringEncoding_ = encoding; }

    const QList<std::shared_ptr<BVHTTPBodyPart>>& HTTPBodyParts() const { return parts_; }
    std::shared_ptr<BVHTTPBodyPart> currentHTTPBodyPart() const { return current_; }

    // Adds the part at the end.
    void appendHTTPBodyPart(std::shared_ptr<BVHTTPBodyPart> part);
    bool isEmpty() const { return parts_.isEmpty(); }
    // Marks only the first part with the initial boundary and only the last with the final one.
    void setInitialAndFinalBoundaries();
    // The sum of the parts' lengths: the exact number of bytes the stream delivers.
    quint64 contentLength() const;
    // True exactly while the stream is open.
    bool hasBytesAvailable() const { return status_ == StreamStatusOpen; }

    // QIODevice. open() accepts read-only modes only and opens unbuffered.
    bool open(OpenMode mode = QIODevice::ReadOnly) override;
    void close() override;
    bool isSequential() const override { return true; }
    bool atEnd() const override;
    qint64 size() const override { return qint64(contentLength()); }
    // Sleeps until a throttling hold ends (at most msecs; -1 waits for the whole hold).
    bool waitForReadyRead(int msecs) override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    bool nextPart();
    void scheduleReadyRead();

    QString stringEncoding_;
    StreamStatus status_ = StreamStatusNotOpen;
    mutable std::mutex errorMutex_;
    std::optional<Error> streamError_;
    quint64 numberOfBytesInPacket_ = 9223372036854775807ULL;
    double delay_ = 0;
    QList<std::shared_ptr<BVHTTPBodyPart>> parts_;
    qsizetype nextPartIndex_ = -1;  // -1: no enumerator yet (never opened)
    std::shared_ptr<BVHTTPBodyPart> current_;
    QDeadlineTimer hold_;
    bool readyReadScheduled_ = false;
    bool finishedSignalled_ = false;
};
