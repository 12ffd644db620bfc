#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <variant>

// The phases a body part goes through while it is read.
enum BVBodyPartPhase : qint32 {
    BVBodyPartBoundaryPhase = 1,  // the opening boundary line
    BVBodyPartHeaderPhase = 2,    // the header lines and the blank line
    BVBodyPartBodyPhase = 3,      // the content
    BVBodyPartClosingPhase = 4,   // the closing boundary (last part only)
};

// One part of a multipart/form-data body: its opening boundary, its header block, its content
// and, for the last part of a body, the closing boundary. The part reads those texts out in
// turn into the caller's buffer, stepping from phase to phase.
//
// The content comes from data, a file URL, a caller's stream or nothing (empty content). The
// part delivers exactly bodyContentLength() content bytes: longer content is cut at that
// length, and content that ends early makes read() fail (-1) with inputStreamError() set.
//
// Thread: a part is built on one thread and then read by one reader at a time; it holds no
// lock. The content device of data and file parts is made, opened, read and closed on the
// reading thread. A caller's stream is read on the reading thread but opened and closed on the
// main thread: directly when the reader is the main thread, otherwise by a hand-over that the
// reader waits for. The wait gives up (the read fails) when the reading thread is asked to
// stop (QThread::requestInterruption) or the application is closing down, so it never hangs a
// thread that is being shut down.
class BVHTTPBodyPart {
public:
    // The source of the content: nothing (empty content), in-memory data, a local file URL or a
    // caller's device. A caller's device is shared, not copied: copies of the part read the
    // same device.
    using Body = std::variant<std::monostate, QByteArray, QUrl, std::shared_ptr<QIODevice>>;

    // A new part in the boundary phase, with UTF-8 text, no headers and empty content.
    BVHTTPBodyPart();
    // Closes the content device when one was made (a caller's device on the main thread,
    // asynchronously).
    ~BVHTTPBodyPart();
    BVHTTPBodyPart(const BVHTTPBodyPart&) = delete;
    BVHTTPBodyPart& operator=(const BVHTTPBodyPart&) = delete;

    // A new part, fresh in the boundary phase, with the same encoding, headers, content length,
    // body and boundary. Its content device is made anew from the body, except that a caller's
    // device is the same object. The first and last marks are left for the body stream to set.
    std::shared_ptr<BVHTTPBodyPart> copy() const;

    qint32 phase() const { return phase_; }
    quint64 phaseReadOffset() const { return phaseReadOffset_; }

    bool hasInitialBoundary() const { return hasInitialBoundary_; }
    void setHasInitialBoundary(bool value) { hasInitialBoundary_ = value; }
    bool hasFinalBoundary() const { return hasFinalBoundary_; }
    void setHasFinalBoundary(bool value) { hasFinalBoundary_ = value; }

    // Name of the encoding of the boundary and header texts: "UTF-8" (the default), a UTF-16 or
    // UTF-32 form or "ISO-8859-1"; a name Qt does not know is written as UTF-8.
    const QString& stringEncoding() const { return stringEncoding_; }
    void setStringEncoding(const QString& encoding) { stringEncoding_ = encoding; }

    // Header field name to value text, written in the map's (sorted) order.
    const QVariantMap& headers() const { return headers_; }
    void setHeaders(const QVariantMap& headers) { headers_ = headers; }

    const QString& boundary() const { return boundary_; }
    void setBoundary(const QString& boundary) { boundary_ = boundary; }

    const Body& body() const { return body_; }
    void setBody(Body body) { body_ = std::move(body); }

    // The number of content bytes the part announces and delivers.
    quint64 bodyContentLength() const { return bodyContentLength_; }
    void setBodyContentLength(quint64 length) { bodyContentLength_ = length; }

    // The content device, made on first use: a buffer over the data, the file, the caller's
    // device, or a buffer over empty data. Not opened here. Owned by the part (shared with the
    // caller for a caller's device).
    std::shared_ptr<QIODevice> inputStream();

    // The error of the content device once it failed (could not be opened, failed to read,
    // ended before the announced length), else nullopt.
    std::optional<Error> inputStreamError() const { return contentError_; }

    // The header block: "<field>: <value>\r\n" for each header, then "\r\n".
    QString stringForHeaders() const;

    // The byte length of the whole part: opening boundary, header block, announced content
    // length and, when hasFinalBoundary(), the closing boundary.
    quint64 contentLength() const;

    // True in the closing phase; otherwise true until the content has been delivered or the
    // content device failed.
    bool hasBytesAvailable();

    // Delivers the part's next bytes into buffer, passing through as many phases as the
    // capacity allows. Returns the byte count (0 when nothing is left or maxLength is 0), or -1
    // when the content device failed (inputStreamError() then tells why).
    qint64 read(char* buffer, qint64 maxLength);

    // Copies the bytes of data from phaseReadOffset() on, at most maxLength; advances the
    // offset and steps to the next phase once the whole data was delivered. Returns the count.
    qint64 readData(const QByteArray& data, char* buffer, qint64 maxLength);

    // Steps to the next phase (opening the content device on entering the content phase,
    // closing it on leaving) and resets phaseReadOffset(). Returns true.
    bool transitionToNextPhase();

private:
    enum class ContentState { NotOpen, Open, AtEnd, Closed, Failed };

    QByteArray encoded(const QString& text) const;
    QByteArray openingBoundaryData() const;
    QByteArray closingBoundaryData() const;
    bool isCallerStream() const;
    void openContent();
    void closeContent();
    void failContent(const QString& reason);

    qint32 phase_ = 0;
    quint64 phaseReadOffset_ = 0;
    bool hasInitialBoundary_ = false;
    bool hasFinalBoundary_ = false;
    QString stringEncoding_ = QStringLiteral("UTF-8");
    QVariantMap headers_;
    QString boundary_;
    Body body_;
    quint64 bodyContentLength_ = 0;

    std::shared_ptr<QIODevice> content_;
    ContentState contentState_ = ContentState::NotOpen;
    quint64 contentDelivered_ = 0;
    std::optional<Error> contentError_;
};
