/*
 * Produces one multipart part as a byte stream. read() walks the phases in order, copying each
 * boundary or header text through readData and the content from a device made on first use;
 * phaseReadOffset_ counts the bytes of the current phase's text already delivered and is reset on
 * every transition. contentState_ and contentDelivered_ track the content device separately from
 * the phase. A caller's device is opened through runOnMainThread and, off the main thread, closed
 * by a queued call that nothing waits for.
 */
#include "http/BVHTTPBodyPart.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QStringEncoder>
#include <QThread>

#include <condition_variable>
#include <mutex>

namespace {

const char kCRLF[] = "\r\n";
const QString kRequestErrorDomain = QStringLiteral("com.brivaloe.error.serialization.request");

// With no application object every thread counts as main, so runOnMainThread then calls fn inline.
bool isMainThread() {
    auto* app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}

// Runs fn on the main thread and waits for it. Runs it at once when already there (or when there
// is no application object). Gives up, returning false, when the waiting thread is asked to
// stop or the application is closing down, so that a main thread that waits for this thread
// never deadlocks with it.
bool runOnMainThread(const std::function<void()>& fn) {
    if (isMainThread()) {
        fn();
        return true;
    }
    // The hand-over is shared between the waiter and the queued lambda, so its mutex and flags
    // stay valid when the waiter has already given up and returned.
    struct Handover {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool abandoned = false;
    };
    auto handover = std::make_shared<Handover>();
    const bool posted = QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [handover, fn] {
            // The abandoned flag is read under the same lock the waiter sets it under, so fn
            // either finishes before the waiter returns true or never runs; this keeps fn from
            // touching locals of a waiter that has returned.
            std::lock_guard lock(handover->mutex);
            if (handover->abandoned) return;
            fn();
            handover->finished = true;
            handover->done.notify_all();
        },
        Qt::QueuedConnection);
    if (!posted) return false;
    std::unique_lock lock(handover->mutex);
    // Waiting in 50 ms steps lets the waiter notice an interruption request or shutdown while the
    // main thread never runs the lambda; the loop also absorbs spurious wakeups.
    while (!handover->finished) {
        if (QThread::currentThread()->isInterruptionRequested() ||
            QCoreApplication::closingDown()) {
            handover->abandoned = true;
            return false;
        }
        handover->done.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace

BVHTTPBodyPart::BVHTTPBodyPart() {
    // phase_ starts at 0, which falls to the default branch, so a new part begins in the boundary
    // phase with offset 0.
    transitionToNextPhase();
}

BVHTTPBodyPart::~BVHTTPBodyPart() {
    closeContent();
}

std::shared_ptr<BVHTTPBodyPart> BVHTTPBodyPart::copy() const {
    // Device, content state, phase and first/last marks are not copied, so the copy starts fresh.
    auto part = std::make_shared<BVHTTPBodyPart>();
    part->stringEncoding_ = stringEncoding_;
    part->headers_ = headers_;
    part->bodyContentLength_ = bodyContentLength_;
    part->body_ = body_;
    part->boundary_ = boundary_;
    return part;
}

bool BVHTTPBodyPart::isCallerStream() const {
    return std::holds_alternative<std::shared_ptr<QIODevice>>(body_);
}

// The device is cached: later calls return the same object. A null caller pointer falls through to
// an empty buffer.
std::shared_ptr<QIODevice> BVHTTPBodyPart::inputStream() {
    if (content_) return content_;
    if (const auto* data = std::get_if<QByteArray>(&body_)) {
        auto buffer = std::make_shared<QBuffer>();
        buffer->setData(*data);
        content_ = buffer;
    } else if (const auto* url = std::get_if<QUrl>(&body_)) {
        // Only made here; a URL that is not a local file gives an empty path, and opening then
        // fails in openContent.
        content_ = std::make_shared<QFile>(url->toLocalFile());
    } else if (const auto* device = std::get_if<std::shared_ptr<QIODevice>>(&body_);
               device && *device) {
        content_ = *device;
    } else {
        content_ = std::make_shared<QBuffer>();
    }
    return content_;
}

QByteArray BVHTTPBodyPart::encoded(const QString& text) const {
    if (stringEncoding_.compare(QLatin1String("UTF-8"), Qt::CaseInsensitive) == 0 ||
        stringEncoding_.compare(QLatin1String("utf8"), Qt::CaseInsensitive) == 0) {
        return text.toUtf8();
    }
    QStringEncoder encoder(stringEncoding_.toLatin1().constData());
    // An encoding name Qt does not know falls back to UTF-8; a text the encoding cannot represent
    // gives empty data.
    if (!encoder.isValid()) return text.toUtf8();
    QByteArray data = encoder.encode(text);
    return encoder.hasError() ? QByteArray() : data;
}

QByteArray BVHTTPBodyPart::openingBoundaryData() const {
    // With boundary "X", the first part opens with "--X\r\n" (5 bytes); later parts with
    // "\r\n--X\r\n" (7 bytes), whose leading CRLF ends the previous part's content.
    const QString text = hasInitialBoundary_
                             ? QStringLiteral("--%1%2").arg(boundary_, kCRLF)
                             : QStringLiteral("%1--%2%3").arg(kCRLF, boundary_, kCRLF);
    return encoded(text);
}

QByteArray BVHTTPBodyPart::closingBoundaryData() const {
    // For boundary "X" the final part ends with "\r\n--X--\r\n" (9 bytes); other parts have no
    // closing text.
    if (!hasFinalBoundary_) return QByteArray();
    return encoded(QStringLiteral("%1--%2--%3").arg(kCRLF, boundary_, kCRLF));
}

QString BVHTTPBodyPart::stringForHeaders() const {
    QString text;
    for (auto it = headers_.cbegin(); it != headers_.cend(); ++it) {
        text += QStringLiteral("%1: %2%3").arg(it.key(), it.value().toString(), kCRLF);
    }
    text += QLatin1String(kCRLF);
    return text;
}

quint64 BVHTTPBodyPart::contentLength() const {
    // The announced length is used, not the device's size. Example: first part, boundary "X", one
    // header "A: b", length 10: 5 + 8 + 10 = 23.
    return quint64(openingBoundaryData().size()) + quint64(encoded(stringForHeaders()).size()) +
           bodyContentLength_ + quint64(closingBoundaryData().size());
}

bool BVHTTPBodyPart::hasBytesAvailable() {
    if (phase_ == BVBodyPartClosingPhase) return true;
    // Makes the device so that the state is meaningful; only NotOpen and Open count as having
    // bytes.
    inputStream();
    return contentState_ == ContentState::NotOpen || contentState_ == ContentState::Open;
}

qint64 BVHTTPBodyPart::read(char* buffer, qint64 maxLength) {
    qint64 total = 0;
    // The phase checks are separate ifs, not else-ifs: readData steps the phase once its text is
    // fully copied, so one call can flow on into later phases with the remaining capacity.
    if (phase_ == BVBodyPartBoundaryPhase) {
        total += readData(openingBoundaryData(), buffer, maxLength);
    }
    if (phase_ == BVBodyPartHeaderPhase) {
        total += readData(encoded(stringForHeaders()), buffer + total, maxLength - total);
    }
    if (phase_ == BVBodyPartBodyPhase) {
        if (contentState_ == ContentState::Failed) return -1;
        const quint64 remaining = bodyContentLength_ - contentDelivered_;
        // Capped by both the announced bytes still owed and the buffer room left. Example: length
        // 10, 4 delivered, maxLength 100, 30 already copied: min(6, 70) = 6.
        const qint64 wanted = qint64(qMin<quint64>(remaining, quint64(maxLength - total)));
        qint64 count = 0;
        if (wanted > 0) {
            count = content_->read(buffer + total, wanted);
            if (count < 0) {
                failContent(content_->errorString());
                return -1;
            }
            if (count == 0) {
                failContent(QCoreApplication::translate(
                    "BVNetworking", "Body part content ended before its announced length."));
                return -1;
            }
            contentDelivered_ += quint64(count);
        }
        // Also true with zero-length content, which passes through the body phase without reading;
        // when the buffer is full and bytes remain owed, the phase is kept.
        if (contentDelivered_ == bodyContentLength_) {
            contentState_ = ContentState::AtEnd;
            transitionToNextPhase();
        }
        total += count;
    }
    if (phase_ == BVBodyPartClosingPhase) {
        total += readData(closingBoundaryData(), buffer + total, maxLength - total);
    }
    return total;
}

qint64 BVHTTPBodyPart::readData(const QByteArray& data, char* buffer, qint64 maxLength) {
    const quint64 size = quint64(data.size());
    const quint64 left = size > phaseReadOffset_ ? size - phaseReadOffset_ : 0;
    // A negative maxLength copies nothing; the offset check below still runs.
    const qint64 count = qint64(qMin<quint64>(left, quint64(qMax<qint64>(maxLength, 0))));
    if (count > 0) {
        memcpy(buffer, data.constData() + phaseReadOffset_, size_t(count));
        phaseReadOffset_ += quint64(count);
    }
    // An empty text, such as a non-final part's closing text, steps on at once even with no room
    // left.
    if (phaseReadOffset_ >= size) transitionToNextPhase();
    return count;
}

bool BVHTTPBodyPart::transitionToNextPhase() {
    switch (phase_) {
        case BVBodyPartBoundaryPhase:
            phase_ = BVBodyPartHeaderPhase;
            break;
        case BVBodyPartHeaderPhase:
            openContent();
            phase_ = BVBodyPartBodyPhase;
            break;
        case BVBodyPartBodyPhase:
            closeContent();
            phase_ = BVBodyPartClosingPhase;
            break;
        case BVBodyPartClosingPhase:
        default:
            // After the closing phase the part wraps back to the boundary phase.
            phase_ = BVBodyPartBoundaryPhase;
            break;
    }
    phaseReadOffset_ = 0;
    return true;
}

void BVHTTPBodyPart::openContent() {
    auto device = inputStream();
    // The device is opened at most once per part; a later call after close or failure does
    // nothing.
    if (contentState_ != ContentState::NotOpen) return;
    contentState_ = ContentState::Open;
    contentDelivered_ = 0;
    bool opened = false;
    if (isCallerStream()) {
        // A caller's device may belong to the main thread's event loop (a socket, a process).
        const bool ran = runOnMainThread([device, &opened] {
            // An already open caller device is accepted when readable instead of being reopened.
            opened = device->isOpen() ? device->isReadable() : device->open(QIODevice::ReadOnly);
        });
        if (!ran) {
            failContent(QCoreApplication::translate(
                "BVNetworking",
                "Body part content could not be opened: the main thread is not "
                "running."));
            return;
        }
    } else {
        opened = device->open(QIODevice::ReadOnly);
    }
    if (!opened) failContent(device->errorString());
}

void BVHTTPBodyPart::closeContent() {
    // A failed part stays Failed, so inputStreamError and read keep reporting the failure, but its
    // device is still closed.
    if (!content_ || contentState_ == ContentState::Closed) return;
    if (contentState_ != ContentState::Failed) contentState_ = ContentState::Closed;
    auto device = content_;
    if (isCallerStream()) {
        if (isMainThread()) {
            device->close();
        } else if (auto* app = QCoreApplication::instance()) {
            // Nothing waits for the close: hand it over without waiting.
            QMetaObject::invokeMethod(
                app, [device] { device->close(); }, Qt::QueuedConnection);
        }
    } else {
        device->close();
    }
}

void BVHTTPBodyPart::failContent(const QString& reason) {
    // The reason goes into both description and failure reason; read() then returns -1 while in
    // the body phase.
    contentState_ = ContentState::Failed;
    contentError_ = Error(
        kRequestErrorDomain, -1000,
        {{Error::LocalizedFailureReasonKey, reason}, {Error::LocalizedDescriptionKey, reason}});
}
