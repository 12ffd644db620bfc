/*
 * Drives URLConnection against local HTTP and HTTPS servers and checks what its delegate hears:
 * statuses, body framings, redirects, URL and transport errors, cancellation, authentication and
 * server-trust challenges answered at once or later, uploads, time limits, oversized heads and
 * content decoding. Recorder implements the delegate. From whichever thread calls it, it appends
 * an event name and the received values to a mutex-guarded Snapshot, while the test thread reads
 * copies. Load owns one Recorder and one connection; its run starts the load and spins the main
 * event loop until the Recorder has seen a finish or a failure. LoopbackServer handlers build an
 * HttpReply for each request, or a raw script that writes the bytes itself, and the tests count
 * the requests the server recorded.
 */
#include "platform/NetworkThread.h"
#include "platform/URLConnection.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestCertificates.h"

#include <QBuffer>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

using support::HttpReply;
using support::HttpRequestRecord;
using support::LoopbackServer;
using support::RawWriter;

namespace {

// Records every delegate call; answers challenges and redirects as told.
class Recorder : public URLConnectionDelegate {
public:
    // Everything the delegate has seen so far. snapshot() copies it whole under the lock, so a
    // test reads one consistent state without holding the mutex.
    struct Snapshot {
        QStringList events;
        std::optional<HTTPURLResponse> response;
        QByteArray data;
        std::optional<Error> error;
        bool finished = false;
        QList<URLAuthenticationChallenge> challenges;
        // Set once any delegate call runs off the network thread; the status test expects it to
        // stay false for every load.
        bool offNetworkThread = false;
    };

    // How each challenge is answered: by default the connection is left to its default handling.
    // Tests swap it before calling run.
    std::function<void(URLAuthenticationChallenge&)> answer = [](URLAuthenticationChallenge& c) {
        c.performDefaultHandling();
    };
    // Decides each outgoing request. Returning it unchanged follows a redirect; returning nullopt
    // stops at the redirect response, which DelegateCanKeepTheRedirectAsTheAnswer relies on.
    std::function<std::optional<URLRequest>(const URLRequest&,
                                            const std::optional<HTTPURLResponse>&)>
        redirect = [](const URLRequest& r, const std::optional<HTTPURLResponse>&) { return r; };
    // Called after every data event, on the delegate's thread; the cancel test uses it to cancel
    // from inside the callback.
    std::function<void(URLConnection&)> onData;

    void connectionWillSendRequestForAuthenticationChallenge(
        URLConnection&, URLAuthenticationChallenge& challenge) override {
        // The challenge is answered first, then appended to the list that tests count and inspect.
        answer(challenge);
        record(QStringLiteral("challenge"), [&](Snapshot& s) { s.challenges.append(challenge); });
    }
    std::optional<URLRequest> connectionWillSendRequest(
        URLConnection&, const URLRequest& request,
        const std::optional<HTTPURLResponse>& redirectResponse) override {
        // The first call has no redirect response and records send; each later one records the
        // path it is sent on to, for example redirect /b, which the redirect-chain test matches
        // exactly.
        record(redirectResponse ? QStringLiteral("redirect %1").arg(request.url().path())
                                : QStringLiteral("send"),
               [](Snapshot&) {});
        return redirect(request, redirectResponse);
    }
    void connectionDidReceiveResponse(URLConnection&, const HTTPURLResponse& response) override {
        record(QStringLiteral("response %1").arg(response.statusCode()),
               [&](Snapshot& s) { s.response = response; });
    }
    void connectionDidReceiveData(URLConnection& c, const QByteArray& data) override {
        // Pieces are appended, so data holds the whole body in arrival order.
        record(QStringLiteral("data"), [&](Snapshot& s) { s.data += data; });
        if (onData) onData(c);
    }
    void connectionDidFinishLoading(URLConnection&) override {
        record(QStringLiteral("finish"), [](Snapshot& s) { s.finished = true; });
    }
    void connectionDidFailWithError(URLConnection&, const Error& error) override {
        record(QStringLiteral("fail %1").arg(error.code()), [&](Snapshot& s) { s.error = error; });
    }

    // Returns a copy under the lock, so the caller may keep it while the network thread goes on
    // writing.
    Snapshot snapshot() {
        std::lock_guard lock(mutex_);
        return snapshot_;
    }
    // True once the load has ended either way; Load::run polls this.
    bool ended() {
        auto s = snapshot();
        return s.finished || s.error.has_value();
    }

private:
    template <class F>
    void record(const QString& event, F&& update) {
        std::lock_guard lock(mutex_);
        // The flag sticks: one call from another thread is enough to mark the snapshot.
        if (!NetworkThread::isCurrentThread()) snapshot_.offNetworkThread = true;
        QStringList& events = snapshot_.events;
        // Consecutive data events collapse into one, so the event list does not depend on how many
        // pieces the body came in: any chunking gives send, response 200, data, finish.
        if (event == QLatin1String("data") && !events.isEmpty() && events.last() == event) {
        } else {
            events.append(event);
        }
        update(snapshot_);
    }

    // Guards snapshot_, which is written from the delegate's thread and read from the test thread.
    std::mutex mutex_;
    Snapshot snapshot_;
};

// One load and its recorder; a fresh Load per run keeps events from different loads apart.
struct Load {
    // Shared so the connection can hold the delegate; a test may replace it before run, as the
    // late-answer test does with a LateAnswers.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    // Kept after run so the connection outlives the wait and stays reachable, for example for
    // cancel.
    std::shared_ptr<URLConnection> connection;

    Recorder::Snapshot run(const URLRequest& request, std::optional<QString> key = QString()) {
        connection = URLConnection::initWithRequest(request, recorder, false);
        // The pool key decides which loads may share a connection. The TLS test passes named keys
        // to share or not share a judged connection; challenge tests pass nullopt.
        connection->setConnectionPoolKey(key);
        connection->start();
        // QTest::qWaitFor processes events while polling, which also delivers answers posted to
        // the main thread. After 60 s the expectation fails and the snapshot so far is still
        // returned.
        EXPECT_TRUE(QTest::qWaitFor([&] { return recorder->ended(); }, 60000));
        return recorder->snapshot();
    }
};

URLRequest requestFor(const QString& url) {
    return URLRequest(QUrl(url));
}

}  // namespace

TEST(URLConnectionTest, HttpStatusesAreAnswersWithTheirBodies) {
    // Every status Qt turns into a reply error of its own (400 and 418 into a protocol error,
    // 407 into a proxy one) is still an answer here.
    LoopbackServer server([](const HttpRequestRecord& r) {
        HttpReply reply;
        // The status comes from the path: /404 gives mid(1) = "404", so 404. The body names the
        // path, so each answer can be told apart.
        reply.status = r.target.mid(1).toInt();
        reply.body = "body of " + r.target;
        reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
        return reply;
    });
    // 599 is not a registered status; it shows any code is passed on as a response too.
    for (int status : {400, 403, 404, 405, 407, 409, 410, 418, 422, 500, 501, 503, 599}) {
        const QByteArray path = "/" + QByteArray::number(status);
        Load load;
        const auto s = load.run(requestFor(server.baseUrl() + QLatin1String(path)));
        EXPECT_FALSE(s.error.has_value()) << status;
        ASSERT_TRUE(s.response.has_value()) << status;
        EXPECT_EQ(s.response->statusCode(), status);
        EXPECT_EQ(s.data, "body of " + path) << status;
        // The last event is finish, so no failure followed the body.
        EXPECT_EQ(s.events.last(), QStringLiteral("finish")) << status;
        EXPECT_FALSE(s.offNetworkThread);
    }
    // The network thread carries the object name BVNetworking.
    EXPECT_EQ(NetworkThread::thread()->objectName(), QStringLiteral("BVNetworking"));
}

TEST(URLConnectionTest, ChunkedAndStalledBodiesArriveWhole) {
    QByteArray big;
    // 20000 bytes cycling through a to z, so a lost or misplaced piece changes the content, not
    // just the length.
    for (int i = 0; i < 20000; ++i) big += char('a' + i % 26);
    LoopbackServer server([&](const HttpRequestRecord& r) {
        HttpReply reply;
        reply.body = big;
        // Three framings of the same body. With chunkSize 777, 20000 bytes make 25 chunks of 777
        // and one of 575. The stalled answer pauses 300 ms, and the last has no length and ends
        // only when the connection closes.
        if (r.target == "/chunked") {
            reply.chunked = true;
            reply.chunkSize = 777;
        } else if (r.target == "/stalled") {
            reply.stallMs = 300;
        } else {
            reply.noContentLength = true;
            reply.closeConnection = true;
        }
        return reply;
    });
    for (const char* path : {"/chunked", "/stalled", "/until-close"}) {
        Load load;
        const auto s = load.run(requestFor(server.baseUrl() + QLatin1String(path)));
        EXPECT_FALSE(s.error.has_value()) << path;
        // The size is checked apart from the content, so a short body shows up as a length
        // difference.
        EXPECT_EQ(s.data.size(), big.size()) << path;
        EXPECT_EQ(s.data, big) << path;
    }
}

TEST(URLConnectionTest, FollowsRedirectChainsAndTurnsPostIntoGetOn303) {
    LoopbackServer server([](const HttpRequestRecord& r) {
        HttpReply reply;
        // Three hops, 301 to /b, 307 to /c and 303 to /d?x=1; /d echoes method, target and body,
        // so its body shows what survived the chain.
        if (r.target == "/a") {
            reply.status = 301;
            reply.headers = {{"Location", "/b"}};
            reply.body = "moved";
        } else if (r.target == "/b") {
            reply.status = 307;
            reply.headers = {{"Location", "/c"}};
        } else if (r.target == "/c") {
            reply.status = 303;
            reply.headers = {{"Location", "/d?x=1"}};
        } else {
            // With an empty body the echo ends in a space, hence "GET /d?x=1 " below.
            reply.body = r.method + " " + r.target + " " + r.body;
        }
        return reply;
    });
    URLRequest request = requestFor(server.baseUrl() + QStringLiteral("/a"));
    request.setHTTPMethod(QStringLiteral("PUT"));
    request.setHTTPBody("payload");
    Load load;
    const auto s = load.run(request);
    EXPECT_FALSE(s.error.has_value());
    EXPECT_EQ(s.response->statusCode(), 200);
    // path() of the final URL is /d; the query is not part of it.
    EXPECT_EQ(s.response->URL().path(), QStringLiteral("/d"));
    // 301 and 307 keep PUT and its body; 303 continues as a body-less GET.
    EXPECT_EQ(s.data, "GET /d?x=1 ");
    EXPECT_EQ(s.events, (QStringList{"send", "redirect /b", "redirect /c", "redirect /d",
                                     "response 200", "data", "finish"}));
    const auto records = server.requests();
    // Four requests in order, /a, /b, /c and /d; indexes 1 to 3 are the ones sent after each
    // redirect.
    ASSERT_EQ(records.size(), 4u);
    // After the 301 the second request is still PUT.
    EXPECT_EQ(records[1].method, "PUT");
    // After the 307 the third request still carries the payload.
    EXPECT_EQ(records[2].body, "payload");
    // The GET after the 303 has no Content-Length header at all.
    EXPECT_EQ(records[3].header("Content-Length"), QByteArray());
    // The redirects' bodies were drained, so one keep-alive connection carried the chain.
    EXPECT_EQ(server.connectionCount(), 1);
}

// Redirects are followed up to MaximumRedirects in a row; the one after that is refused
// (-1007) and its target never asked for.
TEST(URLConnectionTest, FollowsRedirectsUpToTheLimitAndNoFurther) {
    LoopbackServer server([](const HttpRequestRecord& r) {
        HttpReply reply;
        // qstrlen("/hops/") is 6, so /hops/3 gives left = 3; each answer points one lower until
        // /hops/0 answers 200.
        const int left = r.target.mid(int(qstrlen("/hops/"))).toInt();
        if (left == 0) {
            reply.body = "arrived";
            return reply;
        }
        reply.status = 302;
        reply.headers = {{"Location", "/hops/" + QByteArray::number(left - 1)}};
        return reply;
    });
    // With a limit M, /hops/M needs exactly M redirects and reaches /hops/0 with M+1 requests.
    // /hops/M+1 makes M+1 requests; the last of them redirects once too often, so /hops/0 is never
    // asked.
    struct Case {
        int redirects;
        bool followed;
    } cases[] = {
        {URLConnection::MaximumRedirects, true},
        {URLConnection::MaximumRedirects + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.redirects);
        // The server keeps every request across cases, so each case counts only those added since
        // it began.
        const size_t before = server.requests().size();
        Load load;
        const auto s =
            load.run(requestFor(server.baseUrl() + "/hops/" + QString::number(c.redirects)));
        const size_t asked = server.requests().size() - before;
        if (c.followed) {
            // The streamed message is built only when the assertion fails, that is when an error
            // is present.
            ASSERT_FALSE(s.error.has_value()) << s.error->description().toStdString();
            ASSERT_TRUE(s.response.has_value());
            EXPECT_EQ(s.response->statusCode(), 200);
            EXPECT_EQ(s.response->URL().path(), QStringLiteral("/hops/0"));
            EXPECT_EQ(s.data, "arrived");
            EXPECT_EQ(asked, size_t(c.redirects + 1));
        } else {
            ASSERT_TRUE(s.error.has_value());
            EXPECT_EQ(s.error->code(), -1007);
            EXPECT_FALSE(s.response.has_value());
            EXPECT_EQ(asked, size_t(c.redirects));
        }
    }
}

TEST(URLConnectionTest, DelegateCanKeepTheRedirectAsTheAnswer) {
    LoopbackServer server([](const HttpRequestRecord&) {
        HttpReply reply;
        reply.status = 302;
        reply.headers = {{"Location", "/elsewhere"}};
        return reply;
    });
    Load load;
    load.recorder->redirect =
        [](const URLRequest& r,
           const std::optional<HTTPURLResponse>& response) -> std::optional<URLRequest> {
        // nullopt only when there is a redirect response. The first request goes out, but the 302
        // is kept as the answer and /elsewhere is never asked, hence one request.
        if (response) return std::nullopt;
        return r;
    };
    const auto s = load.run(requestFor(server.baseUrl() + QStringLiteral("/start")));
    EXPECT_FALSE(s.error.has_value());
    EXPECT_EQ(s.response->statusCode(), 302);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(URLConnectionTest, RefusesWhatIsNotHttpWithUrlErrors) {
    LoopbackServer server([](const HttpRequestRecord& r) {
        HttpReply reply;
        reply.status = 302;
        // /loop redirects to itself until the redirect limit is hit; any other path redirects to a
        // file URL.
        reply.headers = {{"Location", r.target == "/loop" ? "/loop" : "file:///etc/passwd"}};
        return reply;
    });
    struct Case {
        QString url;
        qint64 code;
    };
    // Non-HTTP schemes, given directly or reached by a redirect, give -1002. An empty URL or one
    // with no host gives -1000, and the self-redirect gives the redirect-limit code -1007.
    const Case cases[] = {
        {QStringLiteral("ftp://127.0.0.1/file"), -1002},
        {QStringLiteral("file:///etc/passwd"), -1002},
        {QString(), -1000},
        {QStringLiteral("http://"), -1000},
        {server.baseUrl() + QStringLiteral("/to-file"), -1002},
        {server.baseUrl() + QStringLiteral("/loop"), -1007},
    };
    for (const Case& c : cases) {
        Load load;
        const auto s = load.run(requestFor(c.url));
        ASSERT_TRUE(s.error.has_value()) << c.url.toStdString();
        EXPECT_EQ(s.error->domain(), QStringLiteral("NSURLErrorDomain"));
        EXPECT_EQ(s.error->code(), c.code) << c.url.toStdString();
        // No response reaches the delegate for any of these, not even the 302 that led to the
        // refusal.
        EXPECT_FALSE(s.response.has_value());
    }
}

TEST(URLConnectionTest, TransportFailuresMapToUrlErrorCodes) {
    LoopbackServer server([](const HttpRequestRecord& r) {
        HttpReply reply;
        if (r.target == "/drop") reply.dropConnection = true;
        if (r.target == "/slow") reply.delayMs = 3000;
        if (r.target == "/cut") {
            reply.body = QByteArray(5000, 'x');
            // Announces 9000 bytes, sends 5000 and closes, so the body ends short of its framing.
            reply.headers = {{"Content-Length", "9000"}};
            reply.closeConnection = true;
        }
        return reply;
    });
    // A port with nothing listening: take one and close it again.
    quint16 closedPort = 0;
    {
        // The probe server is destroyed at the end of the block, leaving a port that was just in
        // use with nothing listening.
        LoopbackServer probe([](const HttpRequestRecord&) { return HttpReply{}; });
        closedPort = probe.port();
    }
    URLRequest slow = requestFor(server.baseUrl() + QStringLiteral("/slow"));
    // 0.3 s of time-out against a 3000 ms server delay, so the time-out fires first.
    slow.setTimeoutInterval(0.3);
    struct Case {
        URLRequest request;
        qint64 code;
    };
    // Expected codes: -1004 for the closed port, -1005 for the dropped and the cut connection, and
    // -1001 for the time-out. The host under .invalid, a reserved domain that never resolves,
    // gives -1003.
    const Case cases[] = {
        {requestFor(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort)), -1004},
        {requestFor(server.baseUrl() + QStringLiteral("/drop")), -1005},
        {slow, -1001},
        {requestFor(server.baseUrl() + QStringLiteral("/cut")), -1005},
        {requestFor(QStringLiteral("http://no-such-host.invalid/")), -1003},
    };
    for (const Case& c : cases) {
        Load load;
        const auto s = load.run(c.request);
        ASSERT_TRUE(s.error.has_value()) << c.request.url().toString().toStdString();
        EXPECT_EQ(s.error->code(), c.code) << c.request.url().toString().toStdString();
        // Every failure carries the request's URL under FailingURLErrorKey.
        EXPECT_EQ(s.error->userInfo().value(Error::FailingURLErrorKey).toUrl(), c.request.url());
    }
}

TEST(URLConnectionTest, NoDelegateCallAfterCancel) {
    // The head and half of the body, then, once the load is cancelled, the rest (when the
    // connection is still there).
    std::atomic<bool> cancelled{false};
    std::atomic<bool> restSent{false};
    LoopbackServer server([&](const HttpRequestRecord& r) {
        HttpReply reply;
        if (r.target == "/marker") return reply;
        // The script writes the head and the first 50000 bytes, then waits in 10 ms pauses until
        // the test marks the load cancelled or a pause returns false, and then sends the other
        // half.
        reply.raw = [&](const RawWriter& out) {
            const QByteArray half(50000, 'z');
            if (out.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + half))
                while (!cancelled && out.pause(10)) {
                }
            out.send(half);
            restSent = true;
        };
        return reply;
    });
    Load load;
    // Cancels from inside the first data callback; from then on no delegate call may follow.
    load.recorder->onData = [](URLConnection& c) { c.cancel(); };
    // Unlike Load::run this passes true and calls no start(); the load still has to reach its
    // first data for the wait below to pass.
    load.connection = URLConnection::initWithRequest(
        requestFor(server.baseUrl() + QStringLiteral("/")), load.recorder, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return load.recorder->snapshot().events.contains("data"); }));
    // Lets the script send the rest, so any delegate call those bytes could cause gets its chance.
    cancelled = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return restSent.load(); }, 60000));
    // The rest was in before this load was sent; the network thread serves both connections,
    // so by this load's end it would have passed the rest on.
    Load marker;
    // The marker load ending in finish shows it ran normally on the same network thread.
    EXPECT_EQ(marker.run(requestFor(server.baseUrl() + QStringLiteral("/marker"))).events.last(),
              QStringLiteral("finish"));
    const auto s = load.recorder->snapshot();
    // Exactly three events, with data collapsed by Recorder: no later data, finish or fail.
    EXPECT_EQ(s.events, (QStringList{"send", "response 200", "data"}));
    // Fewer than the full 100000 bytes arrived before the cancel took effect.
    EXPECT_LT(s.data.size(), 100000);
}

TEST(URLConnectionTest, HttpChallengeIsAnsweredSynchronously) {
    LoopbackServer server([](const HttpRequestRecord& r) {
        HttpReply reply;
        // Only the exact Basic credential the first case supplies is let in; anything else gets
        // 401 with realm zone and the body denied.
        if (r.header("Authorization") != "Basic " + QByteArray("user:secret").toBase64()) {
            reply.status = 401;
            reply.headers = {{"WWW-Authenticate", "Basic realm=\"zone\""}};
            reply.body = "denied";
        } else {
            reply.body = "welcome";
        }
        return reply;
    });
    struct Case {
        QString name;
        std::function<void(URLAuthenticationChallenge&)> answer;
        int status;
        QByteArray body;
        std::optional<qint64> error;
    };
    // previousFailureCount tells a first challenge (0) from a repeated one. The second case gives
    // a wrong password, then continues without one on the next 401, so the load ends with that 401
    // and its body, not with an error.
    const Case cases[] = {
        {"credential",
         [](URLAuthenticationChallenge& c) {
             if (c.previousFailureCount() == 0)
                 c.useCredential(URLCredential::credentialWithUser(
                     "user", "secret", URLCredential::Persistence::None));
             else
                 c.continueWithoutCredential();
         },
         200, "welcome", std::nullopt},
        {"wrong credential then give up",
         [](URLAuthenticationChallenge& c) {
             if (c.previousFailureCount() == 0)
                 c.useCredential(URLCredential::credentialWithUser(
                     "user", "wrong", URLCredential::Persistence::None));
             else
                 c.continueWithoutCredential();
         },
         401, "denied", std::nullopt},
        {"without", [](URLAuthenticationChallenge& c) { c.continueWithoutCredential(); }, 401,
         "denied", std::nullopt},
        {"cancel", [](URLAuthenticationChallenge& c) { c.cancel(); }, 0, {}, -1012},
    };
    for (const Case& c : cases) {
        Load load;
        load.recorder->answer = c.answer;
        const auto s =
            load.run(requestFor(server.baseUrl() + QStringLiteral("/private")), std::nullopt);
        ASSERT_FALSE(s.challenges.isEmpty()) << c.name.toStdString();
        // Only the first challenge is inspected; its realm comes from the 401's header and its
        // port from the server.
        EXPECT_EQ(s.challenges[0].protectionSpace().realm, QStringLiteral("zone"));
        EXPECT_EQ(s.challenges[0].protectionSpace().port, server.port());
        if (c.error) {
            ASSERT_TRUE(s.error.has_value()) << c.name.toStdString();
            EXPECT_EQ(s.error->code(), *c.error);
            // A cancelled challenge ends in an error; status and body are not checked then.
            continue;
        }
        EXPECT_FALSE(s.error.has_value()) << c.name.toStdString();
        ASSERT_TRUE(s.response.has_value()) << c.name.toStdString();
        EXPECT_EQ(s.response->statusCode(), c.status) << c.name.toStdString();
        EXPECT_EQ(s.data, c.body) << c.name.toStdString();
    }
}

TEST(URLConnectionTest, TlsChainIsJudgedPerPoolBeforeAnyRequestByte) {
    const auto ca = support::makeCertificateAuthority(QStringLiteral("Test CA"));
    const auto leaf =
        support::makeLeafCertificate(ca, QStringLiteral("localhost"), {"localhost"}, {"127.0.0.1"});
    LoopbackServer server(
        support::answerWith("secret page"),
        support::TlsIdentity{leaf.certificatePem + ca.certificatePem, leaf.keyPem});
    const QString url = server.baseUrl() + QStringLiteral("/");

    // The platform's own validation does not know the test CA.
    {
        Load load;
        // Each block uses its own pool key, so no judged connection carries over from one block to
        // the next.
        const auto s = load.run(requestFor(url), QStringLiteral("default-handling"));
        ASSERT_TRUE(s.error.has_value());
        EXPECT_EQ(s.error->code(), -1202);
        ASSERT_EQ(s.challenges.size(), 1);
        const auto& space = s.challenges[0].protectionSpace();
        EXPECT_EQ(space.authenticationMethod, URLProtectionSpace::AuthenticationMethodServerTrust);
        EXPECT_EQ(space.host, QStringLiteral("127.0.0.1"));
        // The chain handed to the delegate starts with the server's leaf, compared by its DER
        // bytes.
        ASSERT_GE(space.serverTrustChain.size(), 1);
        EXPECT_EQ(space.serverTrustChain[0].toDer(), leaf.certificateDer);
    }
    // A refusal sends nothing at all.
    {
        Load load;
        load.recorder->answer = [](URLAuthenticationChallenge& c) { c.cancel(); };
        const auto s = load.run(requestFor(url), QStringLiteral("refusing"));
        ASSERT_TRUE(s.error.has_value());
        EXPECT_EQ(s.error->code(), -1012);
        // Still empty: neither this load nor the one before sent a request byte.
        EXPECT_TRUE(server.requests().empty());
    }
    // Accepted: two loads of one pool share the judged connection, one challenge in all.
    auto accept = [](URLAuthenticationChallenge& c) {
        // Accepts by making a trust credential from the chain the server presented.
        c.useCredential(URLCredential::credentialForTrust(c.protectionSpace().serverTrustChain));
    };
    int challenges = 0;
    for (int i = 0; i < 2; ++i) {
        Load load;
        load.recorder->answer = accept;
        const auto s = load.run(requestFor(url), QStringLiteral("accepting"));
        EXPECT_FALSE(s.error.has_value());
        EXPECT_EQ(s.data, "secret page");
        challenges += int(s.challenges.size());
    }
    // One challenge across two loads: the second reused the connection the first had judged.
    EXPECT_EQ(challenges, 1);
    // Another pool key never rides on that connection: it is judged (and refused) afresh.
    Load other;
    other.recorder->answer = [](URLAuthenticationChallenge& c) { c.cancel(); };
    const auto s = other.run(requestFor(url), QStringLiteral("refusing-again"));
    ASSERT_TRUE(s.error.has_value());
    EXPECT_EQ(s.error->code(), -1012);
    // Only the two accepted loads' requests ever reached the server.
    EXPECT_EQ(server.requests().size(), 2u);
}

namespace {

// Records like Recorder, but gives each challenge and redirect answer only later, from the
// main thread, after the question has returned.
class LateAnswers : public Recorder {
public:
    // Answers through the synchronous method on a copy, which records the choice on that copy. The
    // call is then queued on the main thread's event loop, so it runs after this method has
    // returned; Load::run's qWaitFor delivers it.
    void connectionWillSendRequestForAuthenticationChallengeWithAnswer(
        URLConnection& connection, const URLAuthenticationChallenge& challenge,
        ChallengeAnswer answer) override {
        URLAuthenticationChallenge answered = challenge;
        connectionWillSendRequestForAuthenticationChallenge(connection, answered);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [answer, answered] { answer(answered); },
            Qt::QueuedConnection);
    }
    // The redirect response converts to the optional the synchronous method takes, so the event
    // reads redirect and the new path. The returned request, or nullopt, is handed over later the
    // same way.
    void connectionWillSendRequestWithAnswer(URLConnection& connection, const URLRequest& request,
                                             const HTTPURLResponse& redirectResponse,
                                             RequestAnswer answer) override {
        const auto answered = connectionWillSendRequest(connection, request, redirectResponse);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [answer, answered] { answer(answered); },
            Qt::QueuedConnection);
    }
};

}  // namespace

// Questions answered after they returned: the load waits for the answer and then goes on as
// an answer given at once would have made it. A server-trust answer costs the connection it
// was asked on, on which no request byte went out: a refusal reaches the server with nothing,
// an acceptance with the one request.
TEST(URLConnectionTest, QuestionsAnsweredLaterLeadWhereAnswersAtOnceWould) {
    const auto ca = support::makeCertificateAuthority(QStringLiteral("Late CA"));
    const auto leaf =
        support::makeLeafCertificate(ca, QStringLiteral("localhost"), {"localhost"}, {"127.0.0.1"});
    LoopbackServer tls(support::answerWith("secret page"),
                       support::TlsIdentity{leaf.certificatePem + ca.certificatePem, leaf.keyPem});
    LoopbackServer plain([](const HttpRequestRecord& r) {
        HttpReply reply;
        if (r.target == "/moved") {
            reply.status = 302;
            reply.headers = {{"Location", "/target"}};
        } else if (r.target == "/auth" &&
                   r.header("Authorization") != "Basic " + QByteArray("user:pw").toBase64()) {
            reply.status = 401;
            reply.headers = {{"WWW-Authenticate", "Basic realm=\"late\""}};
            reply.body = "refused";
        } else {
            reply.body = "page " + r.target;
        }
        return reply;
    });
    using Answer = std::function<void(URLAuthenticationChallenge&)>;
    const Answer acceptTrust = [](URLAuthenticationChallenge& c) {
        c.useCredential(URLCredential::credentialForTrust(c.protectionSpace().serverTrustChain));
    };
    const Answer cancel = [](URLAuthenticationChallenge& c) { c.cancel(); };
    const Answer byDefault = [](URLAuthenticationChallenge& c) { c.performDefaultHandling(); };
    const Answer password = [](URLAuthenticationChallenge& c) {
        c.useCredential(
            URLCredential::credentialWithUser("user", "pw", URLCredential::Persistence::None));
    };
    struct Case {
        const char* name;
        QString url;
        Answer answer;
        std::optional<int> errorCode;  // none: finishes with `body`
        QByteArray body;
        size_t requests;  // reaching the server that asked
    };
    // A trust left to default handling fails with -1202 and, like a refusal, sends no request to
    // the TLS server.
    const Case cases[] = {
        {"trust accepted", tls.baseUrl() + "/", acceptTrust, std::nullopt, "secret page", 1},
        {"trust refused", tls.baseUrl() + "/", cancel, -1012, {}, 0},
        {"trust left to the system", tls.baseUrl() + "/", byDefault, -1202, {}, 0},
        // The 401 that asked; the request sent again, whose 401 the stored answer replies to;
        // the request with the credential.
        {"password given", plain.baseUrl() + "/auth", password, std::nullopt, "page /auth", 3},
        {"password refused", plain.baseUrl() + "/auth", cancel, -1012, {}, 1},
        {"redirect followed", plain.baseUrl() + "/moved", byDefault, std::nullopt, "page /target",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The URL's scheme selects which server's request count is checked.
        const LoopbackServer& server = c.url.startsWith("https") ? tls : plain;
        const size_t before = server.requests().size();
        Load load;
        // The LateAnswers replaces the Load's recorder before run, so this load gets the
        // later-answer delegate methods.
        auto late = std::make_shared<LateAnswers>();
        late->answer = c.answer;
        load.recorder = late;
        const auto s = load.run(requestFor(c.url), std::nullopt);
        if (c.errorCode) {
            ASSERT_TRUE(s.error.has_value());
            EXPECT_EQ(s.error->code(), *c.errorCode);
        } else {
            EXPECT_FALSE(s.error.has_value());
            EXPECT_EQ(s.data, c.body);
        }
        // Counts only the requests added during this case.
        EXPECT_EQ(server.requests().size() - before, c.requests);
    }
}

TEST(URLConnectionTest, UploadProgressAndBodyStreams) {
    LoopbackServer server([](const HttpRequestRecord& r) {
        HttpReply reply;
        reply.body = QByteArray::number(r.bodyLength);
        return reply;
    });
    URLRequest request = requestFor(server.baseUrl() + QStringLiteral("/upload"));
    request.setHTTPMethod(QStringLiteral("POST"));
    const QByteArray payload(200000, 'u');
    // The stream is a factory: each call returns a new read-only buffer over the 200000 bytes,
    // positioned at the first byte.
    request.setHTTPBodyStream([payload]() -> std::unique_ptr<QIODevice> {
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(payload);
        buffer->open(QIODevice::ReadOnly);
        return buffer;
    });
    // The server echoes the body length it received, so "200000" as text is expected back.
    request.setValue(QString::number(payload.size()), QStringLiteral("Content-Length"));
    Load load;
    const auto s = load.run(request);
    EXPECT_FALSE(s.error.has_value());
    EXPECT_EQ(s.data, "200000");

    URLRequest broken = requestFor(server.baseUrl() + QStringLiteral("/upload"));
    broken.setHTTPMethod(QStringLiteral("POST"));
    // A factory that returns no device fails the load with -1021.
    broken.setHTTPBodyStream([] { return std::unique_ptr<QIODevice>(); });
    Load failing;
    const auto f = failing.run(broken);
    ASSERT_TRUE(f.error.has_value());
    EXPECT_EQ(f.error->code(), -1021);
}

namespace {

// Restores the default time limit when a test that shortened it ends.
class TimeLimit {
public:
    // setTimeLimit is static, so the limit holds for every load while this object lives; the
    // destructor passes a zero duration.
    explicit TimeLimit(std::chrono::milliseconds limit) { URLConnection::setTimeLimit(limit); }
    ~TimeLimit() { URLConnection::setTimeLimit({}); }
};

// Wraps a raw script in a reply so the server writes exactly the bytes the script sends.
HttpReply scripted(std::function<void(const support::RawWriter&)> script) {
    HttpReply reply;
    reply.raw = std::move(script);
    return reply;
}

}  // namespace

// An answer that trickles in, each byte well within the silence time-out, still fails when
// the whole load passes its time limit.
TEST(URLConnectionTest, DripFedAnswersFailAtTheTimeLimit) {
    // A 1.5 s limit for the whole load, far below the 30 s time-out set on each request, so only
    // the limit can end these loads.
    const TimeLimit limit(std::chrono::milliseconds(1500));
    struct Case {
        const char* name;
        std::function<void(const support::RawWriter&)> script;
    } cases[] = {
        {"announced body", support::drip("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
                                         QByteArray(100, 'b'), 100)},
        {"chunked body",
         support::drip("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n",
                       QByteArray(100, 'b'), 100)},
        {"head", support::drip({}, "HTTP/1.1 200 OK\r\nX-Slow: " + QByteArray(100, 'h'), 100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](const HttpRequestRecord&) { return scripted(c.script); });
        URLRequest request = requestFor(server.baseUrl() + "/slow");
        request.setTimeoutInterval(30);
        Load load;
        const auto s = load.run(request);
        ASSERT_TRUE(s.error.has_value());
        // The time-out code, and the load never reports finish.
        EXPECT_EQ(s.error->code(), -1001);
        EXPECT_FALSE(s.finished);
    }
}

// A body that does not decode, or that ends short of its framing, is a failure, never a
// shorter success.
TEST(URLConnectionTest, UndecodableOrCutAnswersFail) {
    // Content-Length 20 matches the 20 compressed bytes below, so the framing is whole and only
    // decoding can fail.
    const QByteArray gzipHead =
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n";
    struct Case {
        const char* name;
        QByteArray answer;
        qint64 code;
    } cases[] = {
        // A gzip header, then a block of the reserved type 3.
        {"corrupt gzip",
         gzipHead + QByteArray("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xff\xff\xff\xff\xff"
                               "\xff\xff\xff\xff\xff",
                               20),
         -1016},
        {"corrupt deflate",
         "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: 12\r\n\r\nnot deflated",
         -1016},
        // Cut mid-chunk: a plain body so cut is at times taken as complete by Qt (see
        // URLConnection.h); a compressed one fails whichever way Qt notices the close.
        {"compressed, cut mid-chunk",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" +
             QByteArray("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x01\x05\x00\xfa\xffhel", 18),
         -1005},
        {"short of its Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabcd",
         -1005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](const HttpRequestRecord&) {
            return scripted([&c](const support::RawWriter& out) { out.send(c.answer); });
        });
        Load load;
        const auto s = load.run(requestFor(server.baseUrl() + "/"));
        // A cut or undecodable body must not end in finish, not even with a shorter body.
        EXPECT_FALSE(s.finished);
        ASSERT_TRUE(s.error.has_value());
        EXPECT_EQ(s.error->code(), c.code) << s.error->description().toStdString();
    }
}

// A head over the 64 KiB limit fails the load with -1011 as soon as the head has arrived,
// however it is made up: the body is held back until the server stops, so only the head can
// end these loads. Qt reports a head past its own limits (more than 100 fields, a field over
// 100 KiB) as one without fields, so an answer without any field is refused the same way. A
// head under the limit is read as usual.
TEST(URLConnectionTest, OversizedHeadsFailOnceTheHeadIsIn) {
    // count lines of "X-Filler-i: " plus size bytes. 20 fields of 4000 come to 80290 bytes, over
    // 65536, while 15 come to 60215, under it.
    const auto fields = [](int count, int size) {
        QByteArray head;
        for (int i = 0; i < count; ++i)
            head += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray(size, 'f') + "\r\n";
        return head;
    };
    struct Case {
        const char* name;
        QByteArray fields;  // between the status line with its Content-Length and the blank line
        int pieces;         // the head is sent in this many writes, 1 ms apart
        bool refused;
    };
    const Case cases[] = {
        {"20 fields of 4000 bytes", fields(20, 4000), 1, true},
        {"2000 fields of 40 bytes", fields(2000, 40), 1, true},
        {"one field of 200 KiB", fields(1, 200 * 1024), 1, true},
        {"two fields of 40 KiB, dripped in pieces", fields(2, 40 * 1024), 80, true},
        {"101 small fields", fields(100, 1), 1, true},
        {"no field at all", {}, 1, true},
        {"15 fields of 4000 bytes", fields(15, 4000), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With no fields the Content-Length line is left out too, so that head is only the status
        // line and the blank line.
        const QByteArray contentLength = c.fields.isEmpty() ? "" : "Content-Length: 4\r\n";
        const QByteArray head = "HTTP/1.1 200 OK\r\n" + contentLength + c.fields + "\r\n";
        const bool refused = c.refused;
        const int pieces = c.pieces;
        LoopbackServer server([&](const HttpRequestRecord&) {
            return scripted([head, refused, pieces](const support::RawWriter& out) {
                // Ceiling division so the pieces cover the whole head. For two 40 KiB fields the
                // head is 81986 bytes, the step is 82065 / 80 = 1025, and the last of 80 writes
                // carries 1011 bytes.
                const qsizetype step = (head.size() + pieces - 1) / pieces;
                for (qsizetype at = 0; at < head.size(); at += step) {
                    if (!out.send(head.mid(at, step))) return;
                    if (pieces > 1 && !out.pause(1)) return;
                }
                // A head under the limit gets its 4-byte body and ends; the others keep the
                // connection open in 50 ms pauses until the server stops.
                if (!refused) {
                    out.send("body");
                    return;
                }
                while (out.pause(50)) {
                }
            });
        });
        Load load;
        const auto s = load.run(requestFor(server.baseUrl() + "/"));
        if (!c.refused) {
            EXPECT_TRUE(s.finished);
            EXPECT_EQ(s.data, "body");
            continue;
        }
        ASSERT_TRUE(s.error.has_value());
        EXPECT_EQ(s.error->code(), -1011);
        // No response event at all: the load goes from send straight to the failure.
        EXPECT_EQ(s.events, (QStringList{"send", "fail -1011"}));
    }
}

// One host sending an endless head does not hold up the requests of the same pool key to
// another host: those finish while the hostile one is still being read.
TEST(URLConnectionTest, AStallingHostDoesNotHoldUpAnother) {
    // A 20 s limit for the loads of this test.
    const TimeLimit limit(std::chrono::milliseconds(20000));
    std::atomic<bool> honestDone{false};
    LoopbackServer hostile([&](const HttpRequestRecord&) {
        return scripted([&honestDone](const support::RawWriter& out) {
            if (!out.send("HTTP/1.1 200 OK\r\nX-Endless: ")) return;
            const QByteArray block(64 * 1024, 'h');
            // Up to 300 MiB, as fast as the client takes it, until the honest load is done.
            for (int i = 0; i < 300 * 16 && !honestDone; ++i)
                if (!out.send(block)) return;
        });
    });
    LoopbackServer honest([](const HttpRequestRecord& r) {
        HttpReply reply;
        reply.body = "course list for " + r.target;
        return reply;
    });

    Load stalled;
    // Started directly rather than through run, since the test must not wait for this load to end.
    stalled.connection = URLConnection::initWithRequest(requestFor(hostile.baseUrl() + "/setup"),
                                                        stalled.recorder, false);
    stalled.connection->start();
    // Waits until the hostile server has the request, so its head is streaming before the honest
    // load begins.
    ASSERT_TRUE(hostile.waitForRequests(1, 60000));

    Load load;
    const auto s = load.run(requestFor(honest.baseUrl() + "/course"));
    // Stops the hostile stream now that the honest load has ended.
    honestDone = true;
    EXPECT_TRUE(s.finished);
    EXPECT_EQ(s.data, "course list for /course");
    // The hostile load is still unfinished, so the honest one did not wait for it.
    EXPECT_FALSE(stalled.recorder->snapshot().finished);
    // Cancelled so the stalled load does not outlive the test's servers.
    stalled.connection->cancel();
}

namespace {

// `data` compressed whole, in the gzip format or the zlib format that "deflate" names.
QByteArray compressed(const QByteArray& data, bool gzip) {
    z_stream stream{};
    // windowBits 15 + 16 asks zlib for a gzip wrapper, plain 15 for the zlib wrapper; memory level
    // 8 and the default strategy.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, gzip ? 15 + 16 : 15, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound gives the most output this input can need, so one deflate call with Z_FINISH
    // can complete.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.truncate(qsizetype(stream.total_out));
    deflateEnd(&stream);
    // Empty unless the stream ended; the test asserts that every input compressed.
    return status == Z_STREAM_END ? out : QByteArray();
}

}  // namespace

// The loader asks for the coding itself and inflates the body: whole streams arrive inflated,
// in any framing; a stream cut short fails even when its HTTP framing is whole, a corrupt one or
// one in a coding not asked for fails, and one that inflates past the cap fails as soon as it
// does. A request with its own Accept-Encoding gets the body as it came.
TEST(URLConnectionTest, CompressedBodiesAreInflatedByTheLoaderAndChecked) {
    QByteArray text;
    for (int i = 0; i < 20000; ++i) text += "lecture " + QByteArray::number(i) + "\n";
    const QByteArray gzipped = compressed(text, true);
    const QByteArray deflated = compressed(text, false);
    const QByteArray second = compressed("and a second member", true);
    // Inflates to exactly MaximumDecodedSize bytes, so this load must still finish.
    const QByteArray atCap = compressed(QByteArray(URLConnection::MaximumDecodedSize, '\0'), true);
    // 64 MiB of zeros, asserted below to compress under 1 MiB, so a small answer inflates far past
    // the cap.
    const QByteArray bomb = compressed(QByteArray(64 * 1024 * 1024, '\0'), true);
    ASSERT_FALSE(gzipped.isEmpty() || deflated.isEmpty() || atCap.isEmpty() || bomb.isEmpty());
    ASSERT_LT(bomb.size(), 1024 * 1024);

    const auto coded = [](const QByteArray& coding, const QByteArray& body, bool chunked) {
        HttpReply reply;
        reply.headers.append({"Content-Encoding", coding});
        reply.body = body;
        reply.chunked = chunked;
        reply.chunkSize = 4096;
        return reply;
    };
    struct Case {
        const char* name;
        HttpReply reply;
        QByteArray expected;             // the data when it finishes
        qint64 code;                     // the failure, 0 when it finishes
        QByteArray acceptEncoding = {};  // the request's own, when it names one
    };
    // A stream cut short gives -1005. Bytes after the stream's end or a coding not asked for give
    // -1016, and passing the cap gives -1103. Two concatenated gzip members decode as one body.
    const Case cases[] = {
        {"gzip", coded("gzip", gzipped, false), text, 0},
        {"gzip in chunks", coded("gzip", gzipped, true), text, 0},
        {"deflate", coded("deflate", deflated, false), text, 0},
        {"x-gzip, upper case", coded("X-GZIP", gzipped, false), text, 0},
        {"two gzip members", coded("gzip", gzipped + second, false), text + "and a second member",
         0},
        {"identity", coded("identity", "as it is", false), "as it is", 0},
        {"inflating to the cap", coded("gzip", atCap, true),
         QByteArray(URLConnection::MaximumDecodedSize, '\0'), 0},
        {"gzip cut short, its length whole",
         coded("gzip", gzipped.left(gzipped.size() / 2), false),
         {},
         -1005},
        {"gzip without its trailer", coded("gzip", gzipped.chopped(4), true), {}, -1005},
        {"deflate cut short",
         coded("deflate", deflated.left(deflated.size() - 10), false),
         {},
         -1005},
        {"gzip with bytes after its end", coded("gzip", gzipped + "trailing", false), {}, -1016},
        {"deflate with bytes after its end",
         coded("deflate", deflated + deflated, false),
         {},
         -1016},
        {"a coding not asked for", coded("br", "\x0b\x02\x80hello\x03", false), {}, -1016},
        {"a gzip bomb", coded("gzip", bomb, true), {}, -1103},
        {"the caller's own Accept-Encoding", coded("gzip", gzipped, false), gzipped, 0, "gzip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&c](const HttpRequestRecord&) { return c.reply; });
        URLRequest request = requestFor(server.baseUrl() + "/");
        // Only a named Accept-Encoding is set on the request; the loader then leaves the body
        // coded, so that case expects the gzip bytes themselves.
        if (!c.acceptEncoding.isEmpty())
            request.setValue(QString::fromLatin1(c.acceptEncoding),
                             QStringLiteral("Accept-Encoding"));
        Load load;
        const auto s = load.run(request);
        ASSERT_EQ(server.requests().size(), 1u);
        // Without one, the loader itself sends gzip, deflate.
        EXPECT_EQ(server.requests()[0].header("Accept-Encoding"),
                  c.acceptEncoding.isEmpty() ? QByteArray("gzip, deflate") : c.acceptEncoding);
        if (c.code == 0) {
            EXPECT_TRUE(s.finished);
            EXPECT_FALSE(s.error.has_value()) << s.error->description().toStdString();
            // Compared with == and only the size in the message, so a mismatch of megabytes does
            // not print the bodies.
            EXPECT_TRUE(s.data == c.expected) << s.data.size() << " bytes";
            continue;
        }
        EXPECT_FALSE(s.finished);
        ASSERT_TRUE(s.error.has_value());
        EXPECT_EQ(s.error->code(), c.code) << s.error->description().toStdString();
        // Even failing loads never hand the delegate more than the cap.
        EXPECT_LE(s.data.size(), URLConnection::MaximumDecodedSize);
    }
}

// A compressed answer in chunks, closed right after a whole chunk without the last chunk, fails
// on a reused connection too: its stream has not ended (Qt's framing alone can take it as
// complete there).
TEST(URLConnectionTest, CompressedAnswerClosedAfterAWholeChunkFails) {
    // 4004 bytes compressed; half of it goes out below as one whole chunk with no last chunk, and
    // then the script ends.
    const QByteArray gzipped = compressed(QByteArray(4000, 'x') + "tail", true);
    const QByteArray half = gzipped.left(gzipped.size() / 2);
    LoopbackServer server([&](const HttpRequestRecord& r) {
        if (r.target == "/first") {
            HttpReply reply;
            reply.body = "first";
            return reply;
        }
        return scripted([&half](const support::RawWriter& out) {
            // QByteArray::number with base 16 writes the chunk size in hex, as chunked framing
            // requires.
            out.send(
                "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: "
                "chunked\r\n\r\n" +
                QByteArray::number(half.size(), 16) + "\r\n" + half + "\r\n");
        });
    });
    // Ten rounds, each first finishing /first, so a kept-alive connection may be reused for the
    // cut answer.
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        Load first;
        ASSERT_TRUE(first.run(requestFor(server.baseUrl() + "/first")).finished);
        Load cut;
        const auto s = cut.run(requestFor(server.baseUrl() + "/cut"));
        EXPECT_FALSE(s.finished);
        ASSERT_TRUE(s.error.has_value());
        EXPECT_EQ(s.error->code(), -1005);
    }
}
