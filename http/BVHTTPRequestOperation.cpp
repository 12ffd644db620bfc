#include "http/BVHTTPRequestOperation.h"

#include <QRegularExpression>

#include <typeinfo>

namespace {

// The processing queue and the completion group are never destroyed: an operation's completion
// block runs on a global-queue worker, which outlives static destruction, and an operation ended
// while the process exits (a request cancelled when the network thread stops) still reaches them.
std::shared_ptr<DispatchQueue> httpRequestOperationProcessingQueue() {
    static const auto* queue = new std::shared_ptr<DispatchQueue>(
        DispatchQueue::create(QStringLiteral("com.brivaloe.networking.http-request.processing"),
                              DispatchQueue::Attribute::Concurrent));
    return *queue;
}

std::shared_ptr<DispatchGroup> httpRequestOperationCompletionGroup() {
    static const auto* group = new std::shared_ptr<DispatchGroup>(DispatchGroup::create());
    return *group;
}

// The first byte of "Content-Range: bytes <first>-<last>/<length>", if it parses.
std::optional<quint64> contentRangeStart(const HTTPURLResponse& response) {
    const auto header = response.valueForHTTPHeaderField(QStringLiteral("Content-Range"));
    if (!header) return std::nullopt;
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*bytes\\s+(\\d+)\\s*-\\s*\\d+\\s*/"),
        QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(*header);
    if (!match.hasMatch()) return std::nullopt;
    bool ok = false;
    const quint64 start = match.captured(1).toULongLong(&ok);
    return ok ? std::optional<quint64>(start) : std::nullopt;
}

}  // namespace

BVHTTPRequestOperation::BVHTTPRequestOperation(const URLRequest& request)
    : BVURLConnectionOperation(request),
      responseSerializer_(BVHTTPResponseSerializer::serializer()) {}

std::shared_ptr<BVHTTPRequestOperation> BVHTTPRequestOperation::initWithRequest(
    const URLRequest& request) {
    return std::shared_ptr<BVHTTPRequestOperation>(new BVHTTPRequestOperation(request));
}

std::shared_ptr<BVURLConnectionOperation> BVHTTPRequestOperation::makeOperation(
    const URLRequest& request) const {
    return initWithRequest(request);
}

std::shared_ptr<BVHTTPResponseSerializer> BVHTTPRequestOperation::responseSerializer() const {
    std::lock_guard guard(lock());
    return responseSerializer_;
}

void BVHTTPRequestOperation::setResponseSerializer(
    std::shared_ptr<BVHTTPResponseSerializer> serializer) {
    if (!serializer) return;
    std::lock_guard guard(lock());
    responseSerializer_ = std::move(serializer);
    responseObject_ = QVariant();
    responseSerializationError_.reset();
}

std::optional<Error> BVHTTPRequestOperation::error() const {
    std::lock_guard guard(lock());
    if (responseSerializationError_) return responseSerializationError_;
    return BVURLConnectionOperation::error();
}

QVariant BVHTTPRequestOperation::responseObject() {
    std::lock_guard guard(lock());
    if (!responseObject_.isValid() && isFinished() && !error()) {
        std::optional<Error> serializationError;
        responseObject_ = responseSerializer_->responseObjectForResponse(response(), responseData(),
                                                                         &serializationError);
        if (serializationError) responseSerializationError_ = serializationError;
    }
    return responseObject_;
}

void BVHTTPRequestOperation::setCompletionBlockWithSuccess(Success success, Failure failure) {
    // The stored block holds the operation weakly, so one that is never started is freed;
    // once finished, the operation is held while its completion runs.
    std::weak_ptr<BVHTTPRequestOperation> weakSelf = sharedAs<BVHTTPRequestOperation>();
    setCompletionBlock([weakSelf, success, failure] {
        const std::shared_ptr<BVHTTPRequestOperation> self = weakSelf.lock();
        if (!self) return;
        const std::shared_ptr<DispatchGroup> ownGroup = self->completionGroup();
        if (ownGroup) ownGroup->enter();
        auto process = [self, success, failure, ownGroup] {
            std::shared_ptr<DispatchQueue> queue = self->completionQueue();
            std::shared_ptr<DispatchGroup> group =
                ownGroup ? ownGroup : httpRequestOperationCompletionGroup();
            const auto reportFailure = [&] {
                if (!failure) return;
                group->async(queue, [self, failure] {
                    // Read again where the call runs.
                    const std::optional<Error> error = self->error();
                    failure(self, error.value_or(Error()));
                });
            };
            if (self->error()) {
                reportFailure();
            } else {
                const QVariant object = self->responseObject();
                if (self->error()) {
                    reportFailure();
                } else if (success) {
                    group->async(queue, [self, success, object] { success(self, object); });
                }
            }
            if (ownGroup) ownGroup->leave();
        };
        // The plain serializer only checks the status and the content type, which is as cheap
        // as the hand-off itself: it runs here, on the completion queue, and the callback is
        // still dispatched to that queue in its group. That spares a worker thread and a
        // second wake-up of the completion queue for every request. Every other serializer
        // runs on the processing queue.
        if (self->serializesOnCompletionQueue())
            process();
        else
            httpRequestOperationProcessingQueue()->async(std::move(process));
    });
}

bool BVHTTPRequestOperation::serializesOnCompletionQueue() const {
    const std::shared_ptr<BVHTTPResponseSerializer> serializer = responseSerializer();
    if (!serializer) return false;
    const BVHTTPResponseSerializer& object = *serializer;
    return typeid(object) == typeid(BVHTTPResponseSerializer);
}

void BVHTTPRequestOperation::pause() {
    // One locked step: the base pause stops the connection's deliveries, so the stream holds
    // its last byte and the range request is in place when pause() returns.
    std::lock_guard guard(lock());
    BVURLConnectionOperation::pause();
    prepareResume();
}

void BVHTTPRequestOperation::prepareResume() {
    std::lock_guard guard(lock());
    const std::shared_ptr<OutputStream> stream = outputStream();
    quint64 offset = 0;
    const QVariant fileOffset = stream->propertyForKey(OutputStream::FileCurrentOffsetKey);
    if (fileOffset.isValid())
        offset = fileOffset.toULongLong();
    else
        offset = quint64(stream->propertyForKey(OutputStream::DataWrittenToMemoryStreamKey)
                             .toByteArray()
                             .size());
    URLRequest request = this->request();
    if (const auto response = this->response())
        if (const auto etag = response->valueForHTTPHeaderField(QStringLiteral("ETag")))
            request.setValue(*etag, QStringLiteral("If-Range"));
    request.setValue(QStringLiteral("bytes=%1-").arg(offset), QStringLiteral("Range"));
    setRequest(request);
    resumeOffset_ = offset;
}

void BVHTTPRequestOperation::connectionDidReceiveResponse(URLConnection& connection,
                                                          const HTTPURLResponse& response) {
    std::lock_guard guard(lock());
    if (isCancelled() || isFinished() || connectionStoppedByPause()) return;
    std::optional<quint64> offset;
    offset.swap(resumeOffset_);
    if (offset) {
        const bool continues =
            response.statusCode() == 206 && contentRangeStart(response) == offset;
        if (!continues && response.statusCode() == 206) {
            failConnection(connection, URLConnection::makeError(
                                           -1011, response.URL(),
                                           QStringLiteral("The server answered another range.")));
            return;
        }
        if (!continues) {
            // A full answer: what the stream holds from before the pause is not part of it.
            const std::shared_ptr<OutputStream> stream = outputStream();
            if (!stream->discardWrittenBytes()) {
                failConnection(connection,
                               stream->streamError().value_or(URLConnection::makeError(
                                   -3003, response.URL(),
                                   QStringLiteral("The output stream could not be reset."))));
                return;
            }
            setTotalBytesRead(0);
        }
    }
    BVURLConnectionOperation::connectionDidReceiveResponse(connection, response);
}

void BVHTTPRequestOperation::encodeWithCoder(QVariantMap& coder) {
    BVURLConnectionOperation::encodeWithCoder(coder);
    QVariantMap serializer;
    responseSerializer()->encodeWithCoder(serializer);
    coder.insert(QStringLiteral("responseSerializer"), serializer);
}

std::shared_ptr<BVHTTPRequestOperation> BVHTTPRequestOperation::initWithCoder(
    const QVariantMap& coder) {
    return decodedOperation<BVHTTPRequestOperation>(coder);
}

void BVHTTPRequestOperation::decodeWithCoder(const QVariantMap& coder) {
    BVURLConnectionOperation::decodeWithCoder(coder);
    const QVariant archived = coder.value(QStringLiteral("responseSerializer"));
    if (archived.metaType() != QMetaType::fromType<QVariantMap>()) return;
    if (auto serializer = BVHTTPResponseSerializer::initWithCoder(archived.toMap()))
        setResponseSerializer(serializer);
}

std::shared_ptr<BVURLConnectionOperation> BVHTTPRequestOperation::copy() const {
    auto operation =
        std::static_pointer_cast<BVHTTPRequestOperation>(BVURLConnectionOperation::copy());
    operation->setResponseSerializer(responseSerializer()->copy());
    operation->setCompletionQueue(completionQueue());
    operation->setCompletionGroup(completionGroup());
    return operation;
}
