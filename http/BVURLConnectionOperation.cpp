/*
 * Runs one URL request as an operation whose state machine has ready, executing, paused and
 * finished states, driven by start(), pause(), resume() and cancel(). The start and cancel steps
 * are queued on the network thread. There the URLConnection calls the delegate methods, which
 * record response_ and write the body into the output stream: memory capped by
 * maximumResponseDataLength, or a stream the caller set. Loading ends in completeFromStream() or
 * failWithError(), both of which call finish(). Every field is guarded by lock_, which the methods
 * take again while already holding it on the same thread. Completion blocks run through a dispatch
 * group on the completion queue, and batches chain them into one final block.
 */
#include "http/BVURLConnectionOperation.h"

#include "http/BVSecurityPolicy.h"
#include "platform/NetworkThread.h"
#include "platform/NotificationCenter.h"
#include "platform/ServerTrust.h"
#include "platform/TextEncoding.h"

#include <QCryptographicHash>

#include <array>

namespace {

// Property names announced on a state change, one per state.
const QString kIsPaused = QStringLiteral("isPaused");
const QString kIsReady = QStringLiteral("isReady");
const QString kIsExecuting = QStringLiteral("isExecuting");
const QString kIsFinished = QStringLiteral("isFinished");
const QString kState = QStringLiteral("state");

QString keyForState(BVConnectionOperationState state) {
    switch (state) {
        case BVOperationPausedState:
            return kIsPaused;
        case BVOperationReadyState:
            return kIsReady;
        case BVOperationExecutingState:
            return kIsExecuting;
        case BVOperationFinishedState:
            return kIsFinished;
        default:
            // An unknown value announces the generic "state" key.
            return kState;
    }
}

bool isKnownState(BVConnectionOperationState state) {
    return state == BVOperationPausedState || state == BVOperationReadyState ||
           state == BVOperationExecutingState || state == BVOperationFinishedState;
}

// The transition table.
bool stateTransitionIsValid(BVConnectionOperationState from, BVConnectionOperationState to,
                            bool cancelled) {
    // Example: Ready to Finished passes only when cancelled, and Finished accepts nothing, so a
    // late finish() after a cancellation changes nothing.
    if (from == to || !isKnownState(to)) return false;
    switch (from) {
        case BVOperationReadyState:
            return to == BVOperationPausedState || to == BVOperationExecutingState ||
                   (to == BVOperationFinishedState && cancelled);
        case BVOperationExecutingState:
            return to == BVOperationPausedState || to == BVOperationFinishedState;
        case BVOperationPausedState:
            return to == BVOperationReadyState;
        case BVOperationFinishedState:
            return false;
        default:
            // From a value outside the four states, any known state is accepted.
            return true;
    }
}

// Never destroyed: completion blocks run on global-queue workers, which outlive static
// destruction.
std::shared_ptr<DispatchGroup> urlConnectionOperationCompletionGroup() {
    // Created on the first call, thread-safely; every caller gets the same group.
    static const auto* group = new std::shared_ptr<DispatchGroup>(DispatchGroup::create());
    return *group;
}

QString pointerText(const void* pointer) {
    // Example: address 0x7ffe10 prints as "0x7ffe10", in lower-case hex without padding.
    return QStringLiteral("0x%1").arg(quintptr(pointer), 0, 16);
}

QString requestDescription(const URLRequest& request) {
    // Header values (credentials) are left out on purpose.
    return QStringLiteral("<URLRequest: %1> { URL: %2 }")
        .arg(pointerText(&request), request.url().toString());
}

QString responseDescription(const std::optional<HTTPURLResponse>& response) {
    if (!response) return QStringLiteral("(null)");
    return QStringLiteral("<HTTPURLResponse: %1> { URL: %2 } { status code: %3 }")
        .arg(pointerText(&*response), response->URL().toString())
        .arg(response->statusCode());
}

bool sameOrigin(const QUrl& a, const QString& protocol, const QString& host, int port) {
    const QString scheme = a.scheme().toLower();
    const int aPort = a.port(scheme == QLatin1String("https") ? 443 : 80);
    // The scheme is lowered on both sides, the host comparison ignores case, and the ports must be
    // equal.
    return scheme == protocol.toLower() && a.host().compare(host, Qt::CaseInsensitive) == 0 &&
           aPort == port;
}

// Everything a security policy judges by, as text, behind "policy:".
QString policyKey(unsigned mode, bool chain, bool invalid, bool domain, const QString& pins) {
    return QStringLiteral("policy:%1/%2/%3/%4/%5")
        .arg(mode)
        .arg(int(chain))
        .arg(int(invalid))
        .arg(int(domain))
        .arg(pins);
}

QString policyKey(const BVSecurityPolicy& policy) {
    const unsigned mode = policy.SSLPinningMode();
    const bool chain = policy.validatesCertificateChain();
    const bool invalid = policy.allowInvalidCertificates();
    const bool domain = policy.validatesDomainName();
    // Modes 0 to 2 without pins are served from a table built once.
    if (policy.pinnedCertificates().isEmpty() && mode <= BVSSLPinningModeCertificate) {
        // Asked once a load: the keys of policies without pins are formatted once.
        static const std::array<QString, 24> keys = [] {
            std::array<QString, 24> all;
            for (unsigned i = 0; i < all.size(); ++i)
                all[i] = policyKey(i / 8, i & 4, i & 2, i & 1, QString());
            return all;
        }();
        // Example: mode 1, chain on, invalid off, domain on gives index 8+4+0+1 = 13, whose key is
        // "policy:1/1/0/1/".
        return keys[mode * 8 + (chain ? 4 : 0) + (invalid ? 2 : 0) + (domain ? 1 : 0)];
    }
    QString pins;
    if (!policy.pinnedCertificates().isEmpty()) {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        for (const QByteArray& certificate : policy.pinnedCertificates())
            hash.addData(QCryptographicHash::hash(certificate, QCryptographicHash::Sha256));
        pins = QString::fromLatin1(hash.result().toHex());
    }
    return policyKey(mode, chain, invalid, domain, pins);
}

// Secure decoding: a number must be archived as a number, not as text that converts.
bool isNumber(const QVariant& value) {
    // Floating and text types are not accepted, so a state or total archived as 2.0 or "2" is
    // ignored.
    switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::Short:
        case QMetaType::UShort:
            return true;
        default:
            return false;
    }
}

// The failure of a body larger than the operation keeps in memory.
Error tooLarge(const QUrl& url) {
    return URLConnection::makeError(-1103, url,
                                    QStringLiteral("The answer is larger than the accepted size."));
}

Error streamFailure(const std::shared_ptr<OutputStream>& stream, const QUrl& url) {
    // The stream's own error is preferred; the generic -3003 error is used only when there is no
    // stream or it reports none.
    if (stream)
        if (auto error = stream->streamError()) return *error;
    return URLConnection::makeError(-3003, url,
                                    QStringLiteral("The output stream refused the data."));
}

}  // namespace

BVURLConnectionOperation::BVURLConnectionOperation(const URLRequest& request)
    : runLoopModes_({RunLoopCommonModes}),
      request_(request),
      securityPolicy_(BVSecurityPolicy::defaultPolicy()) {
    // The base class's change announcements use the same lock as every field.
    setAnnouncementMutex(lock_);
}

BVURLConnectionOperation::~BVURLConnectionOperation() {
    // A stream still set at destruction is closed, including one the caller supplied.
    if (outputStream_) outputStream_->close();
}

std::shared_ptr<BVURLConnectionOperation> BVURLConnectionOperation::initWithRequest(
    const URLRequest& request) {
    return std::shared_ptr<BVURLConnectionOperation>(new BVURLConnectionOperation(request));
}

std::shared_ptr<BVURLConnectionOperation> BVURLConnectionOperation::makeOperation(
    const URLRequest& request) const {
    // Copying and decoding build through this, so a subclass that overrides it gets its own type
    // back.
    return initWithRequest(request);
}

QThread* BVURLConnectionOperation::networkRequestThread() {
    return NetworkThread::thread();
}

// --- State ---------------------------------------------------------------------------------

void BVURLConnectionOperation::setState(BVConnectionOperationState state) {
    std::lock_guard guard(lock_);
    // An invalid transition returns silently, without any announcement.
    if (!stateTransitionIsValid(state_, state, isCancelled())) return;
    const QString oldKey = keyForState(state_);
    const QString newKey = keyForState(state);
    // The new key is announced before the old one and the did-calls run in reverse order, so the
    // two pairs nest.
    willChangeValueForKey(newKey);
    willChangeValueForKey(oldKey);
    state_ = state;
    didChangeValueForKey(oldKey);
    didChangeValueForKey(newKey);
}

BVConnectionOperationState BVURLConnectionOperation::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

bool BVURLConnectionOperation::isPaused() const {
    return state() == BVOperationPausedState;
}
bool BVURLConnectionOperation::isExecuting() const {
    return state() == BVOperationExecutingState;
}
bool BVURLConnectionOperation::isFinished() const {
    return state() == BVOperationFinishedState;
}

bool BVURLConnectionOperation::isReady() const {
    // Both this state and the base class's readiness, such as finished dependencies, must hold.
    return state() == BVOperationReadyState && Operation::isReady();
}

void BVURLConnectionOperation::performOnNetworkThread(
    std::function<void(BVURLConnectionOperation&)> work) {
    // The closure holds a strong reference, so the operation lives until the queued step has run.
    auto self = sharedAs<BVURLConnectionOperation>();
    NetworkThread::perform([self, work = std::move(work)] { work(*self); });
}

void BVURLConnectionOperation::postNotification(const QString& name) {
    // Observers get the notification on the main queue, whatever thread posts it.
    NotificationCenter::defaultCenter().postOnMainQueue(name, sharedAs<BVURLConnectionOperation>());
}

void BVURLConnectionOperation::start() {
    std::lock_guard guard(lock_);
    // A cancelled operation still gets a network step, so cancelConnection() finishes it with the
    // cancellation error.
    if (isCancelled()) {
        performOnNetworkThread([](BVURLConnectionOperation& op) { op.cancelConnection(); });
    } else if (isReady()) {
        // The state becomes executing before the queued step runs, so a second start() finds the
        // operation not ready and does nothing.
        setState(BVOperationExecutingState);
        performOnNetworkThread([](BVURLConnectionOperation& op) { op.operationDidStart(); });
    }
}

void BVURLConnectionOperation::operationDidStart() {
    {
        std::lock_guard guard(lock_);
        // A pause and resume that raced the end of the body find the operation finished
        // already: it connects no more.
        // The connection a pause stopped was cancelled by the pause's own step, queued
        // before this one.
        if (connectionStale_) {
            connectionStale_ = false;
            connection_.reset();
        }
        if (!isCancelled() && !isFinished()) {
            if (completedWhilePaused_) {
                // The body arrived in full while the pause was on its way; finish with it.
                completedWhilePaused_ = false;
                // Finishes with what the stream already holds; no new request is sent.
                completeFromStream();
            } else {
                connection_ = URLConnection::initWithRequest(
                    request_, sharedAs<BVURLConnectionOperation>(), false);
                // The pool key is read as the connection is made, so later policy changes affect
                // only new connections.
                connection_->setConnectionPoolKey(connectionPoolKey());
                // The stream is opened before start(), so the first data callback finds it ready.
                outputStream()->open();
                connection_->start();
            }
        }
    }
    // Posted after the lock is released, even when nothing started because the operation was
    // already cancelled or finished.
    postNotification(BVNetworkingOperationDidStartNotification);
}

void BVURLConnectionOperation::finish() {
    {
        std::lock_guard guard(lock_);
        // A second finish() leaves the state alone, but the notification below is still posted.
        setState(BVOperationFinishedState);
    }
    postNotification(BVNetworkingOperationDidFinishNotification);
}

void BVURLConnectionOperation::cancel() {
    std::lock_guard guard(lock_);
    // Repeated cancel() calls, and cancels after finishing, do nothing.
    if (isFinished() || isCancelled()) return;
    Operation::cancel();
    // A ready operation is left for start(), which sees the cancellation and queues
    // cancelConnection() itself.
    if (isExecuting())
        performOnNetworkThread([](BVURLConnectionOperation& op) { op.cancelConnection(); });
}

void BVURLConnectionOperation::cancelConnection() {
    std::lock_guard guard(lock_);
    const QUrl url = request_.url();
    QVariantMap info;
    if (!url.isEmpty()) info.insert(Error::FailingURLErrorKey, url);
    // The error uses -999 in the connection domain and carries the request URL when there is one.
    const Error error(URLConnection::ErrorDomain, -999, info);
    if (isFinished()) return;
    if (connection_) {
        auto connection = connection_;
        connection->cancel();
        // failWithError() records the -999 error and finishes; later callbacks of the cancelled
        // connection return early because isCancelled() is now true.
        failWithError(error);
    } else {
        // Without a connection, as after a cancel before the start, the operation finishes
        // directly with the error.
        error_ = error;
        finish();
    }
}

void BVURLConnectionOperation::pause() {
    std::lock_guard guard(lock_);
    if (isPaused() || isFinished() || isCancelled()) return;
    if (isExecuting()) {
        // From here on the running connection delivers nothing: what the output stream holds
        // when pause() returns is all a resume continues from.
        connectionStale_ = true;
        // Cleared for this pause; connectionDidReceiveData() sets it when it discards a chunk,
        // which decides whether a completed load can be reused.
        staleConnectionLostBytes_ = false;
        performOnNetworkThread([](BVURLConnectionOperation& op) { op.operationDidPause(); });
        // The pause posts did-finish, matching the did-start posted when the resumed operation
        // starts again.
        postNotification(BVNetworkingOperationDidFinishNotification);
    }
    // From ready this pauses without network work; from executing it follows the steps above.
    setState(BVOperationPausedState);
}

bool BVURLConnectionOperation::connectionStoppedByPause() const {
    std::lock_guard guard(lock_);
    return connectionStale_;
}

void BVURLConnectionOperation::operationDidPause() {
    std::lock_guard guard(lock_);
    // Only cancelled here; the next operationDidStart() or a failure callback drops the connection
    // itself.
    if (connection_) connection_->cancel();
}

void BVURLConnectionOperation::resume() {
    std::lock_guard guard(lock_);
    if (!isPaused()) return;
    // Paused to ready is the only move out of paused; start() then takes the normal path to
    // executing.
    setState(BVOperationReadyState);
    start();
}

// --- Completion ----------------------------------------------------------------------------

void BVURLConnectionOperation::setCompletionBlock(std::function<void()> block) {
    std::lock_guard guard(lock_);
    // An empty block clears the base block directly, without the wrapper.
    if (!block) {
        Operation::setCompletionBlock(nullptr);
        return;
    }
    // The stored block holds the operation weakly, so an operation is not kept alive by its own
    // completion block.
    std::weak_ptr<BVURLConnectionOperation> weakSelf = sharedAs<BVURLConnectionOperation>();
    Operation::setCompletionBlock([weakSelf, block = std::move(block)] {
        auto self = weakSelf.lock();
        std::shared_ptr<DispatchGroup> group = self ? self->completionGroup() : nullptr;
        std::shared_ptr<DispatchQueue> queue = self ? self->completionQueue() : nullptr;
        // The fallbacks are the shared completion group and the main queue.
        if (!group) group = urlConnectionOperationCompletionGroup();
        if (!queue) queue = DispatchQueue::mainQueue();
        // The operation is held until its block has run and is then cleared, which drops
        // whatever the block holds; a group shared by steady traffic may never empty.
        group->async(queue, [self, block] {
            block();
            // Clearing the block after it runs releases whatever it captured, such as a caller
            // that captured the operation itself.
            if (self) self->setCompletionBlock(nullptr);
        });
    });
}

// --- Fields --------------------------------------------------------------------------------

bool BVURLConnectionOperation::shouldUseCredentialStorage() const {
    std::lock_guard guard(lock_);
    return shouldUseCredentialStorage_;
}
void BVURLConnectionOperation::setShouldUseCredentialStorage(bool use) {
    std::lock_guard guard(lock_);
    shouldUseCredentialStorage_ = use;
}

std::shared_ptr<OutputStream> BVURLConnectionOperation::outputStream() {
    std::lock_guard guard(lock_);
    // Created on first use, so an operation without a stream collects the body in memory.
    if (!outputStream_) outputStream_ = OutputStream::outputStreamToMemory();
    return outputStream_;
}

std::shared_ptr<OutputStream> BVURLConnectionOperation::currentOutputStream() const {
    std::lock_guard guard(lock_);
    return outputStream_;
}

void BVURLConnectionOperation::setOutputStream(std::shared_ptr<OutputStream> stream) {
    std::lock_guard guard(lock_);
    if (stream == outputStream_) return;
    // The replaced stream is closed; setting the same stream again keeps it open.
    if (outputStream_) outputStream_->close();
    outputStream_ = std::move(stream);
}

URLRequest::BodyStreamFactory BVURLConnectionOperation::inputStream() const {
    std::lock_guard guard(lock_);
    return request_.HTTPBodyStream();
}

void BVURLConnectionOperation::setInputStream(URLRequest::BodyStreamFactory stream) {
    std::lock_guard guard(lock_);
    URLRequest request = request_;
    // Assigning through a copy leaves the request's other fields as they were.
    request.setHTTPBodyStream(std::move(stream));
    request_ = request;
}

void BVURLConnectionOperation::setInputStream(const std::shared_ptr<InputStream>& stream) {
    if (!stream) {
        setInputStream(URLRequest::BodyStreamFactory());
        return;
    }
    // The factory holds the InputStream, and each call makes a new device from it.
    setInputStream([stream] { return stream->makeDevice(); });
}

QSet<QString> BVURLConnectionOperation::runLoopModes() const {
    std::lock_guard guard(lock_);
    return runLoopModes_;
}
void BVURLConnectionOperation::setRunLoopModes(const QSet<QString>& modes) {
    std::lock_guard guard(lock_);
    runLoopModes_ = modes;
}

URLRequest BVURLConnectionOperation::request() const {
    std::lock_guard guard(lock_);
    return request_;
}
void BVURLConnectionOperation::setRequest(const URLRequest& request) {
    std::lock_guard guard(lock_);
    request_ = request;
}

std::optional<HTTPURLResponse> BVURLConnectionOperation::response() const {
    std::lock_guard guard(lock_);
    return response_;
}
void BVURLConnectionOperation::setResponse(const std::optional<HTTPURLResponse>& response) {
    std::lock_guard guard(lock_);
    response_ = response;
}

std::optional<Error> BVURLConnectionOperation::error() const {
    std::lock_guard guard(lock_);
    return error_;
}
void BVURLConnectionOperation::setError(const std::optional<Error>& error) {
    std::lock_guard guard(lock_);
    error_ = error;
}

QByteArray BVURLConnectionOperation::responseData() const {
    std::lock_guard guard(lock_);
    return responseData_;
}
void BVURLConnectionOperation::setResponseData(const QByteArray& data) {
    std::lock_guard guard(lock_);
    if (data.isNull()) {
        // A null array stays null, so responseData().isNull() means no body was kept, while an
        // empty body is stored as a non-null "".
        responseData_ = QByteArray();
        return;
    }
    // Shared with the caller, not copied: an answer may be as large as the in-memory cap.
    responseData_ = data.isEmpty() ? QByteArray("") : data;
}

std::optional<URLCredential> BVURLConnectionOperation::credential() const {
    std::lock_guard guard(lock_);
    return credential_;
}
void BVURLConnectionOperation::setCredential(const std::optional<URLCredential>& credential) {
    std::lock_guard guard(lock_);
    credential_ = credential;
}

std::shared_ptr<BVSecurityPolicy> BVURLConnectionOperation::securityPolicy() const {
    std::lock_guard guard(lock_);
    return securityPolicy_;
}
void BVURLConnectionOperation::setSecurityPolicy(std::shared_ptr<BVSecurityPolicy> policy) {
    std::lock_guard guard(lock_);
    securityPolicy_ = std::move(policy);
}

std::shared_ptr<DispatchQueue> BVURLConnectionOperation::completionQueue() const {
    std::lock_guard guard(lock_);
    return completionQueue_;
}
void BVURLConnectionOperation::setCompletionQueue(std::shared_ptr<DispatchQueue> queue) {
    std::lock_guard guard(lock_);
    completionQueue_ = std::move(queue);
}

std::shared_ptr<DispatchGroup> BVURLConnectionOperation::completionGroup() const {
    std::lock_guard guard(lock_);
    return completionGroup_;
}
void BVURLConnectionOperation::setCompletionGroup(std::shared_ptr<DispatchGroup> group) {
    std::lock_guard guard(lock_);
    completionGroup_ = std::move(group);
}

QVariantMap BVURLConnectionOperation::userInfo() const {
    std::lock_guard guard(lock_);
    return userInfo_;
}
void BVURLConnectionOperation::setUserInfo(const QVariantMap& userInfo) {
    std::lock_guard guard(lock_);
    userInfo_ = userInfo;
}

QString BVURLConnectionOperation::responseStringEncoding() const {
    std::lock_guard guard(lock_);
    // Computed once a response exists, then cached; without a response it stays empty and is
    // computed on a later call.
    if (responseStringEncoding_.isEmpty() && response_) {
        QString name = TextEncoding::utf8Name();
        const QString named = response_->textEncodingName();
        // Example: a response naming "iso-8859-1" uses that encoding when TextEncoding knows it; a
        // missing or unknown name gives UTF-8.
        if (!named.isEmpty() && TextEncoding::isKnown(named)) name = named;
        responseStringEncoding_ = name;
    }
    return responseStringEncoding_;
}

QString BVURLConnectionOperation::responseString() const {
    std::lock_guard guard(lock_);
    if (responseString_.isNull() && response_ && !responseData_.isNull()) {
        // A failed decode leaves the cache null, so the next call tries again; an empty result is
        // cached as "" and not decoded again.
        if (auto text = TextEncoding::decode(responseData_, responseStringEncoding()))
            responseString_ = text->isNull() ? QStringLiteral("") : *text;
    }
    return responseString_;
}

qint64 BVURLConnectionOperation::totalBytesRead() const {
    std::lock_guard guard(lock_);
    return totalBytesRead_;
}
void BVURLConnectionOperation::setTotalBytesRead(qint64 total) {
    std::lock_guard guard(lock_);
    totalBytesRead_ = total;
}

QVariant BVURLConnectionOperation::backgroundTaskIdentifier() const {
    std::lock_guard guard(lock_);
    return backgroundTaskIdentifier_;
}
void BVURLConnectionOperation::setBackgroundTaskIdentifier(const QVariant& identifier) {
    std::lock_guard guard(lock_);
    backgroundTaskIdentifier_ = identifier;
}

void BVURLConnectionOperation::setUploadProgressBlock(UploadProgressBlock block) {
    std::lock_guard guard(lock_);
    uploadProgress_ = std::move(block);
}
void BVURLConnectionOperation::setDownloadProgressBlock(DownloadProgressBlock block) {
    std::lock_guard guard(lock_);
    downloadProgress_ = std::move(block);
}
void BVURLConnectionOperation::setWillSendRequestForAuthenticationChallengeBlock(
    AuthenticationChallengeBlock block) {
    std::lock_guard guard(lock_);
    authenticationChallenge_ = std::move(block);
}
void BVURLConnectionOperation::setCacheResponseBlock(CacheResponseBlock block) {
    std::lock_guard guard(lock_);
    cacheResponse_ = std::move(block);
}
void BVURLConnectionOperation::setRedirectResponseBlock(RedirectResponseBlock block) {
    std::lock_guard guard(lock_);
    redirectResponse_ = std::move(block);
}

QString BVURLConnectionOperation::description() const {
    std::lock_guard guard(lock_);
    return QStringLiteral("<%1: %2, state: %3, cancelled: %4 request: %5, response: %6>")
        .arg(className(), pointerText(this), keyForState(state_),
             isCancelled() ? QStringLiteral("YES") : QStringLiteral("NO"),
             requestDescription(request_), responseDescription(response_));
}

// A pooled connection carries only requests judged the same way: the key is the policy's
// settings (not its address: managers make a fresh default policy each), and a request with
// its own challenge handling or a credential gets a pool of its own.
std::optional<QString> BVURLConnectionOperation::connectionPoolKey() const {
    std::lock_guard guard(lock_);
    // A custom challenge handler or a credential gets no shared pool (nullopt).
    if (authenticationChallenge_ || credential_) return std::nullopt;
    // "platform" names the pool of connections without a policy, which use the default trust
    // handling.
    if (!securityPolicy_) return QStringLiteral("platform");
    return policyKey(*securityPolicy_);
}

// --- Connection delegate -------------------------------------------------------------------

void BVURLConnectionOperation::connectionWillSendRequestForAuthenticationChallenge(
    URLConnection& connection, URLAuthenticationChallenge& challenge) {
    AuthenticationChallengeBlock block;
    std::shared_ptr<BVSecurityPolicy> policy;
    std::optional<URLCredential> credential;
    QUrl origin;
    {
        std::lock_guard guard(lock_);
        block = authenticationChallenge_;
        policy = securityPolicy_;
        credential = credential_;
        origin = request_.url();
    }
    // A block replaces all the handling below, for every kind of challenge.
    if (block) {
        block(connection, challenge);
        return;
    }
    const URLProtectionSpace& space = challenge.protectionSpace();
    if (space.authenticationMethod == URLProtectionSpace::AuthenticationMethodServerTrust) {
        if (!policy) {
            // Without a policy the system decides on the server trust.
            challenge.performDefaultHandling();
            return;
        }
        // The protection space's host is the domain checked, and a credential built from the same
        // chain accepts the trust.
        if (policy->evaluateServerTrust(ServerTrust::fromChain(space.serverTrustChain), space.host))
            challenge.useCredential(URLCredential::credentialForTrust(space.serverTrustChain));
        else
            challenge.cancel();
        return;
    }
    // A credential that already failed is not offered again, so wrong credentials do not loop.
    if (challenge.previousFailureCount() != 0) {
        challenge.continueWithoutCredential();
        return;
    }
    // The stored credential goes only to the scheme, host and port of the request's URL, so a
    // redirect to another origin gets none.
    if (credential && sameOrigin(origin, space.protocol, space.host, space.port))
        challenge.useCredential(*credential);
    else
        challenge.continueWithoutCredential();
}

bool BVURLConnectionOperation::connectionShouldUseCredentialStorage(URLConnection&) {
    return shouldUseCredentialStorage();
}

std::optional<URLRequest> BVURLConnectionOperation::connectionWillSendRequest(
    URLConnection& connection, const URLRequest& request,
    const std::optional<HTTPURLResponse>& redirectResponse) {
    RedirectResponseBlock block;
    {
        std::lock_guard guard(lock_);
        block = redirectResponse_;
    }
    // The block may change the request or return nullopt to stop the redirect; without a block
    // every redirect is followed unchanged.
    if (block) return block(connection, request, redirectResponse);
    return request;
}

void BVURLConnectionOperation::connectionDidSendBodyData(URLConnection&, qint64 bytesWritten,
                                                         qint64 totalBytesWritten,
                                                         qint64 totalBytesExpectedToWrite) {
    {
        std::lock_guard guard(lock_);
        if (!uploadProgress_) return;  // nothing to call; spare the main thread the hop
    }
    auto self = sharedAs<BVURLConnectionOperation>();
    DispatchQueue::mainQueue()->async(
        [self, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite] {
            UploadProgressBlock block;
            {
                std::lock_guard guard(self->lock_);
                // The block is read again on the main queue, so one cleared meanwhile is not
                // called.
                block = self->uploadProgress_;
            }
            if (block) block(quint64(bytesWritten), totalBytesWritten, totalBytesExpectedToWrite);
        });
}

void BVURLConnectionOperation::connectionDidReceiveResponse(URLConnection& connection,
                                                            const HTTPURLResponse& response) {
    std::lock_guard guard(lock_);
    if (isCancelled() || isFinished()) return;  // the cancellation finishes it
    if (connectionStale_) return;               // stopped by a pause
    response_ = response;
    const qint64 announced = response.expectedContentLength();
    // An announced length over the cap fails before any byte arrives; a zero or negative (unknown)
    // length is checked chunk by chunk instead.
    if (announced > 0 && exceedsMemoryLimit(announced))
        failConnection(connection, tooLarge(request_.url()));
}

bool BVURLConnectionOperation::exceedsMemoryLimit(qint64 moreBytes) {
    std::lock_guard guard(lock_);
    // A zero or negative maximum means no cap.
    if (maximumResponseDataLength_ <= 0) return false;
    // Only a memory stream holds the body; a file stream tells its offset instead.
    if (outputStream()->propertyForKey(OutputStream::FileCurrentOffsetKey).isValid()) return false;
    // Example: with a cap of 1000 and 900 bytes already in memory, a chunk of 200 makes 1100 >
    // 1000, so the load fails.
    return bytesInMemory_ + moreBytes > maximumResponseDataLength_;
}

qint64 BVURLConnectionOperation::maximumResponseDataLength() const {
    std::lock_guard guard(lock_);
    return maximumResponseDataLength_;
}

void BVURLConnectionOperation::setMaximumResponseDataLength(qint64 length) {
    std::lock_guard guard(lock_);
    maximumResponseDataLength_ = length;
}

void BVURLConnectionOperation::failConnection(URLConnection& connection, const Error& error) {
    // Keeps the operation alive while cancel() and the failure path run, since these may release
    // other references to it.
    auto hold = sharedAs<BVURLConnectionOperation>();
    connection.cancel();
    // Going through the delegate's failure path means its cancellation and pause checks apply.
    connectionDidFailWithError(connection, error);
}

void BVURLConnectionOperation::connectionDidReceiveData(URLConnection& connection,
                                                        const QByteArray& data) {
    // Held through the write: once cancel() has returned, no byte reaches the stream.
    std::lock_guard guard(lock_);
    if (isCancelled() || isFinished()) return;
    if (connectionStale_) {
        // Stopped by a pause: the resume asks for these bytes again.
        if (!data.isEmpty()) staleConnectionLostBytes_ = true;
        return;
    }
    const qint64 length = data.size();
    if (exceedsMemoryLimit(length)) {
        failConnection(connection, tooLarge(request_.url()));
        return;
    }
    std::shared_ptr<OutputStream> stream = outputStream();
    // A stream set after the start was never opened; open it now rather than lose the body.
    if (stream->streamStatus() == OutputStream::Status::NotOpen) stream->open();
    // Our streams have room whenever they are open; one without room and without an error
    // would otherwise make this thread spin, so it fails the load like a stream error.
    if (!stream->hasSpaceAvailable()) {
        failConnection(connection, streamFailure(stream, request_.url()));
        return;
    }
    qint64 offset = 0;
    while (offset < length) {
        // write() may take only part of the chunk, and the loop continues from the offset: of 10
        // bytes, if 6 are taken, the next call gets the last 4.
        const qint64 written = stream->write(data.constData() + offset, length - offset);
        if (written <= 0) {
            failConnection(connection, streamFailure(stream, request_.url()));
            return;
        }
        offset += written;
    }
    if (!stream->propertyForKey(OutputStream::FileCurrentOffsetKey).isValid())
        bytesInMemory_ += length;
    {
        // Without a progress block there is nothing to run on the main queue; the count is
        // kept under the lock right here instead of costing the main thread one event a chunk.
        std::lock_guard guard(lock_);
        if (!downloadProgress_) {
            totalBytesRead_ += length;
            return;
        }
    }
    auto self = sharedAs<BVURLConnectionOperation>();
    DispatchQueue::mainQueue()->async([self, length] {
        DownloadProgressBlock block;
        qint64 total = 0;
        qint64 expected = -1;
        {
            std::lock_guard guard(self->lock_);
            // With a progress block the total advances on the main queue, so totalBytesRead() read
            // on another thread may lag the bytes written.
            self->totalBytesRead_ += length;
            total = self->totalBytesRead_;
            block = self->downloadProgress_;
            // Without a response yet, the expected length passed is -1.
            if (self->response_) expected = self->response_->expectedContentLength();
        }
        if (block) block(quint64(length), total, expected);
    });
}

void BVURLConnectionOperation::completeFromStream() {
    std::lock_guard guard(lock_);
    std::shared_ptr<OutputStream> stream = outputStream();
    // The memory data is read before the stream is closed.
    const QVariant data = stream->propertyForKey(OutputStream::DataWrittenToMemoryStreamKey);
    stream->close();
    if (stream->streamStatus() == OutputStream::Status::Error) {
        // The last bytes did not reach their destination: not a success.
        error_ = streamFailure(stream, request_.url());
        connection_.reset();
        finish();
        return;
    }
    // Valid for a memory stream: its bytes become responseData() and the stream is dropped. Any
    // other stream is kept, so outputStream() still returns it.
    if (data.isValid()) {
        setResponseData(data.toByteArray());
        outputStream_.reset();
    }
    connection_.reset();
    finish();
}

void BVURLConnectionOperation::connectionDidFinishLoading(URLConnection&) {
    std::lock_guard guard(lock_);
    if (isCancelled() || isFinished()) return;  // the cancellation finishes it with -999
    if (connectionStale_) {
        // The body ended while the pause was on its way. When the stream got all of it before
        // the pause, the resume finishes with it instead of loading again.
        if (!staleConnectionLostBytes_) completedWhilePaused_ = true;
        return;
    }
    completeFromStream();
}

void BVURLConnectionOperation::connectionDidFailWithError(URLConnection&, const Error& error) {
    std::lock_guard guard(lock_);
    if (isCancelled() || isFinished()) return;  // the cancellation finishes it with -999
    // A connection stopped by a pause ends with it; the resume starts a new one.
    if (connectionStale_) return;
    failWithError(error);
}

void BVURLConnectionOperation::failWithError(const Error& error) {
    std::lock_guard guard(lock_);
    // A failure while paused is the stopped connection ending, so neither the error nor the state
    // changes.
    if (state_ == BVOperationPausedState) {
        // The connection was on its way out for the pause; the resume starts a new one.
        connection_.reset();
        return;
    }
    error_ = error;
    if (auto stream = outputStream_) {
        stream->close();
        // The closed stream is dropped only when responseData() is already set; otherwise
        // outputStream() still returns it.
        if (!responseData_.isNull()) outputStream_.reset();
    }
    connection_.reset();
    finish();
}

std::optional<CachedURLResponse> BVURLConnectionOperation::connectionWillCacheResponse(
    URLConnection& connection, const CachedURLResponse& cachedResponse) {
    CacheResponseBlock block;
    {
        std::lock_guard guard(lock_);
        block = cacheResponse_;
    }
    if (block) return block(connection, cachedResponse);
    // Without a block, a cancelled operation caches nothing.
    if (isCancelled()) return std::nullopt;
    return cachedResponse;
}

// --- Batches -------------------------------------------------------------------------------

QList<std::shared_ptr<Operation>> BVURLConnectionOperation::batchOfRequestOperations(
    const QList<std::shared_ptr<BVURLConnectionOperation>>& operations, BatchProgressBlock progress,
    BatchCompletionBlock completion) {
    if (operations.isEmpty()) {
        // An empty batch gets one operation, whose block posts the completion with an empty list
        // to the main queue.
        auto only = BlockOperation::blockOperationWithBlock([completion] {
            DispatchQueue::mainQueue()->async([completion] {
                if (completion) completion({});
            });
        });
        return {only};
    }
    QList<std::shared_ptr<Operation>> all;
    // all holds the operations when each block captures it, so the progress counts and the
    // completion list cover the operations only, not the batch.
    for (const auto& operation : operations) all.append(operation);

    auto group = DispatchGroup::create();
    auto batch = BlockOperation::blockOperationWithBlock([group, completion, all] {
        group->notify(DispatchQueue::mainQueue(), [completion, all] {
            if (completion) completion(all);
        });
    });
    for (const auto& operation : operations) {
        operation->setCompletionGroup(group);
        // The block already stored in the base class runs first inside the new one.
        std::function<void()> original = operation->Operation::completionBlock();
        std::weak_ptr<BVURLConnectionOperation> weakOperation = operation;
        operation->setCompletionBlock([original, all, progress, group, weakOperation] {
            auto op = weakOperation.lock();
            std::shared_ptr<DispatchQueue> queue = op ? op->completionQueue() : nullptr;
            if (!queue) queue = DispatchQueue::mainQueue();
            // Runs on the operation's queue inside the group. progress gets the number of
            // operations finished at that moment: with three operations, the second to end usually
            // reports (2, 3).
            group->async(queue, [original, all, progress, group] {
                if (original) original();
                quint64 finished = 0;
                for (const auto& each : all)
                    if (each->isFinished()) ++finished;
                if (progress) progress(finished, quint64(all.size()));
                // Pairs with the enter() below, one per operation.
                group->leave();
            });
        });
        // Entered before the batch can run, so notify waits for every operation's block.
        group->enter();
        // The batch waits for every operation; when it runs, it schedules the completion on the
        // main queue for the moment the group empties.
        batch->addDependency(operation);
    }
    all.append(batch);
    // The given operations come first, then the batch, which must also be enqueued for the
    // completion to be called.
    return all;
}

// --- Archiving and copying -----------------------------------------------------------------

void BVURLConnectionOperation::encodeWithCoder(QVariantMap& coder) {
    // Paused first so no more bytes arrive while the fields are archived; the pause's network step
    // still runs afterwards.
    pause();
    std::lock_guard guard(lock_);
    coder.insert(QStringLiteral("request"), QVariant::fromValue(request_));
    // Executing and paused operations are archived as ready, so a decoded operation can be
    // started.
    const BVConnectionOperationState state =
        (state_ == BVOperationExecutingState || state_ == BVOperationPausedState)
            ? BVOperationReadyState
            : state_;
    coder.insert(QStringLiteral("state"), QVariant::fromValue(qlonglong(state)));
    if (response_) coder.insert(QStringLiteral("response"), QVariant::fromValue(*response_));
    if (error_) coder.insert(QStringLiteral("error"), QVariant::fromValue(*error_));
    // A null body is left out; an empty non-null one is stored.
    if (!responseData_.isNull()) coder.insert(QStringLiteral("responseData"), responseData_);
    coder.insert(QStringLiteral("totalBytesRead"), QVariant::fromValue(qlonglong(totalBytesRead_)));
    if (securityPolicy_) {
        QVariantMap policy;
        securityPolicy_->encodeWithCoder(policy);
        coder.insert(QStringLiteral("securityPolicy"), policy);
    }
}

std::shared_ptr<BVURLConnectionOperation> BVURLConnectionOperation::initWithCoder(
    const QVariantMap& coder) {
    return decodedOperation<BVURLConnectionOperation>(coder);
}

void BVURLConnectionOperation::decodeWithCoder(const QVariantMap& coder) {
    const QVariant state = coder.value(QStringLiteral("state"));
    // Goes through the transition table from the decoded operation's current state; an invalid
    // step is dropped.
    if (isNumber(state)) setState(state.toLongLong());
    const QVariant response = coder.value(QStringLiteral("response"));
    if (response.metaType() == QMetaType::fromType<HTTPURLResponse>())
        setResponse(response.value<HTTPURLResponse>());
    const QVariant error = coder.value(QStringLiteral("error"));
    if (error.metaType() == QMetaType::fromType<Error>()) setError(error.value<Error>());
    const QVariant data = coder.value(QStringLiteral("responseData"));
    // Each field is taken only with its exact archived type; anything else is skipped.
    if (data.metaType() == QMetaType::fromType<QByteArray>()) setResponseData(data.toByteArray());
    const QVariant total = coder.value(QStringLiteral("totalBytesRead"));
    if (isNumber(total)) setTotalBytesRead(total.toLongLong());
    const QVariant policy = coder.value(QStringLiteral("securityPolicy"));
    if (policy.metaType() == QMetaType::fromType<QVariantMap>())
        if (auto decoded = BVSecurityPolicy::initWithCoder(policy.toMap()))
            setSecurityPolicy(decoded);
}

std::shared_ptr<BVURLConnectionOperation> BVURLConnectionOperation::copy() const {
    // makeOperation() yields the same class, and request() takes the lock before the guard below.
    auto operation = makeOperation(request());
    std::lock_guard guard(lock_);
    operation->setUploadProgressBlock(uploadProgress_);
    operation->setDownloadProgressBlock(downloadProgress_);
    operation->setWillSendRequestForAuthenticationChallengeBlock(authenticationChallenge_);
    operation->setCacheResponseBlock(cacheResponse_);
    operation->setRedirectResponseBlock(redirectResponse_);
    operation->setCompletionQueue(completionQueue_);
    // The copy does not receive the state, response, body, credential, user info or output stream.
    operation->setCompletionGroup(completionGroup_);
    // A copy is judged by the same trust rules as its original (an independent policy).
    operation->setSecurityPolicy(securityPolicy_ ? securityPolicy_->copy() : nullptr);
    return operation;
}
