#include "platform/URLConnection.h"

#include "platform/NetworkThread.h"

#include <QAuthenticator>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

#include <zlib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

// Pools of the network thread: one access manager per pool key, and one cookie jar shared
// by them all. Touched on the network thread only.
struct Pools {
    std::map<QString, QPointer<QNetworkAccessManager>> managers;
    QPointer<QNetworkCookieJar> cookieJar;
};

Pools& pools() {
    static Pools instance;
    return instance;
}

QNetworkCookieJar* sharedCookieJar() {
    Pools& p = pools();
    if (!p.cookieJar) p.cookieJar = new QNetworkCookieJar(NetworkThread::context());
    return p.cookieJar;
}

// Who answers an HTTP challenge for each running reply. A manager reports challenges through
// one signal for all its replies; a connection per reply to that signal would make every
// disconnect scan all of them.
std::unordered_map<QNetworkReply*, std::function<void(QAuthenticator*)>>& challengeHandlers() {
    static std::unordered_map<QNetworkReply*, std::function<void(QAuthenticator*)>> handlers;
    return handlers;
}

// One timer watches the time-outs of every running load: a Qt timer per load would make the
// thread's timer list (scanned whenever an object with timers dies) as long as the number of
// loads in flight.
struct Watchdog {
    struct Entry {
        const QElapsedTimer* lastActivity;
        const bool* quietAllowed;  // silence is not counted while it is true
        qint64 timeoutMs;
        const QElapsedTimer* started;
        qint64 timeLimitMs;
        std::function<void()> fire;
    };
    // The timer is a child of the thread's context object, which dies at shutdown.
    QPointer<QTimer> timer;
    std::unordered_map<const void*, Entry> entries;
};

Watchdog& watchdog() {
    static Watchdog instance;
    return instance;
}

std::atomic<qint64>& timeLimitMs() {
    static std::atomic<qint64> limit{URLConnection::DefaultTimeLimitMs};
    return limit;
}

// Watches `lastActivity` and `started` (which must outlive the registration) and calls `fire`
// once the load has been quiet for `timeoutMs` or has run for `timeLimitMs`.
void watch(const void* key, const QElapsedTimer* lastActivity, const bool* quietAllowed,
           qint64 timeoutMs, const QElapsedTimer* started, qint64 timeLimit,
           std::function<void()> fire) {
    Watchdog& w = watchdog();
    if (!w.timer) {
        QObject* context = NetworkThread::context();
        if (!context) return;  // shut down: nothing runs any more
        w.timer = new QTimer(context);
        w.timer->setInterval(100);
        QObject::connect(w.timer, &QTimer::timeout, w.timer, [] {
            std::vector<std::function<void()>> due;
            for (const auto& [key, entry] : watchdog().entries)
                if ((!*entry.quietAllowed && entry.lastActivity->elapsed() >= entry.timeoutMs) ||
                    entry.started->elapsed() >= entry.timeLimitMs)
                    due.push_back(entry.fire);
            // A time-out ends its load and so removes itself: fired outside the walk.
            for (const auto& fire : due) fire();
        });
    }
    w.entries[key] = {lastActivity, quietAllowed, timeoutMs, started, timeLimit, std::move(fire)};
    if (!w.timer->isActive()) w.timer->start();
}

void unwatch(const void* key) {
    Watchdog& w = watchdog();
    w.entries.erase(key);
    if (w.entries.empty() && w.timer) w.timer->stop();
}

// The connections not yet ended, so that a shutdown of the network thread can end them
// (started or not). Any thread, under the mutex; the ends run on the thread, outside it.
struct LiveLoads {
    std::mutex mutex;
    std::unordered_map<const void*, std::function<void()>> ends;
};

LiveLoads& liveLoads() {
    static LiveLoads loads;
    return loads;
}

void track(const void* key, std::function<void()> end) {
    static const bool registered = [] {
        NetworkThread::addShutdownHandler([] {
            std::unordered_map<const void*, std::function<void()>> ends;
            {
                std::lock_guard lock(liveLoads().mutex);
                ends.swap(liveLoads().ends);
            }
            for (auto& [key, end] : ends) end();
        });
        return true;
    }();
    (void)registered;
    std::lock_guard lock(liveLoads().mutex);
    liveLoads().ends[key] = std::move(end);
}

void untrack(const void* key) {
    std::lock_guard lock(liveLoads().mutex);
    liveLoads().ends.erase(key);
}

QNetworkAccessManager* makeManager(QObject* parent) {
    auto* manager = new QNetworkAccessManager(parent);
    QObject::connect(manager, &QNetworkAccessManager::authenticationRequired, manager,
                     [](QNetworkReply* reply, QAuthenticator* authenticator) {
                         const auto it = challengeHandlers().find(reply);
                         if (it != challengeHandlers().end()) it->second(authenticator);
                     });
    // Shared jar with a parent: the manager does not take ownership of it.
    manager->setCookieJar(sharedCookieJar());
    sharedCookieJar()->setParent(NetworkThread::context());
    // Qt follows no redirect itself; this class does.
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    return manager;
}

// nullptr after shutdown.
QNetworkAccessManager* pooledManager(const QString& key) {
    QObject* context = NetworkThread::context();
    if (!context) return nullptr;
    Pools& p = pools();
    auto& slot = p.managers[key];
    if (!slot) slot = makeManager(context);
    return slot;
}

constexpr qint64 kReadBufferSize = 1024 * 1024;

bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Qt reports HTTP statuses of 400 and above as reply errors; those are answers here. Below
// 400 a content error is a real failure (299 is also what Qt reports for a body that does not
// decode).
bool isStatusError(QNetworkReply::NetworkError error, int status) {
    if (status < 400) return false;
    const int code = int(error);
    if ((code >= 201 && code <= 299) || (code >= 401 && code <= 499)) return true;
    // 400 and 418 come as a protocol error, 407 as a proxy error.
    return error == QNetworkReply::ProtocolInvalidOperationError ||
           error == QNetworkReply::ProxyAuthenticationRequiredError;
}

qint64 urlErrorCode(QNetworkReply::NetworkError error) {
    switch (error) {
        case QNetworkReply::ConnectionRefusedError:
            return -1004;
        case QNetworkReply::RemoteHostClosedError:
            return -1005;
        case QNetworkReply::HostNotFoundError:
            return -1003;
        case QNetworkReply::TimeoutError:
            return -1001;
        case QNetworkReply::OperationCanceledError:
            return -999;
        case QNetworkReply::SslHandshakeFailedError:
            return -1200;
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
            return -1005;
        case QNetworkReply::ProtocolUnknownError:
            return -1002;
        case QNetworkReply::ProtocolFailure:
            return -1011;
        case QNetworkReply::UnknownContentError:
            return -1016;  // the body could not be decoded
        default:
            return -1;
    }
}

int defaultPort(const QUrl& url) {
    return url.port(url.scheme().toLower() == QLatin1String("https") ? 443 : 80);
}

QString authenticationMethodFor(const QByteArray& header) {
    const QByteArray scheme = header.trimmed().split(' ').value(0).toLower();
    if (scheme == "basic") return URLProtectionSpace::AuthenticationMethodHTTPBasic;
    if (scheme == "digest") return URLProtectionSpace::AuthenticationMethodHTTPDigest;
    if (scheme == "ntlm") return URLProtectionSpace::AuthenticationMethodNTLM;
    return URLProtectionSpace::AuthenticationMethodDefault;
}

// Inflates a gzip or deflate body as it arrives. Qt's own decoding takes a compressed body cut
// short as complete, so the loader asks for the coding itself (Qt then hands the body over as
// it came) and checks here that the stream reaches its proper end.
class ContentDecoder {
public:
    enum class Status { Ok, Corrupt, TooLarge };

    // `gzip`: the gzip format (members one after another); otherwise the zlib format that
    // "deflate" names. At most `limit` bytes come out in all.
    ContentDecoder(bool gzip, qint64 limit) : gzip_(gzip), limit_(limit) {
        initialized_ = inflateInit2(&stream_, gzip ? 15 + 16 : 15) == Z_OK;
    }
    ~ContentDecoder() {
        if (initialized_) inflateEnd(&stream_);
    }
    ContentDecoder(const ContentDecoder&) = delete;
    ContentDecoder& operator=(const ContentDecoder&) = delete;

    // Inflates `input`, appending what comes out to `output`.
    Status feed(const QByteArray& input, QByteArray& output) {
        if (!initialized_) return Status::Corrupt;
        if (input.isEmpty()) return Status::Ok;
        sawInput_ = true;
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
        stream_.avail_in = uInt(input.size());
        char buffer[64 * 1024];
        bool outputPending = false;
        for (;;) {
            if (ended_ && stream_.avail_in > 0) {
                // Only gzip may go on after its end, with another member.
                if (!gzip_ || inflateReset(&stream_) != Z_OK) return Status::Corrupt;
                ended_ = false;
            }
            if (stream_.avail_in == 0 && !outputPending) return Status::Ok;
            stream_.next_out = reinterpret_cast<Bytef*>(buffer);
            stream_.avail_out = sizeof buffer;
            const int status = inflate(&stream_, Z_NO_FLUSH);
            const qint64 produced = qint64(sizeof buffer) - stream_.avail_out;
            if (produced > 0) {
                if (produced_ + produced > limit_) return Status::TooLarge;
                produced_ += produced;
                output.append(buffer, produced);
            }
            outputPending = stream_.avail_out == 0;
            if (status == Z_STREAM_END) {
                ended_ = true;
                outputPending = false;
            } else if (status == Z_BUF_ERROR) {
                if (!outputPending) return Status::Ok;  // wants more input
            } else if (status != Z_OK) {
                return Status::Corrupt;
            }
        }
    }

    // Whether the body is whole: its stream reached its end, or no body came at all.
    bool complete() const { return ended_ || !sawInput_; }

private:
    z_stream stream_{};
    bool gzip_;
    qint64 limit_;
    bool initialized_ = false;
    bool sawInput_ = false;
    bool ended_ = false;
    qint64 produced_ = 0;
};

}  // namespace

// Everything that lives on the network thread. Every member is touched there only, except
// `current`, which is guarded by `mutex`.
struct URLConnection::Loader {
    std::weak_ptr<URLConnection> owner;
    QObject* context = nullptr;               // signal context: the network thread's context object
    QPointer<QNetworkAccessManager> manager;  // its parent, the context, dies at shutdown
    bool privateManager = false;
    QPointer<QNetworkReply> reply;
    QElapsedTimer lastActivity;
    QElapsedTimer startedAt;  // the whole load, redirects included
    qint64 timeoutMs = 60000;
    mutable std::mutex mutex;
    URLRequest current;
    bool started = false;
    bool ended = false;  // finished, failed or cancelled: no more delegate calls
    bool headDelivered = false;
    // Held by suspendDelivery(): nothing of the answer is read, its end waits in finishPending.
    bool deliverySuspended = false;
    bool finishPending = false;
    quint64 redirectQuestion = 0;  // the redirect question whose answer is awaited, by number
    // Challenges answered after their question: the connection asked on is dropped, the
    // request sent again, and the stored answer applies to the same question on the new one.
    quint64 challengeQuestion = 0;
    std::optional<URLAuthenticationChallenge> storedTrustAnswer;
    std::optional<URLAuthenticationChallenge> storedAuthenticationAnswer;
    bool resending = false;  // send() for such a retry: the challenge count goes on
    qint64 bodyBytes = 0;    // body bytes of the current reply as they came, before inflating
    bool pendingRedirect = false;
    std::optional<HTTPURLResponse> pendingRedirectResponse;
    int redirects = 0;
    int authenticationAttempts = 0;
    qint64 lastBytesSent = 0;
    bool codingAsked = false;  // the loader asked for the coding, so the body comes as it came
    std::unique_ptr<ContentDecoder> decoder;

    URLRequest request() const {
        std::lock_guard lock(mutex);
        return current;
    }
    void setRequest(const URLRequest& request) {
        std::lock_guard lock(mutex);
        current = request;
    }

    // Stops the current reply. Its slots ignore every signal from a reply that is no longer
    // the current one (see wire), and its connections go with it when it is deleted.
    void dropReply() {
        unwatch(this);
        if (!reply) return;
        QNetworkReply* r = reply;
        reply = nullptr;
        challengeHandlers().erase(r);
        if (r->isRunning()) r->abort();
        r->deleteLater();
    }

    void teardown() {
        untrack(this);
        dropReply();
        if (privateManager && manager) manager->deleteLater();
        manager = nullptr;
        context = nullptr;
    }
};

URLConnection::URLConnection(const URLRequest& request,
                             std::shared_ptr<URLConnectionDelegate> delegate)
    : originalRequest_(request),
      delegate_(std::move(delegate)),
      loader_(std::make_unique<Loader>()) {
    loader_->current = request;
}

URLConnection::~URLConnection() {
    untrack(loader_.get());
    if (!loader_->context) return;  // never started, or already torn down
    if (NetworkThread::isCurrentThread()) {
        loader_->teardown();
        return;
    }
    // Qt objects of the network thread are released there.
    auto loader = std::shared_ptr<Loader>(loader_.release());
    NetworkThread::perform([loader] { loader->teardown(); });
}

std::shared_ptr<URLConnection> URLConnection::initWithRequest(
    const URLRequest& request, std::shared_ptr<URLConnectionDelegate> delegate,
    bool startImmediately) {
    std::shared_ptr<URLConnection> connection(new URLConnection(request, std::move(delegate)));
    connection->loader_->owner = connection;
    // A connection not ended when the network thread shuts down ends as cancelled, so that it
    // lets go of its delegate (which may hold it in turn).
    std::weak_ptr<URLConnection> weak = connection;
    track(connection->loader_.get(), [weak] {
        if (auto self = weak.lock()) {
            Loader& loader = *self->loader_;
            if (loader.ended) return;
            loader.ended = true;
            auto delegate = std::move(self->delegate_);
            loader.teardown();
            if (delegate)
                delegate->connectionDidFailWithError(
                    *self,
                    makeError(-999, self->originalRequest_.url(), QStringLiteral("cancelled")));
        }
    });
    if (startImmediately) connection->start();
    return connection;
}

void URLConnection::setConnectionPoolKey(const std::optional<QString>& key) {
    poolKey_ = key;
}

void URLConnection::setLoadTimeLimit(std::optional<std::chrono::milliseconds> limit) {
    loadTimeLimit_ = limit;
}

void URLConnection::dropConnectionPool(const QString& key) {
    NetworkThread::perform([key] {
        const QString prefix = key + QLatin1Char('\n');
        auto& managers = pools().managers;
        for (auto it = managers.lower_bound(prefix);
             it != managers.end() && it->first.startsWith(prefix);) {
            // The replies of running loads are children of their manager: it goes once the
            // last of them has gone.
            QPointer<QNetworkAccessManager> manager = it->second;
            it = managers.erase(it);
            if (!manager) continue;
            const auto replies = manager->findChildren<QNetworkReply*>();
            if (replies.isEmpty()) {
                manager->deleteLater();
                continue;
            }
            auto remaining = std::make_shared<qsizetype>(replies.size());
            for (QNetworkReply* reply : replies)
                QObject::connect(reply, &QObject::destroyed, manager, [manager, remaining] {
                    if (--*remaining == 0 && manager) manager->deleteLater();
                });
        }
    });
}

URLRequest URLConnection::currentRequest() const {
    return loader_->request();
}

bool URLConnection::isLoadableScheme(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

Error URLConnection::makeError(qint64 code, const QUrl& url, const QString& description) {
    QVariantMap info;
    if (!url.isEmpty()) {
        info.insert(Error::FailingURLErrorKey, url);
        info.insert(Error::FailingURLStringErrorKey, url.toString());
    }
    if (!description.isEmpty()) info.insert(Error::LocalizedDescriptionKey, description);
    return Error(ErrorDomain, code, info);
}

// Each step below runs on the network thread with a strong hold on the connection and
// on the delegate, so that a delegate that drops the connection (or itself) mid-call is
// safe.
struct URLConnection::Steps {
    static void fail(URLConnection& c, const Error& error) {
        Loader& l = *c.loader_;
        if (l.ended) return;
        l.ended = true;
        auto delegate = std::move(c.delegate_);
        l.teardown();
        if (delegate) delegate->connectionDidFailWithError(c, error);
    }

    static void finish(URLConnection& c) {
        Loader& l = *c.loader_;
        if (l.ended) return;
        l.ended = true;
        auto delegate = std::move(c.delegate_);
        l.teardown();
        if (delegate) delegate->connectionDidFinishLoading(c);
    }

    // Marks progress; the watchdog compares the quiet time with the request's time-out.
    static void touch(Loader& l) { l.lastActivity.start(); }

    static void arm(URLConnection& c) {
        Loader& l = *c.loader_;
        double seconds = l.request().timeoutInterval();
        if (!(seconds > 0)) seconds = 60.0;
        l.timeoutMs = qint64(qMin(seconds * 1000.0, 9.0e15));
        l.lastActivity.start();
        std::weak_ptr<URLConnection> weak = c.shared_from_this();
        qint64 limit = timeLimitMs();
        if (c.loadTimeLimit_) limit = qMin(limit, qint64(c.loadTimeLimit_->count()));
        watch(&l, &l.lastActivity, &l.deliverySuspended, l.timeoutMs, &l.startedAt, limit, [weak] {
            auto self = weak.lock();
            if (self && !self->loader_->ended) onTimeout(*self);
        });
    }

    static HTTPURLResponse responseOf(QNetworkReply* reply) {
        QList<QPair<QString, QString>> headers;
        for (const auto& [name, value] : reply->rawHeaderPairs())
            headers.append({QString::fromLatin1(name), QString::fromLatin1(value)});
        return HTTPURLResponse(reply->url(),
                               reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                               headers);
    }

    // Checks the request and sends it, or ends the load with the reason it cannot.
    static void send(URLConnection& c, const URLRequest& request) {
        Loader& l = *c.loader_;
        const QUrl& url = request.url();
        if (url.isEmpty() || !url.isValid()) {
            fail(c, URLConnection::makeError(-1000, url, QStringLiteral("bad URL")));
            return;
        }
        if (!isLoadableScheme(url)) {
            fail(c, URLConnection::makeError(-1002, url, QStringLiteral("unsupported URL")));
            return;
        }
        if (url.host().isEmpty()) {
            fail(c, URLConnection::makeError(-1000, url, QStringLiteral("bad URL")));
            return;
        }
        // Each origin has pools of its own, so that a slow or hostile host never holds up
        // the requests to another one.
        if (!l.privateManager) {
            l.manager = pooledManager(*c.poolKey_ + QLatin1Char('\n') + url.scheme().toLower() +
                                      QStringLiteral("://") + url.host().toLower() +
                                      QLatin1Char(':') + QString::number(defaultPort(url)));
        }
        if (!l.manager) {
            fail(c, URLConnection::makeError(-999, url, QStringLiteral("cancelled")));
            return;
        }
        l.setRequest(request);
        l.headDelivered = false;
        l.deliverySuspended = false;
        l.finishPending = false;
        l.bodyBytes = 0;
        l.pendingRedirect = false;
        l.pendingRedirectResponse.reset();
        if (!l.resending) l.authenticationAttempts = 0;
        l.lastBytesSent = 0;
        l.decoder.reset();
        // Qt decodes a body only when it asked for the coding itself, and then takes a
        // compressed body cut short as complete; asked for here, the body is inflated by
        // this class (see ContentDecoder). A caller's own Accept-Encoding gets the body as
        // it came.
        l.codingAsked = !request.valueForHTTPHeaderField(QStringLiteral("Accept-Encoding"));

        QNetworkRequest qrequest(url);
        qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                              QNetworkRequest::ManualRedirectPolicy);
        qrequest.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute,
                              request.HTTPShouldUsePipelining());
        if (!request.HTTPShouldHandleCookies()) {
            qrequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute,
                                  QNetworkRequest::Manual);
            qrequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute,
                                  QNetworkRequest::Manual);
        }
        // Trust is judged by the delegate when the TLS connection is made (see onEncrypted);
        // Qt's own verification would refuse chains a pinning policy accepts.
        if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) {
            static const QSslConfiguration tls = [] {
                QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
                configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
                return configuration;
            }();
            qrequest.setSslConfiguration(tls);
        }
        for (const auto& [name, value] : request.allHTTPHeaderFields())
            qrequest.setRawHeader(name.toLatin1(), value.toUtf8());
        if (l.codingAsked) qrequest.setRawHeader("Accept-Encoding", "gzip, deflate");

        std::unique_ptr<QIODevice> body;
        if (request.HTTPBodyStream()) {
            body = request.HTTPBodyStream()();
            if (!body) {
                fail(c, URLConnection::makeError(-1021, url,
                                                 QStringLiteral("request body stream exhausted")));
                return;
            }
            // Qt copies a sequential body into memory before sending it unless told not
            // to; with its length announced it can stream it instead.
            const bool announced =
                request.valueForHTTPHeaderField(QStringLiteral("Content-Length")).has_value();
            if (body->isSequential() && announced) {
                qrequest.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
            }
        }
        const QByteArray verb = request.HTTPMethod().toLatin1();
        QNetworkReply* reply = nullptr;
        if (body) {
            reply = l.manager->sendCustomRequest(qrequest, verb, body.get());
            body.release()->setParent(reply);
        } else if (!request.HTTPBody().isEmpty()) {
            // Qt's own POST path skips the copy of the request that a custom verb costs; it
            // would add a Content-Type of its own when there is none, so only with one.
            if (verb == "POST" && qrequest.hasRawHeader("Content-Type"))
                reply = l.manager->post(qrequest, request.HTTPBody());
            else
                reply = l.manager->sendCustomRequest(qrequest, verb, request.HTTPBody());
        } else if (verb == "GET") {
            reply = l.manager->get(qrequest);
        } else if (verb == "HEAD") {
            reply = l.manager->head(qrequest);
        } else {
            reply = l.manager->sendCustomRequest(qrequest, verb, static_cast<QIODevice*>(nullptr));
        }
        // Qt would otherwise buffer an answer as fast as it arrives, however large.
        reply->setReadBufferSize(kReadBufferSize);
        l.reply = reply;
        wire(c, reply);
        arm(c);
    }

    static void wire(URLConnection& c, QNetworkReply* reply) {
        Loader& l = *c.loader_;
        std::weak_ptr<URLConnection> weak = c.shared_from_this();
        // Each slot holds the connection while it runs, and does nothing once the load
        // ended or once this reply is no longer the current one (dropped for a redirect,
        // a failure or a cancel; it may still signal while it is aborted).
        auto hold = [weak, reply]() -> std::shared_ptr<URLConnection> {
            auto self = weak.lock();
            return self && !self->loader_->ended && self->loader_->reply == reply ? self : nullptr;
        };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, l.context, [hold] {
            if (auto self = hold()) onHead(*self);
        });
        QObject::connect(reply, &QIODevice::readyRead, l.context, [hold] {
            if (auto self = hold()) onData(*self);
        });
        // Qt hands the read buffer size to its HTTP thread only once the request has started
        // there. A request whose body Qt buffers first (a POST) starts after the size was
        // set, which then never applies, so the size is given again once the request is out.
        QObject::connect(reply, &QNetworkReply::requestSent, l.context,
                         [reply] { reply->setReadBufferSize(kReadBufferSize); });
        QObject::connect(reply, &QNetworkReply::uploadProgress, l.context,
                         [hold](qint64 sent, qint64 total) {
                             if (auto self = hold()) onUpload(*self, sent, total);
                         });
        QObject::connect(reply, &QNetworkReply::finished, l.context, [hold] {
            if (auto self = hold()) onFinished(*self);
        });
        if (reply->url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
            QObject::connect(reply, &QNetworkReply::encrypted, l.context, [hold] {
                if (auto self = hold()) onEncrypted(*self);
            });
        challengeHandlers()[reply] = [hold](QAuthenticator* authenticator) {
            if (auto self = hold()) onAuthentication(*self, authenticator);
        };
    }

    static void onTimeout(URLConnection& c) {
        const QUrl url = c.loader_->request().url();
        fail(c, URLConnection::makeError(-1001, url, QStringLiteral("The request timed out.")));
    }

    static std::shared_ptr<URLConnectionDelegate> delegate(URLConnection& c) { return c.delegate_; }

    static void onHead(URLConnection& c) {
        Loader& l = *c.loader_;
        touch(l);
        if (l.headDelivered || l.pendingRedirect || !l.reply) return;
        const QVariant status = l.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) return;
        if (refuseHead(c)) return;
        HTTPURLResponse response = responseOf(l.reply);
        if (isRedirectStatus(response.statusCode()) &&
            response.valueForHTTPHeaderField(QStringLiteral("Location"))) {
            // Followed once this answer is complete, so its connection can be reused.
            l.pendingRedirect = true;
            l.pendingRedirectResponse = response;
            return;
        }
        deliverHead(c, response);
    }

    // Fails the load when the answer's head is over MaximumHeaderSize, or is one Qt could
    // not read whole: past its own limits (more than 100 fields, or a field over 100 KiB)
    // Qt drops every field and reports the answer with none, hiding a head of any size.
    static bool refuseHead(URLConnection& c) {
        Loader& l = *c.loader_;
        const auto fields = l.reply->rawHeaderPairs();
        qint64 headSize = 0;
        for (const auto& [name, value] : fields) headSize += name.size() + value.size() + 4;
        if (!fields.isEmpty() && headSize <= URLConnection::MaximumHeaderSize) return false;
        fail(c, URLConnection::makeError(
                    -1011, l.reply->url(),
                    fields.isEmpty() ? QStringLiteral("The answer's head is too large to be read.")
                                     : QStringLiteral("The answer's head is too large.")));
        return true;
    }

    static void deliverHead(URLConnection& c, const HTTPURLResponse& response) {
        Loader& l = *c.loader_;
        if (l.codingAsked) {
            const QString coding =
                response.valueForHTTPHeaderField(QStringLiteral("Content-Encoding"))
                    .value_or(QString())
                    .trimmed()
                    .toLower();
            if (coding == QLatin1String("gzip") || coding == QLatin1String("x-gzip") ||
                coding == QLatin1String("deflate")) {
                l.decoder = std::make_unique<ContentDecoder>(coding != QLatin1String("deflate"),
                                                             URLConnection::MaximumDecodedSize);
            } else if (!coding.isEmpty() && coding != QLatin1String("identity")) {
                fail(c, URLConnection::makeError(
                            -1016, response.URL(),
                            QStringLiteral("The answer's content coding is not supported.")));
                return;
            }
        }
        l.headDelivered = true;
        if (auto d = delegate(c)) d->connectionDidReceiveResponse(c, response);
    }

    // Hands body bytes to the delegate, inflated when they are compressed.
    static void deliverBody(URLConnection& c, const QByteArray& data) {
        Loader& l = *c.loader_;
        if (data.isEmpty()) return;
        l.bodyBytes += data.size();
        if (!l.decoder) {
            if (auto d = delegate(c)) d->connectionDidReceiveData(c, data);
            return;
        }
        QByteArray inflated;
        switch (l.decoder->feed(data, inflated)) {
            case ContentDecoder::Status::Ok:
                break;
            case ContentDecoder::Status::Corrupt:
                fail(c, URLConnection::makeError(-1016, l.request().url(),
                                                 QStringLiteral("The answer does not decode.")));
                return;
            case ContentDecoder::Status::TooLarge:
                fail(c,
                     URLConnection::makeError(
                         -1103, l.request().url(),
                         QStringLiteral("The decoded answer is larger than the accepted size.")));
                return;
        }
        if (!inflated.isEmpty())
            if (auto d = delegate(c)) d->connectionDidReceiveData(c, inflated);
    }

    static void onData(URLConnection& c) {
        Loader& l = *c.loader_;
        touch(l);
        if (!l.reply) return;
        if (l.pendingRedirect) {
            l.reply->readAll();  // the body of a redirect we follow is not the answer
            return;
        }
        if (l.deliverySuspended) return;  // read once resumed
        if (!l.headDelivered) onHead(c);
        if (l.ended || l.deliverySuspended || !l.headDelivered || !l.reply) return;
        deliverBody(c, l.reply->readAll());
    }

    static void onUpload(URLConnection& c, qint64 sent, qint64 total) {
        Loader& l = *c.loader_;
        touch(l);
        if (sent <= l.lastBytesSent) return;
        const qint64 chunk = sent - l.lastBytesSent;
        l.lastBytesSent = sent;
        if (auto d = delegate(c)) d->connectionDidSendBodyData(c, chunk, sent, total);
    }

    // Asks the delegate about `challenge`. Returns the answer when it came inside the call;
    // otherwise `later` gets it on the network thread once it comes (not once the load ended or
    // asked another challenge).
    static std::optional<URLAuthenticationChallenge> askChallenge(
        URLConnection& c, const URLAuthenticationChallenge& challenge,
        std::function<void(URLConnection&, const URLAuthenticationChallenge&)> later) {
        auto d = delegate(c);
        if (!d) {
            URLAuthenticationChallenge answered = challenge;
            answered.performDefaultHandling();
            return answered;
        }
        struct Call {
            std::mutex mutex;
            bool answered = false;
            bool inside = true;
            std::optional<URLAuthenticationChallenge> immediate;
        };
        auto call = std::make_shared<Call>();
        const quint64 question = ++c.loader_->challengeQuestion;
        std::weak_ptr<URLConnection> weak = c.shared_from_this();
        d->connectionWillSendRequestForAuthenticationChallengeWithAnswer(
            c, challenge,
            [call, weak, question, later](const URLAuthenticationChallenge& answered) {
                {
                    std::lock_guard lock(call->mutex);
                    if (call->answered) return;
                    call->answered = true;
                    if (call->inside && NetworkThread::isCurrentThread()) {
                        call->immediate = answered;
                        return;
                    }
                }
                NetworkThread::perform([weak, question, later, answered] {
                    auto self = weak.lock();
                    if (!self || self->loader_->ended ||
                        self->loader_->challengeQuestion != question)
                        return;
                    ++self->loader_->challengeQuestion;
                    later(*self, answered);
                });
            });
        std::lock_guard lock(call->mutex);
        call->inside = false;
        return call->immediate;
    }

    // Sends the current request again, after a challenge answered late.
    static void resend(URLConnection& c) {
        Loader& l = *c.loader_;
        l.resending = true;
        send(c, l.request());
        l.resending = false;
    }

    // The failure a server-trust answer leads to, if any.
    static std::optional<Error> trustFailure(const URLAuthenticationChallenge& answered,
                                             const QUrl& url) {
        const URLProtectionSpace& space = answered.protectionSpace();
        switch (answered.disposition()) {
            case URLAuthenticationChallenge::Disposition::UseCredential:
                return std::nullopt;
            case URLAuthenticationChallenge::Disposition::PerformDefaultHandling:
            case URLAuthenticationChallenge::Disposition::ContinueWithoutCredential:
                if (QSslCertificate::verify(space.serverTrustChain, space.host).isEmpty())
                    return std::nullopt;
                return URLConnection::makeError(
                    -1202, url, QStringLiteral("The certificate for this server is invalid."));
            case URLAuthenticationChallenge::Disposition::Cancel:
            case URLAuthenticationChallenge::Disposition::Unanswered:
                break;
        }
        return URLConnection::makeError(-1012, url, QStringLiteral("cancelled"));
    }

    static void onEncrypted(URLConnection& c) {
        Loader& l = *c.loader_;
        touch(l);
        if (!l.reply) return;
        const QUrl url = l.reply->url();
        URLProtectionSpace space;
        space.host = url.host();
        space.port = defaultPort(url);
        space.protocol = url.scheme().toLower();
        space.authenticationMethod = URLProtectionSpace::AuthenticationMethodServerTrust;
        space.serverTrustChain = l.reply->sslConfiguration().peerCertificateChain();
        // The request sent again after a late answer: that answer holds for the same chain.
        if (l.storedTrustAnswer) {
            const URLAuthenticationChallenge stored = *l.storedTrustAnswer;
            l.storedTrustAnswer.reset();
            const URLProtectionSpace& asked = stored.protectionSpace();
            if (asked.serverTrustChain == space.serverTrustChain && asked.host == space.host &&
                asked.port == space.port) {
                if (const auto failure = trustFailure(stored, url)) fail(c, *failure);
                return;
            }
        }
        const auto answered =
            askChallenge(c, URLAuthenticationChallenge(space, 0),
                         [url](URLConnection& c, const URLAuthenticationChallenge& answered) {
                             if (const auto failure = trustFailure(answered, url)) {
                                 fail(c, *failure);
                                 return;
                             }
                             c.loader_->storedTrustAnswer = answered;
                             resend(c);
                         });
        if (l.ended) return;
        if (answered) {
            if (const auto failure = trustFailure(*answered, url)) fail(c, *failure);
            return;
        }
        // Answered later. Nothing of the request has gone out on this connection yet (Qt
        // sends it after this signal, and the abort reaches Qt first), so it is dropped whole
        // and the request goes again once the answer is in.
        l.dropReply();
    }

    static void onAuthentication(URLConnection& c, QAuthenticator* authenticator) {
        Loader& l = *c.loader_;
        touch(l);
        const QUrl url = l.reply->url();
        URLProtectionSpace space;
        space.host = url.host();
        space.port = defaultPort(url);
        space.protocol = url.scheme().toLower();
        space.realm = authenticator->realm();
        space.authenticationMethod =
            authenticationMethodFor(l.reply->rawHeader("WWW-Authenticate"));
        if (space.authenticationMethod == URLProtectionSpace::AuthenticationMethodDefault &&
            !space.realm.isEmpty())
            space.authenticationMethod = URLProtectionSpace::AuthenticationMethodHTTPBasic;
        // The request sent again after a late answer: that answer holds for the same space.
        if (l.storedAuthenticationAnswer) {
            const URLAuthenticationChallenge stored = *l.storedAuthenticationAnswer;
            l.storedAuthenticationAnswer.reset();
            const URLProtectionSpace& asked = stored.protectionSpace();
            if (asked.host == space.host && asked.port == space.port &&
                asked.protocol == space.protocol && asked.realm == space.realm) {
                applyAuthentication(c, stored, authenticator);
                return;
            }
        }
        const auto answered = askChallenge(
            c, URLAuthenticationChallenge(space, l.authenticationAttempts++),
            [url](URLConnection& c, const URLAuthenticationChallenge& answered) {
                if (answered.disposition() == URLAuthenticationChallenge::Disposition::Cancel ||
                    answered.disposition() == URLAuthenticationChallenge::Disposition::Unanswered) {
                    fail(c, URLConnection::makeError(-1012, url, QStringLiteral("cancelled")));
                    return;
                }
                c.loader_->storedAuthenticationAnswer = answered;
                resend(c);
            });
        if (l.ended) return;
        if (answered) {
            applyAuthentication(c, *answered, authenticator);
            return;
        }
        // Answered later: this exchange is dropped and the request goes again once the answer
        // is in (the server then asks again, and the stored answer replies).
        l.dropReply();
    }

    static void applyAuthentication(URLConnection& c, const URLAuthenticationChallenge& answered,
                                    QAuthenticator* authenticator) {
        switch (answered.disposition()) {
            case URLAuthenticationChallenge::Disposition::UseCredential:
                if (answered.credential() && !answered.credential()->isTrustCredential()) {
                    authenticator->setUser(answered.credential()->user());
                    authenticator->setPassword(answered.credential()->password());
                }
                return;
            case URLAuthenticationChallenge::Disposition::PerformDefaultHandling:
            case URLAuthenticationChallenge::Disposition::ContinueWithoutCredential:
                return;  // Qt then delivers the 401 answer itself
            case URLAuthenticationChallenge::Disposition::Cancel:
            case URLAuthenticationChallenge::Disposition::Unanswered:
                fail(c, URLConnection::makeError(-1012, c.loader_->request().url(),
                                                 QStringLiteral("cancelled")));
                return;
        }
    }

    static void onFinished(URLConnection& c) {
        Loader& l = *c.loader_;
        if (!l.reply) return;
        if (l.deliverySuspended) {
            l.finishPending = true;
            return;
        }
        QNetworkReply* reply = l.reply;
        const QNetworkReply::NetworkError error = reply->error();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const bool answered = status.isValid();
        if (answered && (error == QNetworkReply::NoError || isStatusError(error, status.toInt()))) {
            if (l.pendingRedirect) {
                followRedirect(c);
                return;
            }
            if (!l.headDelivered) {
                if (refuseHead(c)) return;
                deliverHead(c, responseOf(reply));
            }
            if (l.ended || !l.reply) return;
            if (l.deliverySuspended) {
                l.finishPending = true;
                return;
            }
            deliverBody(c, reply->readAll());
            if (l.ended) return;
            // Qt takes a body cut by the server's close as complete when it notices the
            // close while reading the body.
            if (const std::optional<qint64> announced = announcedLength(l, reply);
                announced && l.bodyBytes < *announced) {
                fail(c, URLConnection::makeError(
                            -1005, reply->url(),
                            QStringLiteral("The answer ended before its announced length.")));
                return;
            }
            if (l.decoder && !l.decoder->complete()) {
                fail(c, URLConnection::makeError(
                            -1005, reply->url(),
                            QStringLiteral("The compressed answer ended before its end.")));
                return;
            }
            finish(c);
            return;
        }
        fail(c, URLConnection::makeError(urlErrorCode(error), reply->url(), reply->errorString()));
    }

    // The body length the answer's head announces: its Content-Length, unless the answer
    // is chunked or carries no body (a HEAD request, 1xx, 204, 304).
    static std::optional<qint64> announcedLength(const Loader& l, QNetworkReply* reply) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (l.request().HTTPMethod().compare(QLatin1String("HEAD"), Qt::CaseInsensitive) == 0 ||
            status < 200 || status == 204 || status == 304 ||
            reply->hasRawHeader("Transfer-Encoding") || !reply->hasRawHeader("Content-Length"))
            return std::nullopt;
        const qint64 length = HTTPURLResponse::parseContentLength(
            QString::fromLatin1(reply->rawHeader("Content-Length")));
        if (length < 0) return std::nullopt;
        return length;
    }

    static void followRedirect(URLConnection& c) {
        Loader& l = *c.loader_;
        const HTTPURLResponse response = *l.pendingRedirectResponse;
        const URLRequest previous = l.request();
        const QUrl target = previous.url().resolved(
            QUrl(*response.valueForHTTPHeaderField(QStringLiteral("Location"))));
        l.dropReply();
        if (++l.redirects > URLConnection::MaximumRedirects) {
            fail(c, URLConnection::makeError(-1007, target,
                                             QStringLiteral("too many HTTP redirects")));
            return;
        }
        if (!target.isValid() || !isLoadableScheme(target)) {
            fail(c, URLConnection::makeError(target.isValid() ? -1002 : -1000, target,
                                             QStringLiteral("unsupported URL")));
            return;
        }
        URLRequest next = previous;
        next.setURL(target);
        const int status = response.statusCode();
        const QString method = previous.HTTPMethod().toUpper();
        if ((status == 303 && method != QLatin1String("HEAD")) ||
            ((status == 301 || status == 302) && method == QLatin1String("POST"))) {
            next.setHTTPMethod(QStringLiteral("GET"));
            next.setHTTPBody({});
            next.setValue({}, QStringLiteral("Content-Type"));
            next.setValue({}, QStringLiteral("Content-Length"));
        }
        // A credential given for the first origin never travels to another one.
        if (target.scheme().toLower() != previous.url().scheme().toLower() ||
            target.host().toLower() != previous.url().host().toLower() ||
            defaultPort(target) != defaultPort(previous.url()))
            next.setValue({}, QStringLiteral("Authorization"));
        auto d = delegate(c);
        if (!d) {
            send(c, next);
            return;
        }
        // The load waits for the answer; the thread goes on with other work meanwhile.
        const quint64 question = ++l.redirectQuestion;
        std::weak_ptr<URLConnection> weak = c.shared_from_this();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        d->connectionWillSendRequestWithAnswer(
            c, next, response,
            [weak, question, answered, response](std::optional<URLRequest> answer) {
                if (answered->exchange(true)) return;
                auto resume = [weak, question, response, answer] {
                    auto self = weak.lock();
                    if (!self || self->loader_->ended ||
                        self->loader_->redirectQuestion != question)
                        return;
                    afterRedirectAnswer(*self, response, answer);
                };
                if (NetworkThread::isCurrentThread())
                    resume();
                else
                    NetworkThread::perform(resume);
            });
    }

    static void afterRedirectAnswer(URLConnection& c, const HTTPURLResponse& response,
                                    const std::optional<URLRequest>& answer) {
        Loader& l = *c.loader_;
        ++l.redirectQuestion;  // answered: a second answer finds another number
        if (!answer) {
            // The delegate keeps the redirect answer: it becomes the final one, body-less
            // since its body was not kept.
            deliverHead(c, response);
            if (l.ended) return;
            // A delegate that holds delivery to ask about the head ends the load when
            // it resumes.
            if (l.deliverySuspended) {
                l.finishPending = true;
                return;
            }
            finish(c);
            return;
        }
        send(c, *answer);
    }

    static void resumeDelivery(URLConnection& c) {
        Loader& l = *c.loader_;
        if (l.ended || !l.deliverySuspended) return;
        l.deliverySuspended = false;
        touch(l);
        if (l.finishPending) {
            l.finishPending = false;
            // Without a reply the held head was a kept redirect answer: nothing more comes.
            if (l.reply)
                onFinished(c);
            else
                finish(c);
        } else if (l.reply && l.reply->bytesAvailable() > 0) {
            onData(c);
        }
    }
};

void URLConnection::start() {
    if (!NetworkThread::isCurrentThread()) {
        auto self = shared_from_this();
        NetworkThread::perform([self] { self->start(); });
        return;
    }
    Loader& l = *loader_;
    if (l.started || l.ended) return;
    l.started = true;
    l.context = NetworkThread::context();
    if (!l.context) return;  // shut down
    l.startedAt.start();
    if (!poolKey_) {
        l.manager = makeManager(l.context);
        l.privateManager = true;
    }

    // The first step runs at once: the delegate's first question (and, for a request that
    // cannot be sent, its failure report) may come inside start().
    auto self = shared_from_this();
    std::optional<URLRequest> first = l.request();
    if (auto d = delegate_) first = d->connectionWillSendRequest(*this, *first, std::nullopt);
    if (l.ended) return;
    if (!first) {
        Steps::fail(*this, makeError(-999, originalRequest_.url(), QStringLiteral("cancelled")));
        return;
    }
    Steps::send(*this, *first);
}

void URLConnection::setTimeLimit(std::chrono::milliseconds limit) {
    timeLimitMs() = limit.count() > 0 ? qint64(limit.count()) : DefaultTimeLimitMs;
}

std::chrono::milliseconds URLConnection::timeLimit() {
    return std::chrono::milliseconds(timeLimitMs().load());
}

void URLConnection::suspendDelivery() {
    if (!NetworkThread::isCurrentThread()) return;
    Loader& l = *loader_;
    if (l.ended || !l.headDelivered) return;
    l.deliverySuspended = true;
}

void URLConnection::resumeDelivery() {
    auto self = shared_from_this();
    if (!NetworkThread::isCurrentThread()) {
        NetworkThread::perform([self] { self->resumeDelivery(); });
        return;
    }
    Steps::resumeDelivery(*this);
}

void URLConnection::cancel() {
    if (!NetworkThread::isCurrentThread()) {
        auto self = shared_from_this();
        NetworkThread::perform([self] { self->cancel(); });
        return;
    }
    Loader& l = *loader_;
    if (l.ended) return;
    l.ended = true;
    l.teardown();
    delegate_.reset();
}
