#pragma once

#include "http/BVHTTPResponseSerializer.h"
#include "http/BVURLConnectionOperation.h"

#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

// A connection operation whose answer is judged and decoded by a response serializer, with a
// success and a failure callback, and whose pause prepares a byte-range request so that a
// resume continues the download where it stopped.
//
// Threads: as BVURLConnectionOperation. Serialization and the choice between success and
// failure run on the concurrent queue "com.brivaloe.networking.http-request.processing";
// the callbacks on the completion queue (the main queue when none is set), in the
// completion group (the class's own shared group when none is set).
//
// Resuming: pause() takes the offset and sets the "Range"/"If-Range" headers before it
// returns; the paused connection delivers nothing after that. The resumed answer is appended to
// what the stream holds only when it is a 206 whose Content-Range starts at that offset; any other
// answer (a 200 to an If-Range whose validator changed, say) restarts the body from zero, except a
// 206 for some other range, which fails the operation with NSURLErrorDomain -1011.
class BVHTTPRequestOperation : public BVURLConnectionOperation {
public:
    using Success = std::function<void(const std::shared_ptr<BVHTTPRequestOperation>& operation,
                                       const QVariant& responseObject)>;
    using Failure = std::function<void(const std::shared_ptr<BVHTTPRequestOperation>& operation,
                                       const Error& error)>;

    // The connection operation for `request` with the plain response serializer.
    static std::shared_ptr<BVHTTPRequestOperation> initWithRequest(const URLRequest& request);

    // The serializer; setting one (null is refused and keeps the current one) also empties
    // the stored response object and serialization error, so the next read serializes again.
    std::shared_ptr<BVHTTPResponseSerializer> responseSerializer() const;
    void setResponseSerializer(std::shared_ptr<BVHTTPResponseSerializer> serializer);

    // The serializer's object for the response and body: made on the first read after the
    // operation finished without a transport error, then kept. Invalid (nil) before that,
    // after a transport error, and while the serializer gives nothing (asked again next
    // time).
    QVariant responseObject();

    // The serialization error when there is one, else the transport error.
    std::optional<Error> error() const override;

    // Installs the completion block that reports the outcome: failure(operation, error) on a
    // transport or serialization error, success(operation, responseObject) otherwise. At
    // most one of them runs, once; either may be empty. Once finished, the operation stays
    // alive until the report has been dispatched; the block does not keep an operation that
    // is never started alive (dropped unstarted, it is freed). Threads: the block runs on the
    // completion queue (the main queue by default); the serializer runs on the
    // "com.brivaloe.networking.http-request. processing" queue, except the plain
    // BVHTTPResponseSerializer, whose status and content-type check runs on the completion queue;
    // the callback is dispatched to the completion queue in the completion group either way.
    void setCompletionBlockWithSuccess(Success success, Failure failure);

    // The pause of the connection operation, then (always, even when that did nothing) the
    // request is rewritten with "Range: bytes=<offset>-" and, when the response had an
    // ETag, "If-Range: <etag>"; in place when pause() returns (any thread).
    void pause() override;

    QString className() const override { return QStringLiteral("BVHTTPRequestOperation"); }

    // Archive: the connection operation's keys plus "responseSerializer" (the serializer's
    // own archive); a missing or unknown serializer keeps the plain default.
    void encodeWithCoder(QVariantMap& coder) override;
    static std::shared_ptr<BVHTTPRequestOperation> initWithCoder(const QVariantMap& coder);
    // Also copies the serializer (an independent copy) and the completion queue and group.
    std::shared_ptr<BVURLConnectionOperation> copy() const override;

    void connectionDidReceiveResponse(URLConnection& connection,
                                      const HTTPURLResponse& response) override;

protected:
    explicit BVHTTPRequestOperation(const URLRequest& request);
    std::shared_ptr<BVURLConnectionOperation> makeOperation(
        const URLRequest& request) const override;
    void decodeWithCoder(const QVariantMap& coder) override;

private:
    void prepareResume();
    // True when the response serializer is the plain BVHTTPResponseSerializer itself (not a
    // subclass), whose check runs on the completion queue rather than the processing queue.
    bool serializesOnCompletionQueue() const;

    std::shared_ptr<BVHTTPResponseSerializer> responseSerializer_;
    QVariant responseObject_;
    std::optional<Error> responseSerializationError_;
    // The offset the prepared range request asks for, until its answer arrives.
    std::optional<quint64> resumeOffset_;
};
