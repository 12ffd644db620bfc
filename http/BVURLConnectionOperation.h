#pragma once

#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"
#include "platform/Error.h"
#include "platform/HTTPURLResponse.h"
#include "platform/InputStream.h"
#include "platform/Operation.h"
#include "platform/OutputStream.h"
#include "platform/URLConnection.h"
#include "platform/URLCredential.h"
#include "platform/URLRequest.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QThread>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class BVSecurityPolicy;

// The state of a connection operation.
using BVConnectionOperationState = qint64;
inline constexpr BVConnectionOperationState BVOperationPausedState = -1;
inline constexpr BVConnectionOperationState BVOperationReadyState = 1;
inline constexpr BVConnectionOperationState BVOperationExecutingState = 2;
inline constexpr BVConnectionOperationState BVOperationFinishedState = 3;

// Posted on the main queue, with the operation as object and no user information, when an
// operation has started its connection (also when it found itself cancelled), and when it
// finished (also by a pause of an executing operation).
inline const QString BVNetworkingOperationDidStartNotification =
    QStringLiteral("com.brivaloe.networking.operation.start");
inline const QString BVNetworkingOperationDidFinishNotification =
    QStringLiteral("com.brivaloe.networking.operation.finish");

// One URL request run as a concurrent operation: the connection runs on the shared network
// thread ("BVNetworking"), the body goes into an output stream (in memory unless one is set),
// and the state moves Ready -> Executing -> Finished (or Paused and back), each change
// announced under "isReady", "isExecuting", "isFinished" and "isPaused".
//
// Threads: start, cancel, pause, resume and the setters may be called from any thread; the
// connection work runs on the network thread; notifications and both progress blocks run on
// the main queue; the completion block on the completion queue (the main queue when none is
// set) as a member of the completion group.
//
// Ownership: operations live in std::shared_ptr. Once a completion block is set, the
// operation keeps itself alive until that block has run and has been cleared, so an
// operation that nobody holds still completes. While its connection runs, the connection
// holds it too.
//
// Failures: a transport failure is stored unchanged in error(); cancelling gives
// NSURLErrorDomain -999 with the request's URL; a failing output stream (a write, also of
// the last chunk, or the final close) cancels the connection and gives the stream's error
// (NSURLErrorDomain -3003 when the stream names none). HTTP statuses are not errors here.
class BVURLConnectionOperation : public Operation, public URLConnectionDelegate {
public:
    using UploadProgressBlock = std::function<void(quint64 bytesWritten, qint64 totalBytesWritten,
                                                   qint64 totalBytesExpectedToWrite)>;
    using DownloadProgressBlock = std::function<void(quint64 bytesRead, qint64 totalBytesRead,
                                                     qint64 totalBytesExpectedToRead)>;
    using AuthenticationChallengeBlock =
        std::function<void(URLConnection& connection, URLAuthenticationChallenge& challenge)>;
    using CacheResponseBlock = std::function<std::optional<CachedURLResponse>(
        URLConnection& connection, const CachedURLResponse& cachedResponse)>;
    using RedirectResponseBlock = std::function<std::optional<URLRequest>(
        URLConnection& connection, const URLRequest& request,
        const std::optional<HTTPURLResponse>& redirectResponse)>;
    using BatchProgressBlock =
        std::function<void(quint64 numberOfFinishedOperations, quint64 totalNumberOfOperations)>;
    using BatchCompletionBlock =
        std::function<void(const QList<std::shared_ptr<Operation>>& operations)>;

    // The name of the per-operation lock (for diagnostics).
    static inline const QString LockName = QStringLiteral("com.brivaloe.networking.operation.lock");
    // The only run-loop mode there is on this platform; kept as the field's default value.
    static inline const QString RunLoopCommonModes = QStringLiteral("kCFRunLoopCommonModes");

    // A Ready operation for `request`, with credential storage on, the default security
    // policy and an in-memory output stream made on first use.
    static std::shared_ptr<BVURLConnectionOperation> initWithRequest(const URLRequest& request);
    ~BVURLConnectionOperation() override;

    // --- Operation -------------------------------------------------------------------------
    // Starts the connection on the network thread when Ready (and not cancelled); a cancelled
    // operation is finished there with the -999 error instead. Never blocks.
    void start() override;
    // Flags the operation; an executing one has its connection cancelled and finishes with
    // -999. A Ready or Paused one finishes only once started (or resumed). Finished or
    // already cancelled: no effect.
    void cancel() override;
    bool isReady() const override;
    bool isExecuting() const override;
    bool isFinished() const override;
    bool isConcurrent() const override { return true; }
    bool isPaused() const;
    BVConnectionOperationState state() const;

    // Pauses a Ready or Executing operation (an executing one has its connection stopped and
    // posts the finish notification); the body received so far stays in the stream. Paused,
    // finished or cancelled: no effect.
    virtual void pause();
    // Makes a Paused operation Ready and starts it: a new connection for the current request
    // writing into the same stream. Not paused: no effect.
    void resume();

    // Wraps `block` so that it runs on the completion queue, in the completion group, once
    // the operation has finished; the operation is held until then and the block is cleared
    // right after it ran (so whatever it holds is released with it). An empty block clears.
    void setCompletionBlock(std::function<void()> block) override;

    // --- Fields ----------------------------------------------------------------------------
    bool shouldUseCredentialStorage() const;
    void setShouldUseCredentialStorage(bool use);

    // The stream that receives the body; an in-memory one is made when none is set. The
    // setter closes the previous stream when the new one differs; it does not open the new
    // one (the operation opens it when the connection starts, or at the first write).
    std::shared_ptr<OutputStream> outputStream();
    void setOutputStream(std::shared_ptr<OutputStream> stream);

    // The request's body stream. Setting one replaces the request with a copy carrying it.
    URLRequest::BodyStreamFactory inputStream() const;
    void setInputStream(URLRequest::BodyStreamFactory stream);
    void setInputStream(const std::shared_ptr<InputStream>& stream);

    // Stored for completeness; there are no run-loop modes on this platform.
    QSet<QString> runLoopModes() const;
    void setRunLoopModes(const QSet<QString>& modes);

    URLRequest request() const;
    void setRequest(const URLRequest& request);
    std::optional<HTTPURLResponse> response() const;
    void setResponse(const std::optional<HTTPURLResponse>& response);
    virtual std::optional<Error> error() const;
    void setError(const std::optional<Error>& error);

    // The body, taken from an in-memory stream when the operation finished; a null
    // QByteArray (nil) for a file stream or before the end. An empty body is empty, not null.
    QByteArray responseData() const;
    void setResponseData(const QByteArray& data);

    // Offered to an authentication challenge other than server trust, on its first attempt,
    // and only when the challenge comes from the request's own origin (scheme, host, port).
    std::optional<URLCredential> credential() const;
    void setCredential(const std::optional<URLCredential>& credential);

    // Judges server trust; null leaves it to the platform's own chain validation.
    std::shared_ptr<BVSecurityPolicy> securityPolicy() const;
    void setSecurityPolicy(std::shared_ptr<BVSecurityPolicy> policy);

    // Where the completion block runs; null means the main queue.
    std::shared_ptr<DispatchQueue> completionQueue() const;
    void setCompletionQueue(std::shared_ptr<DispatchQueue> queue);
    // The group the completion block joins; null means the class's shared group.
    std::shared_ptr<DispatchGroup> completionGroup() const;
    void setCompletionGroup(std::shared_ptr<DispatchGroup> group);

    QVariantMap userInfo() const;
    void setUserInfo(const QVariantMap& userInfo);

    // The body as text, decoded with responseStringEncoding(); null when there is no response
    // or data yet, or when the body does not decode (tried again at the next read).
    QString responseString() const;
    // The IANA name used for responseString(): the response's charset when it is a known
    // one, else "UTF-8"; empty while there is no response.
    QString responseStringEncoding() const;

    // The largest body kept in memory (16 MiB by default; zero or less: no limit). A body
    // bound for an in-memory stream that announces or reaches more fails the operation with
    // NSURLErrorDomain -1103 as soon as that is known, keeping nothing beyond the limit;
    // bodies written to a file stream are not limited.
    static constexpr qint64 DefaultMaximumResponseDataLength = 16 * 1024 * 1024;
    qint64 maximumResponseDataLength() const;
    void setMaximumResponseDataLength(qint64 length);

    // Body bytes counted so far: counted on the main queue, just before the download progress
    // block is called, when there is one; otherwise on the network thread as each chunk is
    // written.
    qint64 totalBytesRead() const;
    void setTotalBytesRead(qint64 total);

    QVariant backgroundTaskIdentifier() const;
    void setBackgroundTaskIdentifier(const QVariant& identifier);

    // Hooks. Progress blocks run on the main queue; the others on the network thread,
    // inside the connection's question, and must answer before returning.
    void setUploadProgressBlock(UploadProgressBlock block);
    void setDownloadProgressBlock(DownloadProgressBlock block);
    void setWillSendRequestForAuthenticationChallengeBlock(AuthenticationChallengeBlock block);
    void setCacheResponseBlock(CacheResponseBlock block);
    void setRedirectResponseBlock(RedirectResponseBlock block);

    // "<Class: 0x..., state: isReady, cancelled: NO request: ..., response: ...>"
    QString description() const;
    virtual QString className() const { return QStringLiteral("BVURLConnectionOperation"); }

    // The shared network thread, started on first use.
    static QThread* networkRequestThread();

    // Groups `operations` behind one more operation that calls `completion` (on the main
    // queue) once all of them have finished; `progress` (on each operation's completion
    // queue) gets the number finished so far and the total. Returns the operations with the
    // batch operation last; an empty list gives only the batch operation.
    static QList<std::shared_ptr<Operation>> batchOfRequestOperations(
        const QList<std::shared_ptr<BVURLConnectionOperation>>& operations,
        BatchProgressBlock progress, BatchCompletionBlock completion);

    // --- Archiving and copying ---------------------------------------------------------------
    // The archive is a QVariantMap holding values (URLRequest, HTTPURLResponse, Error,
    // QByteArray, numbers); it lives in memory and is not meant for QDataStream, since a
    // request may carry a body-stream factory.
    static bool supportsSecureCoding() { return true; }
    // Pauses the operation first, then writes "request", "state" (Ready for an executing or
    // paused one), "response", "error", "responseData", "totalBytesRead" and
    // "securityPolicy" (the policy's own archive).
    virtual void encodeWithCoder(QVariantMap& coder);
    // A new operation from an archive; nullptr when "request" is missing or of another type.
    // Values of the wrong type are skipped; a missing policy keeps the default one.
    static std::shared_ptr<BVURLConnectionOperation> initWithCoder(const QVariantMap& coder);
    // A new Ready operation of the same class for the same request, with the five hooks,
    // the completion queue, the completion group and a copy of the security policy of this
    // one (not the credential, stream, completion block, user information or results).
    virtual std::shared_ptr<BVURLConnectionOperation> copy() const;

    // --- Connection delegate (network thread) ----------------------------------------------
    // Once the operation is cancelled (or finished) these ignore what the connection still
    // reports: no byte is written after cancel() returns, and a cancelled operation always
    // ends with -999.
    void connectionWillSendRequestForAuthenticationChallenge(
        URLConnection& connection, URLAuthenticationChallenge& challenge) override;
    bool connectionShouldUseCredentialStorage(URLConnection& connection) override;
    std::optional<URLRequest> connectionWillSendRequest(
        URLConnection& connection, const URLRequest& request,
        const std::optional<HTTPURLResponse>& redirectResponse) override;
    void connectionDidSendBodyData(URLConnection& connection, qint64 bytesWritten,
                                   qint64 totalBytesWritten,
                                   qint64 totalBytesExpectedToWrite) override;
    void connectionDidReceiveResponse(URLConnection& connection,
                                      const HTTPURLResponse& response) override;
    void connectionDidReceiveData(URLConnection& connection, const QByteArray& data) override;
    void connectionDidFinishLoading(URLConnection& connection) override;
    void connectionDidFailWithError(URLConnection& connection, const Error& error) override;
    std::optional<CachedURLResponse> connectionWillCacheResponse(
        URLConnection& connection, const CachedURLResponse& cachedResponse) override;

protected:
    explicit BVURLConnectionOperation(const URLRequest& request);

    // A fresh operation of the most-derived class for `request` (used by copy and decoding).
    virtual std::shared_ptr<BVURLConnectionOperation> makeOperation(
        const URLRequest& request) const;
    // Reads the archive's values into this fresh operation.
    virtual void decodeWithCoder(const QVariantMap& coder);
    // The initWithCoder of class T: a fresh T for the archived "request", decoded; nullptr
    // when "request" is missing or of another type.
    template <class T>
    static std::shared_ptr<T> decodedOperation(const QVariantMap& coder) {
        const QVariant request = coder.value(QStringLiteral("request"));
        if (request.metaType() != QMetaType::fromType<URLRequest>()) return nullptr;
        std::shared_ptr<T> operation = T::initWithRequest(request.value<URLRequest>());
        static_cast<BVURLConnectionOperation&>(*operation).decodeWithCoder(coder);
        return operation;
    }

    // The recursive per-operation lock.
    // Observers and completion blocks run only after it is let go of.
    DeferredCallMutex& lock() const { return lock_; }

    // Validated state change (see the transition table in the .cpp); refused changes do
    // nothing.
    void setState(BVConnectionOperationState state);
    void finish();

    // Runs `work` on the network thread with this operation held.
    void performOnNetworkThread(std::function<void(BVURLConnectionOperation&)> work);

    // This operation as shared_ptr of a derived class.
    template <class T>
    std::shared_ptr<T> sharedAs() {
        return std::static_pointer_cast<T>(shared_from_this());
    }

    // The completion block set through setCompletionBlock only hands the caller's block to
    // its queue and group, so it runs at once on the finishing thread.
    void scheduleCompletionBlock(std::function<void()> block) override { block(); }

    // The stream as it is now, without making one.
    std::shared_ptr<OutputStream> currentOutputStream() const;

    // Cancels the connection and fails the operation with `error` (network thread).
    void failConnection(URLConnection& connection, const Error& error);
    // Whether a pause stopped the running connection, whose reports are then ignored until
    // the next start lets go of it. Any thread; takes the lock.
    bool connectionStoppedByPause() const;

private:
    void operationDidStart();
    void operationDidPause();
    void cancelConnection();
    void completeFromStream();
    void failWithError(const Error& error);
    // Whether `moreBytes` would take an in-memory body past the limit.
    bool exceedsMemoryLimit(qint64 moreBytes);
    void postNotification(const QString& name);
    std::optional<QString> connectionPoolKey() const;

    mutable DeferredCallMutex lock_;
    BVConnectionOperationState state_ = BVOperationReadyState;
    bool shouldUseCredentialStorage_ = true;
    std::shared_ptr<OutputStream> outputStream_;
    QSet<QString> runLoopModes_;
    URLRequest request_;
    std::optional<HTTPURLResponse> response_;
    std::optional<Error> error_;
    QByteArray responseData_;
    std::optional<URLCredential> credential_;
    std::shared_ptr<BVSecurityPolicy> securityPolicy_;
    std::shared_ptr<DispatchQueue> completionQueue_;
    std::shared_ptr<DispatchGroup> completionGroup_;
    QVariantMap userInfo_;
    std::shared_ptr<URLConnection> connection_;
    mutable QString responseString_;
    mutable QString responseStringEncoding_;
    qint64 totalBytesRead_ = 0;
    qint64 maximumResponseDataLength_ = DefaultMaximumResponseDataLength;
    qint64 bytesInMemory_ = 0;  // body bytes written to an in-memory stream
    QVariant backgroundTaskIdentifier_;
    UploadProgressBlock uploadProgress_;
    DownloadProgressBlock downloadProgress_;
    AuthenticationChallengeBlock authenticationChallenge_;
    CacheResponseBlock cacheResponse_;
    RedirectResponseBlock redirectResponse_;
    // The body completed while a pause was on its way; the next start finishes instead of
    // loading again.
    bool completedWhilePaused_ = false;
    // Set by pause() on an executing operation: connection_ was stopped and delivers nothing
    // more (its bytes are dropped, noted in staleConnectionLostBytes_) until the next start
    // lets go of it.
    bool connectionStale_ = false;
    bool staleConnectionLostBytes_ = false;
};
