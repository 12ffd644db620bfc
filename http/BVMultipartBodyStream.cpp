/*
 * Serves a multipart body as a pull-driven device. open() resets the part cursor and marks the
 * first and last parts' boundaries, then each readData() call walks parts_ in order through
 * nextPart(), copying from the current part until the call's limit is met or the parts run out. A
 * part's failure is stored under errorMutex_, so streamError() can be read from other threads, and
 * from then on every read fails. Throttling sets hold_ after a read: reads during the hold return
 * 0 and either schedule a queued readyRead() or leave waitForReadyRead() to sleep out the hold.
 */
#include "http/BVMultipartBodyStream.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <cmath>

BVMultipartBodyStream::BVMultipartBodyStream(const QString& stringEncoding)
    : stringEncoding_(stringEncoding), hold_(QDeadlineTimer(0)) {}

std::shared_ptr<BVMultipartBodyStream> BVMultipartBodyStream::initWithStringEncoding(
    const QString& encoding) {
    return std::make_shared<BVMultipartBodyStream>(encoding);
}

BVMultipartBodyStream::~BVMultipartBodyStream() = default;

std::unique_ptr<BVMultipartBodyStream> BVMultipartBodyStream::copy() const {
    auto stream = std::make_unique<BVMultipartBodyStream>(stringEncoding_);
    // The boundary flags are set again after copying, so only the copy's first and last parts
    // carry them.
    for (const auto& part : parts_) stream->appendHTTPBodyPart(part->copy());
    stream->setInitialAndFinalBoundaries();
    return stream;
}

std::optional<Error> BVMultipartBodyStream::streamError() const {
    std::lock_guard lock(errorMutex_);
    return streamError_;
}

void BVMultipartBodyStream::setStreamError(const std::optional<Error>& error) {
    std::lock_guard lock(errorMutex_);
    streamError_ = error;
}

void BVMultipartBodyStream::appendHTTPBodyPart(std::shared_ptr<BVHTTPBodyPart> part) {
    // Null parts are dropped here, so every entry of parts_ can be dereferenced as current_ later.
    if (part) parts_.append(std::move(part));
}

void BVMultipartBodyStream::setInitialAndFinalBoundaries() {
    // An empty list has nothing to mark, and first()/last() need at least one element.
    if (parts_.isEmpty()) return;
    for (const auto& part : parts_) {
        // Every flag is cleared first, so marks from an earlier call do not stay on parts that are
        // no longer first or last; with three parts only part 0 gets the initial boundary and only
        // part 2 the final one, and a single part gets both.
        part->setHasInitialBoundary(false);
        part->setHasFinalBoundary(false);
    }
    parts_.first()->setHasInitialBoundary(true);
    parts_.last()->setHasFinalBoundary(true);
}

quint64 BVMultipartBodyStream::contentLength() const {
    quint64 length = 0;
    for (const auto& part : parts_) length += part->contentLength();
    return length;
}

bool BVMultipartBodyStream::open(OpenMode mode) {
    // Any mode with write access, or one without read access, is refused.
    if ((mode & QIODevice::WriteOnly) || !(mode & QIODevice::ReadOnly)) return false;
    if (status_ == StreamStatusOpen) return true;
    status_ = StreamStatusOpen;
    setInitialAndFinalBoundaries();
    // The cursor goes back to 0, so a reopen after close() reads the body again from its first
    // part; before the first open it is -1, which nextPart() treats as the end.
    nextPartIndex_ = 0;
    current_.reset();
    // close() leaves the device open at Qt's level, so a reopen only resets the status and the
    // cursor.
    if (isOpen()) return true;  // reopened after close()
    // Unbuffered, so each caller's read reaches readData() directly and the packet limit and the
    // hold apply to it.
    return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

void BVMultipartBodyStream::close() {
    // A closed stream reads 0 bytes, as it did before it closed at its end: the device stays
    // open at Qt's level (where a read of a closed device is -1) and only the status says
    // closed.
    if (status_ == StreamStatusOpen) emit aboutToClose();
    status_ = StreamStatusClosed;
}

bool BVMultipartBodyStream::nextPart() {
    // An index of -1 (never opened) or one past the last part both end the walk and clear
    // current_.
    if (nextPartIndex_ < 0 || nextPartIndex_ >= parts_.size()) {
        current_.reset();
        return false;
    }
    current_ = parts_.at(nextPartIndex_++);
    return true;
}

bool BVMultipartBodyStream::atEnd() const {
    if (status_ != StreamStatusOpen) return true;
    if (streamError()) return true;
    // Parts not yet visited mean more bytes, even while the current part is empty.
    if (nextPartIndex_ < parts_.size()) return false;
    return !current_ || !current_->hasBytesAvailable();
}

qint64 BVMultipartBodyStream::readData(char* data, qint64 maxSize) {
    if (status_ != StreamStatusOpen) return 0;
    // A recorded error makes this and every later read fail.
    if (streamError()) return -1;
    if (!hold_.hasExpired()) {
        scheduleReadyRead();
        return 0;
    }
    // A negative maxSize counts as 0; a limit of 0 (for example a packet size of 0) delivers
    // nothing.
    const quint64 limit = qMin<quint64>(numberOfBytesInPacket_, quint64(qMax<qint64>(maxSize, 0)));
    if (limit == 0) return 0;
    qint64 total = 0;
    int partReads = 0;
    while (quint64(total) < qMin<quint64>(numberOfBytesInPacket_, quint64(maxSize))) {
        if (!current_ || !current_->hasBytesAvailable()) {
            if (!nextPart()) break;
            continue;
        }
        const qint64 count = current_->read(data + total, maxSize - total);
        // A failed part read records the part's error; bytes already copied in this call are still
        // returned, and the check above fails the next read.
        if (count < 0) {
            setStreamError(current_->inputStreamError());
            if (auto error = current_->inputStreamError()) {
                setErrorString(error->localizedDescription());
            }
            return total > 0 ? total : -1;
        }
        total += count;
        ++partReads;
    }
    if (delay_ > 0 && partReads > 0) {
        // The hold lasts delay times the part reads of this call, rounded up to whole
        // milliseconds: a delay of 0.25 s and 3 part reads give 750 ms.
        hold_ = QDeadlineTimer(qint64(std::ceil(delay_ * 1000.0 * partReads)));
    }
    if (!finishedSignalled_ && atEnd()) {
        // Readers that wait for the end of a sequential device (QNetworkAccessManager when it
        // buffers an upload) learn it from this signal; reads go on returning 0.
        finishedSignalled_ = true;
        // Queued, so readers see the signal after this read has returned.
        QMetaObject::invokeMethod(this, &QIODevice::readChannelFinished, Qt::QueuedConnection);
    }
    return total;
}

qint64 BVMultipartBodyStream::writeData(const char*, qint64) {
    return -1;
}

void BVMultipartBodyStream::scheduleReadyRead() {
    // At most one readyRead() timer is pending at a time.
    if (readyReadScheduled_) return;
    // Only a thread whose event loop runs (the network thread, the main thread) can deliver the
    // timer; a blocking reader on a worker thread uses waitForReadyRead() instead.
    QThread* current = QThread::currentThread();
    auto* app = QCoreApplication::instance();
    const bool mainThread = app && current == app->thread();
    // Without a running event loop no timer is started and readyReadScheduled_ stays false, so a
    // later read may try again.
    if (!mainThread && current->loopLevel() == 0) return;
    readyReadScheduled_ = true;
    // A negative remaining time is clamped to 0, so the timer fires at once.
    QTimer::singleShot(int(qMax<qint64>(hold_.remainingTime(), 0)), this, [this] {
        readyReadScheduled_ = false;
        emit readyRead();
    });
}

bool BVMultipartBodyStream::waitForReadyRead(int msecs) {
    if (status_ != StreamStatusOpen || atEnd()) return false;
    const qint64 remaining = hold_.remainingTime();
    if (remaining <= 0) return true;
    // A wait shorter than the hold sleeps the whole wait and reports false: a 500 ms hold with
    // msecs 200 sleeps 200 ms.
    if (msecs >= 0 && remaining > msecs) {
        QThread::msleep(ulong(msecs));
        return false;
    }
    QThread::msleep(ulong(remaining));
    return true;
}
