#pragma once

#include "platform/CachedURLResponse.h"
#include "platform/Error.h"
#include "platform/HTTPURLResponse.h"
#include "platform/URLAuthenticationChallenge.h"
#include "platform/URLRequest.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class URLConnection;

// The questions and reports of a URLConnection. Every call comes on the network thread
// ("BVNetworking"), never after the connection was cancelled, and the failure and finish
// reports are each the last call.
class URLConnectionDelegate {
public:
    virtual ~URLConnectionDelegate() = default;

    // Answer `challenge` before returning (see URLAuthenticationChallenge). A server-trust
    // challenge comes once for each new TLS connection, after the handshake and before any
    // request byte is sent; an HTTP challenge (401) once for each attempt.
    virtual void connectionWillSendRequestForAuthenticationChallenge(
        URLConnection& connection, URLAuthenticationChallenge& challenge) {
        (void)connection;
        challenge.performDefaultHandling();
    }
    using ChallengeAnswer = std::function<void(const URLAuthenticationChallenge& answered)>;
    // The challenge in a form that may be answered later: call `answer` once, from any thread,
    // now or later, with a copy of `challenge` answered. An answer given inside the call is
    // used at once. A later one costs the connection it was asked on: that connection is
    // dropped before any request byte goes out on it (server trust) or with its 401 answer
    // (HTTP), the load waits without holding the network thread, and then sends its request
    // again, the stored answer replying to the same challenge from the same server (other
    // servers and later attempts are asked again). No time-out runs while the load waits.
    // The default answers at once with connectionWillSendRequestForAuthenticationChallenge().
    virtual void connectionWillSendRequestForAuthenticationChallengeWithAnswer(
        URLConnection& connection, const URLAuthenticationChallenge& challenge,
        ChallengeAnswer answer) {
        URLAuthenticationChallenge answered = challenge;
        connectionWillSendRequestForAuthenticationChallenge(connection, answered);
        answer(answered);
    }
    // Whether the credential storage may be consulted. This loader keeps no credential
    // storage, so the answer changes nothing; it is asked for completeness of the protocol.
    virtual bool connectionShouldUseCredentialStorage(URLConnection& connection) {
        (void)connection;
        return true;
    }
    // Asked before the first request (with no redirect response) and, through
    // connectionWillSendRequestWithAnswer, before following each redirect. Returning nullopt
    // on a redirect takes the redirect response as the answer; on the first request it
    // cancels the load.
    virtual std::optional<URLRequest> connectionWillSendRequest(
        URLConnection& connection, const URLRequest& request,
        const std::optional<HTTPURLResponse>& redirectResponse) {
        (void)connection;
        (void)redirectResponse;
        return request;
    }
    using RequestAnswer = std::function<void(std::optional<URLRequest> request)>;
    // The redirect question in a form that may be answered later: call `answer` once, from
    // any thread, now or later, with what connectionWillSendRequest would return. The load
    // waits for it; the network thread does not (other loads go on meanwhile). An answer that
    // comes after the load was cancelled is ignored. No time-out runs while the load waits, so
    // a delegate that may answer late bounds the wait itself. The default answers at once
    // with connectionWillSendRequest().
    virtual void connectionWillSendRequestWithAnswer(URLConnection& connection,
                                                     const URLRequest& request,
                                                     const HTTPURLResponse& redirectResponse,
                                                     RequestAnswer answer) {
        answer(connectionWillSendRequest(connection, request, redirectResponse));
    }
    virtual void connectionDidSendBodyData(URLConnection& connection, qint64 bytesWritten,
                                           qint64 totalBytesWritten,
                                           qint64 totalBytesExpectedToWrite) {
        (void)connection;
        (void)bytesWritten;
        (void)totalBytesWritten;
        (void)totalBytesExpectedToWrite;
    }
    virtual void connectionDidReceiveResponse(URLConnection& connection,
                                              const HTTPURLResponse& response) {
        (void)connection;
        (void)response;
    }
    virtual void connectionDidReceiveData(URLConnection& connection, const QByteArray& data) {
        (void)connection;
        (void)data;
    }
    virtual void connectionDidFinishLoading(URLConnection& connection) { (void)connection; }
    virtual void connectionDidFailWithError(URLConnection& connection, const Error& error) {
        (void)connection;
        (void)error;
    }
    // This loader keeps no response cache and never asks this; it exists for delegates that
    // implement the whole protocol.
    virtual std::optional<CachedURLResponse> connectionWillCacheResponse(
        URLConnection& connection, const CachedURLResponse& cachedResponse) {
        (void)connection;
        return cachedResponse;
    }
};

// One HTTP(S) load in the manner of NSURLConnection, run by a QNetworkAccessManager on the
// network thread ("BVNetworking"), with these rules:
// - Only http and https URLs are loaded, the first request and every redirect alike; any
//   other scheme fails with NSURLErrorDomain -1002, a URL without a host or that does not
//   parse with -1000.
// - HTTP statuses are answers, never errors: a 404 or 500 finishes normally with its body.
// - Redirects (301, 302, 303, 307, 308 with a Location) are followed by this class, at most
//   16 (then -1007), each one offered to the delegate first. 303, and 301/302 after a POST,
//   continue as GET without a body.
// - The request's timeoutInterval (60 s by default; <= 0 also means 60 s) is the longest
//   time without any progress, and the time limit (see setTimeLimit) the longest time from
//   start() to the last byte, redirects included; when either runs out the load fails with
//   -1001, however steadily bytes trickle in.
// - An answer head (all its header fields) larger than MaximumHeaderSize fails with -1011 as
//   soon as the head has arrived, before any body byte is delivered, however the head is made
//   up. A head Qt cannot read whole (more than 100 fields, or a field over 100 KiB) reaches
//   this class as an answer without header fields; any answer without header fields is
//   refused with the same -1011, since its real size cannot be known.
// - Unless the request names its own Accept-Encoding (then the body comes as it was sent), the
//   loader asks for "gzip, deflate" and inflates the body itself: a compressed body that is
//   corrupt, or in a coding not asked for, fails with -1016; one that ends before its
//   compressed stream does (however whole its HTTP framing) with -1005; one that inflates to
//   more than MaximumDecodedSize with -1103, as soon as it does (so inflating never holds more
//   than that). A body that ends short of its framing fails with -1005, never as a shorter
//   answer; one shorter than its Content-Length is caught by its byte count, since Qt takes a
//   body cut by the server's close as complete when it notices the close while reading it.
// - Qt 6.4 limits, which its public interface gives no way to detect (it reports nothing of
//   an answer before its whole head is read, and nothing of its chunk framing):
//   - a head is read whole into memory, a byte at a time, before any of it is reported, so
//     the head limit acts once the head is complete; until then only the silence time-out and
//     the time limit bound it (about 60 MiB read in the 60 s of either default);
//   - an answer in chunks that the server's close cuts before the last chunk (mid-chunk, or
//     right after a whole chunk, when on a reused connection Qt may also send the request
//     again) is at times taken as complete, when Qt notices the close while reading the body.
//     A compressed body cut so still fails (its stream has not ended).
// - TLS: the server's chain is handed to the delegate as a server-trust challenge when each
//   new TLS connection is made, before any request byte goes out. Connections are pooled per
//   pool key (see setConnectionPoolKey), so a pooled connection only carries requests of the
//   key it was judged under.
// - After cancel() no delegate call comes.
// Transport errors map to NSURLErrorDomain: -1001 timed out, -1003 host not found, -1004
// cannot connect, -1005 connection lost, -1011 bad server response, -1012 authentication
// cancelled, -1021 body stream missing, -1200 TLS failure, -1202 untrusted certificate,
// -1 anything else; the user information carries the failing URL.
//
// Threads: create anywhere; start() and cancel() on the network thread (from another thread
// they are forwarded there). The delegate's first question, and the failure of a request
// that cannot be sent at all, may come inside start(). The connection holds its delegate strongly
// until it has reported its end or was cancelled.
class URLConnection : public std::enable_shared_from_this<URLConnection> {
public:
    static inline const QString ErrorDomain = QStringLiteral("NSURLErrorDomain");
    static constexpr int MaximumRedirects = 16;
    static constexpr qint64 MaximumHeaderSize = 64 * 1024;
    static constexpr qint64 MaximumDecodedSize = 16 * 1024 * 1024;
    static constexpr qint64 DefaultTimeLimitMs = 60000;

    // The time limit of every load, from start() to its last byte (60 s by default; zero or
    // less restores the default). Applies to loads that start after the call. Thread-safe.
    static void setTimeLimit(std::chrono::milliseconds limit);
    static std::chrono::milliseconds timeLimit();

    // A connection for `request`; started at once (on the network thread) when
    // `startImmediately` is true.
    static std::shared_ptr<URLConnection> initWithRequest(
        const URLRequest& request, std::shared_ptr<URLConnectionDelegate> delegate,
        bool startImmediately);
    ~URLConnection();
    URLConnection(const URLConnection&) = delete;
    URLConnection& operator=(const URLConnection&) = delete;

    // Connections with the same key share one connection pool (and so TLS connections judged
    // once, and credentials given to an HTTP challenge, which Qt remembers per pool); nullopt
    // gives this connection a pool of its own, dropped with everything it remembered when the
    // connection ends. Call before start(). Default: the shared key "".
    void setConnectionPoolKey(const std::optional<QString>& key);
    // A shorter time limit for this connection than the program's (timeLimit()); the shorter
    // of the two applies. nullopt: the program's. Call before start().
    void setLoadTimeLimit(std::optional<std::chrono::milliseconds> limit);
    // Lets go of the pooled connections of `key` (every origin): connections started later
    // with that key open new ones. Loads running on them go on to their end. Thread-safe.
    static void dropConnectionPool(const QString& key);

    void start();
    void cancel();

    // Holds back the answer's body and end after its head: called on the network thread
    // (ignored on any other) once the head was delivered to connectionDidReceiveResponse and
    // before the load ends (ignored before the head or after the end), nothing more of the
    // answer is read or reported until resumeDelivery() (any thread). Meanwhile Qt's read
    // buffer fills and then slows the server down, the silence time-out is not counted and
    // the time limit runs on. This lets a delegate answer the response later without holding
    // the network thread.
    void suspendDelivery();
    void resumeDelivery();

    const URLRequest& originalRequest() const { return originalRequest_; }
    // The request being sent (after redirects).
    URLRequest currentRequest() const;

    // True when `url`'s scheme is http or https (in any case): the only schemes loaded.
    // Thread-safe.
    static bool isLoadableScheme(const QUrl& url);

    // An NSURLErrorDomain error with the failing URL in its user information.
    static Error makeError(qint64 code, const QUrl& url, const QString& description = {});

private:
    struct Loader;
    struct Steps;
    URLConnection(const URLRequest& request, std::shared_ptr<URLConnectionDelegate> delegate);

    URLRequest originalRequest_;
    std::shared_ptr<URLConnectionDelegate> delegate_;
    std::optional<QString> poolKey_ = QString();
    std::optional<std::chrono::milliseconds> loadTimeLimit_;
    std::unique_ptr<Loader> loader_;
};
