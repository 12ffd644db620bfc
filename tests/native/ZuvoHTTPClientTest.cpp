/*
 * Tests the client's one-shot GET and form POST against local servers. It checks what each request
 * sends, that only status 200 counts as an answer, how transport and framing failures are
 * reported, certificate checks for https, the answer and head size caps, the program-wide and
 * per-call time limits, and stop requests from another thread. LoopbackServer from the test
 * support code scripts well-formed or raw answers and records the requests it receives.
 * RawAnswerServer, SilentListener and DrippingHandshake work at socket level to produce behaviours
 * it cannot. Tests that change the client's process-wide settings (the certificate authority file
 * and the time limit) restore them in the fixture teardown or through a scoped TimeLimit.
 */
#include "native/ZuvoHTTPClient.h"

#include "tests/support/LoopbackServer.h"
#include "tests/support/TestCertificates.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using support::HttpReply;
using support::HttpRequestRecord;
using support::LoopbackServer;

namespace {

// A TCP socket listening on 127.0.0.1 with `backlog`, on a free port written to *port.
int listenOnLoopback(int backlog, quint16* port) {
    // Leaving sin_port zero in the zeroed address asks the kernel for a free port, which
    // getsockname then reports in network byte order.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, backlog);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return listener;
}

// A one-shot server on 127.0.0.1 that reads one request head and answers with raw bytes,
// then closes: for answers a well-behaved server would never send.
class RawAnswerServer {
public:
    // Listens with a backlog of one and starts serving on its own thread during construction, so
    // url() works at once.
    explicit RawAnswerServer(QByteArray answer) : answer_(std::move(answer)) {
        listener_ = listenOnLoopback(1, &port_);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listener makes a pending accept fail, so serve returns and the join cannot
    // hang when no client ever connected.
    ~RawAnswerServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    QString url(const QString& path = QStringLiteral("/")) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
    }

private:
    // Takes a single connection and reads until the blank line that ends the request head, or
    // until the peer closes or errors; any request body is left unread. The scripted bytes go out
    // in one write, and the shutdown gives the client end of stream right after them.
    void serve() {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        QByteArray head;
        char buffer[1024];
        while (!head.contains("\r\n\r\n")) {
            const ssize_t count = ::read(connection, buffer, sizeof buffer);
            if (count <= 0) break;
            head.append(buffer, count);
        }
        ::write(connection, answer_.constData(), answer_.size());
        ::shutdown(connection, SHUT_RDWR);
        ::close(connection);
    }

    QByteArray answer_;
    int listener_ = -1;
    quint16 port_ = 0;
    std::thread thread_;
};

// Builds a LoopbackServer reply from a status, body and reason; fields not passed keep HttpReply's
// defaults.
HttpReply reply(int status, QByteArray body = {}, QByteArray reason = {}) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.reason = std::move(reason);
    return r;
}

// Joins the server's base URL and the path as plain text, so an empty path gives the bare base
// URL.
QUrl url(const LoopbackServer& server, const QString& pathAndQuery) {
    return QUrl(server.baseUrl() + pathAndQuery);
}

// A port on 127.0.0.1 where nothing listens.
quint16 closedPort() {
    // Binds to a kernel-chosen port and closes the socket without listening, so the port is free
    // afterwards and a connection to it is refused, unless another socket takes the port in
    // between.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

// Transport failures carry the ZuvoHTTPClient domain and code 0, unlike a refusing status, which
// carries -1011. The description tells GET from POST, and the failing URL is the one passed in.
void expectTransportError(const std::optional<Error>& error, const QUrl& given, const char* text) {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), "ZuvoHTTPClient");
    EXPECT_EQ(error->code(), 0);
    EXPECT_EQ(error->localizedDescription(), QString::fromLatin1(text));
    EXPECT_EQ(error->userInfo().value(Error::FailingURLErrorKey).toUrl(), given);
}

}  // namespace

// The POST goes out as HTTP/1.0 with the data as one form field named p: + becomes %2B, / becomes
// %2F and = becomes %3D. The target's query is sent as given, and the body is framed by
// Content-Length rather than chunked.
TEST(ZuvoHTTPClientTest, PostSendsOneFormFieldAsHttp10) {
    LoopbackServer server([](const HttpRequestRecord&) { return reply(200, "QUJD"); });
    const QUrl target = url(server, "/setup_mobile.php?v=2&x=a%20b");
    std::optional<Error> error;

    const auto answer = ZuvoHTTPClient::postToUrl(target, "U2l0ZS+/x=Q==", &error);

    ASSERT_TRUE(answer.has_value()) << error->description().toStdString();
    EXPECT_EQ(*answer, "QUJD");
    EXPECT_FALSE(error.has_value());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const HttpRequestRecord& r = requests[0];
    EXPECT_TRUE(r.raw.startsWith("POST /setup_mobile.php?v=2&x=a%20b HTTP/1.0\r\n"))
        << r.raw.data();
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + QByteArray::number(server.port()));
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.body, "p=U2l0ZS%2B%2Fx%3DQ%3D%3D");
    EXPECT_EQ(r.header("Content-Length"), QByteArray::number(r.body.size()));
    EXPECT_EQ(r.bodyLength, r.body.size());
    EXPECT_TRUE(r.header("Transfer-Encoding").isEmpty());
}

// The data is read as UTF-8 and form-encoded. A space goes out as %20, not +; & and = are escaped;
// an invalid byte becomes U+FFFD, whose UTF-8 bytes are EF BF BD. Empty data still sends the field
// name.
TEST(ZuvoHTTPClientTest, PostBodyIsTheFormEncodedUtf8Text) {
    struct Case {
        QByteArray data, body;
    } cases[] = {
        {"", "p="},
        {"a b&c=d", "p=a%20b%26c%3Dd"},
        {"\xC3\xA9", "p=%C3%A9"},
        {"\xFF", "p=%EF%BF%BD"},  // not UTF-8: the replacement character goes out
    };
    LoopbackServer server([](const HttpRequestRecord&) { return reply(200); });
    for (const Case& c : cases) {
        std::optional<Error> error;
        // Only success is asserted per call; the bodies are compared afterwards, in the order they
        // were sent.
        ASSERT_TRUE(ZuvoHTTPClient::postToUrl(url(server, "/"), c.data, &error).has_value());
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].body, cases[i].body);
        EXPECT_EQ(requests[i].header("Content-Length"), QByteArray::number(cases[i].body.size()));
    }
}

// An empty path is sent as '/', and a query without a path gets '/' in front. A GET carries no
// body and no Content-Length. Each case gets a fresh server, so requests()[0] belongs to that
// case.
TEST(ZuvoHTTPClientTest, GetRequestTarget) {
    struct Case {
        QString pathAndQuery;
        QByteArray requestLine;
    } cases[] = {
        {"", "GET / HTTP/1.0\r\n"},
        {"/", "GET / HTTP/1.0\r\n"},
        {"?a=1&b=2", "GET /?a=1&b=2 HTTP/1.0\r\n"},
        {"/img/icon.png?size=2", "GET /img/icon.png?size=2 HTTP/1.0\r\n"},
    };
    for (const Case& c : cases) {
        LoopbackServer server([](const HttpRequestRecord&) { return reply(200, "png"); });
        std::optional<Error> error;
        const auto answer = ZuvoHTTPClient::getFromUrl(url(server, c.pathAndQuery), &error);
        ASSERT_TRUE(answer.has_value()) << c.pathAndQuery.toStdString();
        EXPECT_EQ(*answer, "png");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(requests[0].raw.startsWith(c.requestLine)) << requests[0].raw.data();
        EXPECT_EQ(requests[0].bodyLength, 0);
        EXPECT_TRUE(requests[0].header("Content-Length").isEmpty());
    }
}

// The Host header names the URL's host as written, not the address it resolved to, followed by the
// port.
TEST(ZuvoHTTPClientTest, HostHeaderNamesTheUrlsHostAndPort) {
    LoopbackServer server([](const HttpRequestRecord&) { return reply(200); });
    std::optional<Error> error;
    const QUrl target(QStringLiteral("http://localhost:%1/x").arg(server.port()));
    ASSERT_TRUE(ZuvoHTTPClient::getFromUrl(target, &error).has_value());
    EXPECT_EQ(server.requests().at(0).header("Host"),
              "localhost:" + QByteArray::number(server.port()));
}

// Any status other than 200 fails, including other 2xx codes and a 302 with a Location. The reason
// phrase is put into the description as UTF-8, and its %ld must appear literally rather than be
// read as a format directive.
TEST(ZuvoHTTPClientTest, AnswersOtherThan200AreFailures) {
    struct Case {
        int status;
        QByteArray reason;
        QString description;
    } cases[] = {
        {404, "Not Found", "Request failed: Not Found (404)"},
        {302, "Found", "Request failed: Found (302)"},
        {201, "Created", "Request failed: Created (201)"},
        {204, "No Content", "Request failed: No Content (204)"},
        {500, "Kaputt %ld \xC3\xA9", "Request failed: Kaputt %ld \u00e9 (500)"},
    };
    for (const Case& c : cases) {
        // Only the 302 case's /start request gets a Location header, so a followed redirect would
        // show up as a third request, to /elsewhere.
        LoopbackServer server([&](const HttpRequestRecord& r) {
            HttpReply answer = reply(c.status, "body of the refusal", c.reason);
            if (c.status == 302 && r.target == "/start") {
                answer.headers.append(qMakePair(QByteArray("Location"), QByteArray("/elsewhere")));
            }
            return answer;
        });
        const QUrl target = url(server, "/start");
        std::optional<Error> postError, getError;

        EXPECT_FALSE(ZuvoHTTPClient::postToUrl(target, "p", &postError).has_value());
        EXPECT_FALSE(ZuvoHTTPClient::getFromUrl(target, &getError).has_value());

        // POST and GET must report a refusal in the same way.
        for (const auto& error : {postError, getError}) {
            ASSERT_TRUE(error.has_value()) << c.status;
            EXPECT_EQ(error->domain(), "ZuvoHTTPClient");
            EXPECT_EQ(error->code(), -1011);
            EXPECT_EQ(error->localizedDescription(), c.description);
            EXPECT_EQ(error->userInfo().value(Error::FailingURLErrorKey).toUrl(), target);
        }
        // One POST and one GET per case make exactly two requests.
        EXPECT_EQ(server.requests().size(), 2u) << "a redirection must not be followed";
    }
}

// The status line alone decides: a 403 whose body falls short of its Content-Length is still a
// refusal (-1011), not a transport failure.
TEST(ZuvoHTTPClientTest, RefusalWithABrokenBodyIsStillARefusal) {
    RawAnswerServer server("HTTP/1.0 403 Forbidden\r\nContent-Length: 100\r\n\r\nshort");
    std::optional<Error> error;
    EXPECT_FALSE(ZuvoHTTPClient::getFromUrl(QUrl(server.url()), &error).has_value());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), -1011);
    EXPECT_EQ(error->localizedDescription(), "Request failed: Forbidden (403)");
}

// A 200 with an empty body is a present, empty answer, and success leaves an error already in the
// slot untouched.
TEST(ZuvoHTTPClientTest, EmptyAnswerIsDataAndLeavesTheErrorAlone) {
    LoopbackServer server([](const HttpRequestRecord&) { return reply(200); });
    const Error sentinel(QStringLiteral("earlier"), 7);
    std::optional<Error> error = sentinel;

    const auto answer = ZuvoHTTPClient::postToUrl(url(server, "/"), {}, &error);

    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->isEmpty());
    EXPECT_EQ(error, sentinel);
    EXPECT_EQ(server.requests().at(0).body, "p=");
}

// With no Content-Length announced, the whole 100000-byte body must still arrive, so the client
// reads until the connection ends.
TEST(ZuvoHTTPClientTest, AnswerBodyEndsWithTheConnectionWhenUnannounced) {
    LoopbackServer server([](const HttpRequestRecord&) {
        HttpReply r = reply(200, QByteArray(100000, 'z'));
        r.noContentLength = true;
        r.stallMs = 50;
        return r;
    });
    std::optional<Error> error;
    const auto answer = ZuvoHTTPClient::getFromUrl(url(server, "/"), &error);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, QByteArray(100000, 'z'));
}

// Every target here must fail at the transport level (code 0), never as a refusal. The cases are a
// refused port, an unresolvable host, the ftp and file schemes, a URL without a host, an empty
// URL, a dropped connection, a body one byte over the cap with or without Content-Length, a
// malformed status, a body cut short of its length, and bytes that are not HTTP.
TEST(ZuvoHTTPClientTest, FailuresToCompleteTheExchange) {
    LoopbackServer dropping([](const HttpRequestRecord&) {
        HttpReply r;
        r.dropConnection = true;
        return r;
    });
    LoopbackServer oversized([](const HttpRequestRecord& r) {
        // The body is one byte over MaximumAnswerSize; /unannounced leaves out Content-Length, so
        // the cap must also hold while reading to the end of the connection.
        HttpReply answer = reply(200, QByteArray(ZuvoHTTPClient::MaximumAnswerSize + 1, 'x'));
        answer.noContentLength = r.target == "/unannounced";
        return answer;
    });
    // Each RawAnswerServer serves one connection, so each of these three is requested exactly once
    // in the loop below.
    RawAnswerServer malformed("HTTP/1.0 2xx Whatever\r\n\r\nbody");
    RawAnswerServer truncated("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
    RawAnswerServer garbage("\x01\x02 not http at all");

    // A closed port on loopback makes the connection attempt get refused at once rather than time
    // out.
    const QString refused = QStringLiteral("http://127.0.0.1:%1/").arg(closedPort());
    const QUrl targets[] = {
        QUrl(refused),
        QUrl("http://nonexistent.invalid/setup_mobile.php"),
        QUrl("ftp://127.0.0.1/file"),
        QUrl("file:///etc/hostname"),
        QUrl("http:///no-host"),
        QUrl(),
        url(dropping, "/"),
        url(oversized, "/announced"),
        url(oversized, "/unannounced"),
        QUrl(malformed.url()),
        QUrl(truncated.url()),
        QUrl(garbage.url()),
    };
    for (const QUrl& target : targets) {
        SCOPED_TRACE(target.toString().toStdString());
        std::optional<Error> error;
        // Three targets go through GET and the rest through POST, so both descriptions are
        // checked; the split only picks the method for each target.
        if (target.path() == "/unannounced" || target == QUrl(malformed.url()) ||
            target == QUrl(garbage.url())) {
            EXPECT_FALSE(ZuvoHTTPClient::getFromUrl(target, &error).has_value());
            expectTransportError(error, target, "failed to process http get request");
        } else {
            EXPECT_FALSE(ZuvoHTTPClient::postToUrl(target, "abc", &error).has_value());
            expectTransportError(error, target, "failed to process http post request");
        }
    }
}

// A null error pointer is accepted on both the transport-failure path and the refusal path.
TEST(ZuvoHTTPClientTest, NullErrorSlotIsAllowed) {
    EXPECT_FALSE(ZuvoHTTPClient::getFromUrl(QUrl("ftp://127.0.0.1/"), nullptr).has_value());
    LoopbackServer server([](const HttpRequestRecord&) { return reply(404); });
    EXPECT_FALSE(ZuvoHTTPClient::postToUrl(url(server, "/"), "x", nullptr).has_value());
}

// Each test writes a freshly made test authority to a PEM file in its own temporary directory. The
// client trusts that authority only after setCertificateAuthorityFile, and TearDown clears this
// process-wide setting with an empty path.
class ZuvoHTTPClientTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        authority_ = support::makeCertificateAuthority(QStringLiteral("Zuvo Test CA"));
        caFile_ = dir_.filePath(QStringLiteral("ca.pem"));
        QFile file(caFile_);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(authority_.certificatePem);
    }
    void TearDown() override { ZuvoHTTPClient::setCertificateAuthorityFile({}); }

    // The leaf is signed by the fixture's authority for the given DNS names and IP addresses, and
    // the authority's certificate is appended so the server sends a chain.
    support::TlsIdentity identity(const QStringList& dnsNames, const QStringList& ips) const {
        const auto leaf =
            support::makeLeafCertificate(authority_, QStringLiteral("server"), dnsNames, ips);
        return {leaf.certificatePem + authority_.certificatePem, leaf.keyPem};
    }

    QTemporaryDir dir_;
    support::TestCertificate authority_;
    QString caFile_;
};

// Both an IP-literal target and a by-name target succeed once the test authority is trusted, so
// the certificate is matched against its IP entry and its DNS entry. Requests over TLS have the
// same form as over plain HTTP.
TEST_F(ZuvoHTTPClientTlsTest, HttpsExchangesWithATrustedServer) {
    LoopbackServer server([](const HttpRequestRecord& r) { return reply(200, "tls:" + r.method); },
                          identity({"localhost"}, {"127.0.0.1"}));
    ZuvoHTTPClient::setCertificateAuthorityFile(caFile_);
    std::optional<Error> error;

    const auto posted = ZuvoHTTPClient::postToUrl(url(server, "/setup?x=1"), "a+b=", &error);
    ASSERT_TRUE(posted.has_value()) << error->description().toStdString();
    EXPECT_EQ(*posted, "tls:POST");
    const QUrl byName(QStringLiteral("https://localhost:%1/icon").arg(server.port()));
    const auto got = ZuvoHTTPClient::getFromUrl(byName, &error);
    ASSERT_TRUE(got.has_value()) << error->description().toStdString();
    EXPECT_EQ(*got, "tls:GET");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].raw.startsWith("POST /setup?x=1 HTTP/1.0\r\n"));
    EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + QByteArray::number(server.port()));
    EXPECT_EQ(requests[0].body, "p=a%2Bb%3D");
    EXPECT_TRUE(requests[1].raw.startsWith("GET /icon HTTP/1.0\r\n"));
}

// A self-signed certificate, a certificate for other names, and a correct certificate from an
// authority the client was not told to trust must each fail the handshake, so no request ever
// reaches the server.
TEST_F(ZuvoHTTPClientTlsTest, UntrustedOrMisnamedServersAreRefused) {
    const auto selfSigned =
        support::makeSelfSignedCertificate(QStringLiteral("self"), {"localhost"}, {"127.0.0.1"});
    struct Case {
        const char* name;
        support::TlsIdentity tls;
        bool trustTestAuthority;
    } cases[] = {
        {"unknown issuer", {selfSigned.certificatePem, selfSigned.keyPem}, true},
        {"name mismatch", identity({"other.example"}, {"10.1.2.3"}), true},
        {"system store only", identity({"localhost"}, {"127.0.0.1"}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([](const HttpRequestRecord&) { return reply(200, "secret"); }, c.tls);
        // Passing an empty path drops the extra authority for the third case.
        ZuvoHTTPClient::setCertificateAuthorityFile(c.trustTestAuthority ? caFile_ : QString());
        const QUrl target = url(server, "/");
        std::optional<Error> error;
        EXPECT_FALSE(ZuvoHTTPClient::getFromUrl(target, &error).has_value());
        expectTransportError(error, target, "failed to process http get request");
        EXPECT_TRUE(server.requests().empty());
    }
}

// A TLS server's handshake bytes, met by a plain-HTTP client, are a transport failure rather than
// an answer.
TEST_F(ZuvoHTTPClientTlsTest, PlainHttpToATlsPortFails) {
    LoopbackServer server([](const HttpRequestRecord&) { return reply(200, "x"); },
                          identity({"localhost"}, {"127.0.0.1"}));
    const QUrl target(QStringLiteral("http://127.0.0.1:%1/").arg(server.port()));
    std::optional<Error> error;
    EXPECT_FALSE(ZuvoHTTPClient::getFromUrl(target, &error).has_value());
    expectTransportError(error, target, "failed to process http get request");
}

namespace {

// Restores the default time limit when a test that shortened it ends.
class TimeLimit {
public:
    // The destructor passes an empty duration, which the client takes as its default limit; the
    // setting is process-wide.
    explicit TimeLimit(std::chrono::milliseconds limit) { ZuvoHTTPClient::setTimeLimit(limit); }
    ~TimeLimit() { ZuvoHTTPClient::setTimeLimit({}); }
};

// The bytes are captured by value, so the script stays valid after the caller's copy is gone, and
// they are sent in one call.
std::function<void(const support::RawWriter&)> rawBytes(QByteArray bytes) {
    return [bytes](const support::RawWriter& out) { out.send(bytes); };
}

}  // namespace

// Answers that never complete in time fail at the exchange's time limit, however steadily
// their bytes trickle in (each one well within the silence limit). The exchanges run on
// threads of their own, all at once, and the test gives them a bound of its own, ten times the
// limit: an exchange still running then is a failure, and stopping its server ends it, so a
// client that ignores its limit fails here instead of hanging the suite.
TEST(ZuvoHTTPClientTest, SlowAnswersFailAtTheTimeLimit) {
    // A 1500 ms limit keeps the test short, while each 200-byte dripped script at 100 ms per byte
    // needs about 20 s, far past the limit.
    constexpr std::chrono::milliseconds kLimit{1500};
    const TimeLimit limit(kLimit);
    const QByteArray continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
    struct Case {
        const char* name;
        std::function<void(const support::RawWriter&)> script;
    } cases[] = {
        {"dripped body", support::drip("HTTP/1.0 200 OK\r\nContent-Length: 200\r\n\r\n",
                                       QByteArray(200, 'b'), 100)},
        {"dripped chunked body",
         support::drip("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nc8\r\n",
                       QByteArray(200, 'b'), 100)},
        {"dripped unannounced body",
         support::drip("HTTP/1.0 200 OK\r\n\r\n", QByteArray(200, 'b'), 100)},
        {"dripped head",
         support::drip({}, "HTTP/1.0 200 OK\r\nX-Slow: " + QByteArray(200, 'h'), 100)},
        {"endless 100 Continue", support::drip({}, continueLine, 10, 1000)},
    };
    // Each exchange sits on the heap and never moves, so its thread may hold a raw pointer to it.
    // The promise lets the main thread wait with a deadline, which join alone cannot do.
    struct Exchange {
        std::unique_ptr<LoopbackServer> server;
        QUrl target;
        std::optional<QByteArray> answer;
        std::optional<Error> error;
        std::promise<void> ended;
        std::future<void> endedFuture = ended.get_future();
        std::thread thread;
    };
    std::vector<std::unique_ptr<Exchange>> exchanges;
    for (const Case& c : cases) {
        auto exchange = std::make_unique<Exchange>();
        // The script is copied so each server's handler owns its own, independent of the case
        // table.
        const auto script = c.script;
        exchange->server = std::make_unique<LoopbackServer>([script](const HttpRequestRecord&) {
            HttpReply r;
            r.raw = script;
            return r;
        });
        exchange->target = url(*exchange->server, "/");
        Exchange* e = exchange.get();
        e->thread = std::thread([e] {
            e->answer = ZuvoHTTPClient::postToUrl(e->target, "x", &e->error);
            e->ended.set_value();
        });
        exchanges.push_back(std::move(exchange));
    }
    // One deadline is shared by all exchanges because they run at once: ten times 1500 ms gives 15
    // s.
    const auto bound = std::chrono::steady_clock::now() + 10 * kLimit;
    for (size_t i = 0; i < exchanges.size(); ++i) {
        Exchange& e = *exchanges[i];
        const bool ended = e.endedFuture.wait_until(bound) == std::future_status::ready;
        EXPECT_TRUE(ended) << cases[i].name << ": still running well past its time limit";
        e.server.reset();  // ends an exchange still running
        // Joining only after the server is gone matters: the destruction ends a stuck exchange,
        // and joining first could hang.
        e.thread.join();
        // An exchange that outran the bound ended by force, so its outcome says nothing and is not
        // checked.
        if (!ended) continue;
        SCOPED_TRACE(cases[i].name);
        EXPECT_FALSE(e.answer.has_value());
        expectTransportError(e.error, e.target, "failed to process http post request");
    }
}

// A call's own limit bounds that call when it is the shorter one (a caller sharing one limit
// among several steps passes what is left); the program's limit still bounds it otherwise.
TEST(ZuvoHTTPClientTest, ACallsOwnLimitAndTheProgramsTheShorterHolds) {
    // Case one pairs the default 60 s program limit with a 1.5 s call limit; case two pairs a 1.5
    // s program limit with a 600 s call limit. The 20 s answer would complete under either longer
    // limit, so each case fails in time only if the shorter one holds.
    struct Case {
        const char* name;
        std::chrono::milliseconds programLimit;  // zero: the default 60 s
        std::chrono::milliseconds callLimit;
    } cases[] = {
        {"the call's limit is shorter", std::chrono::milliseconds(0),
         std::chrono::milliseconds(1500)},
        {"the program's limit is shorter", std::chrono::milliseconds(1500),
         std::chrono::milliseconds(600000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TimeLimit limit(c.programLimit);
        // 20 s of answer, each byte well within the silence limit.
        LoopbackServer server([](const HttpRequestRecord&) {
            HttpReply r;
            r.raw = support::drip("HTTP/1.0 200 OK\r\nContent-Length: 200\r\n\r\n",
                                  QByteArray(200, 'b'), 100);
            return r;
        });
        std::optional<Error> error;
        EXPECT_FALSE(
            ZuvoHTTPClient::postToUrl(url(server, "/"), "x", &error, c.callLimit).has_value());
        expectTransportError(error, url(server, "/"), "failed to process http post request");
    }
}

// The framing of an answer is checked: anything cut short or malformed fails instead of
// passing as a complete (shorter) answer; well-formed variants still pass.
TEST(ZuvoHTTPClientTest, AnswerFramingIsChecked) {
    // The value of hugeHeader alone is MaximumHeaderSize bytes, so any head holding it passes the
    // limit. manyContinues repeats interim 100 answers until their total passes the limit, which
    // checks that interim heads count toward it.
    const QByteArray chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const QByteArray hugeHeader = "X-Big: " + QByteArray(ZuvoHTTPClient::MaximumHeaderSize, 'h');
    QByteArray manyContinues;
    while (manyContinues.size() <= ZuvoHTTPClient::MaximumHeaderSize)
        manyContinues += "HTTP/1.1 100 Continue\r\n\r\n";
    // In the chunked cases, the extension ';x=y' and the trailer 'T: 1' are accepted and dropped.
    // 'a' announces ten bytes but four arrive, 'zz' is not hex, and '2' announces two bytes but
    // four follow before the CRLF.
    struct Case {
        const char* name;
        QByteArray answer;
        std::optional<QByteArray> body;  // none: the exchange fails
    } cases[] = {
        {"whole chunked", chunkedHead + "4\r\nabcd\r\n2;x=y\r\nef\r\n0\r\nT: 1\r\n\r\n", "abcdef"},
        {"continue, then the answer",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
        {"identity coding", "HTTP/1.0 200 OK\r\nContent-Encoding: identity\r\n\r\nplain", "plain"},
        {"cut mid-chunk", chunkedHead + "a\r\nabcd", std::nullopt},
        {"no last chunk", chunkedHead + "4\r\nabcd\r\n", std::nullopt},
        {"last chunk without its end", chunkedHead + "4\r\nabcd\r\n0\r\n", std::nullopt},
        {"bad chunk size", chunkedHead + "zz\r\nabcd\r\n0\r\n\r\n", std::nullopt},
        {"chunk longer than announced", chunkedHead + "2\r\nabcd\r\n0\r\n\r\n", std::nullopt},
        {"negative Content-Length", "HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\nbody",
         std::nullopt},
        {"Content-Length not a number", "HTTP/1.0 200 OK\r\nContent-Length: 4x\r\n\r\nbody",
         std::nullopt},
        {"conflicting Content-Lengths",
         "HTTP/1.0 200 OK\r\nContent-Length: 4\r\nContent-Length: 3\r\n\r\nbody", std::nullopt},
        {"unknown transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nbody",
         std::nullopt},
        {"unrequested content coding", "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\nbody",
         std::nullopt},
        {"head over the limit", "HTTP/1.0 200 OK\r\n" + hugeHeader + "\r\n\r\nbody", std::nullopt},
        {"interim answers over the limit", manyContinues + "HTTP/1.0 200 OK\r\n\r\nbody",
         std::nullopt},
        {"head cut short", "HTTP/1.0 200 OK\r\nContent-Len", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Capturing by reference is enough because the server is destroyed at the end of this
        // iteration, while c still lives.
        LoopbackServer server([&](const HttpRequestRecord&) {
            HttpReply r;
            r.raw = rawBytes(c.answer);
            return r;
        });
        std::optional<Error> error;
        const auto answer = ZuvoHTTPClient::getFromUrl(url(server, "/"), &error);
        if (c.body) {
            ASSERT_TRUE(answer.has_value()) << error->description().toStdString();
            EXPECT_EQ(*answer, *c.body);
        } else {
            EXPECT_FALSE(answer.has_value()) << answer->toStdString();
            expectTransportError(error, url(server, "/"), "failed to process http get request");
        }
    }
}

// A head of hundreds of MiB is refused once it passes the limit, without waiting for the rest.
TEST(ZuvoHTTPClientTest, EndlessHeadIsRefusedEarly) {
    // The script sends a status line and an unterminated header, then up to 300 × 16 blocks of 64
    // KiB (300 MiB). It counts each block the socket took and stops at the first failed send after
    // the client closes.
    std::atomic<qint64> sent{0};
    LoopbackServer server([&](const HttpRequestRecord&) {
        HttpReply r;
        r.raw = [&sent](const support::RawWriter& out) {
            if (!out.send("HTTP/1.0 200 OK\r\nX-Endless: ")) return;
            const QByteArray block(64 * 1024, 'h');
            for (int i = 0; i < 300 * 16 && out.send(block); ++i) sent += block.size();
        };
        return r;
    });
    std::optional<Error> error;
    EXPECT_FALSE(ZuvoHTTPClient::getFromUrl(url(server, "/"), &error).has_value());
    expectTransportError(error, url(server, "/"), "failed to process http get request");
    // The server has to have handled the request before sent is read.
    server.waitForRequests(1, 1000);
    // Only what the socket buffers held was sent when the client let go.
    EXPECT_LT(sent.load(), 64 * 1024 * 1024);
}

namespace {

// A listener on 127.0.0.1 that never answers. Accepting, it takes each connection and holds it
// open without reading or writing; not accepting, it never takes one, and its backlog is filled
// at once, so that a further connection attempt stays unanswered.
class SilentListener {
public:
    // The fillers are non-blocking, so connect returns at once even against a full queue. They
    // stay open in held_ until destruction, so the queue stays full.
    explicit SilentListener(bool accepting) {
        listener_ = listenOnLoopback(accepting ? 16 : 0, &port_);
        if (accepting) {
            thread_ = std::thread([this] {
                for (;;) {
                    const int connection = ::accept(listener_, nullptr, nullptr);
                    if (connection < 0) return;
                    // Only this thread writes held_ while it runs, and the destructor reads it
                    // only after the join.
                    held_.push_back(connection);
                    // The counter is atomic because the test thread polls it while this thread
                    // accepts.
                    ++accepted_;
                }
            });
            return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        for (int i = 0; i < 2; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            held_.push_back(filler);
        }
    }
    // Shutting down the listener ends the blocked accept so the thread can be joined; the held
    // sockets are closed only after that.
    ~SilentListener() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(listener_);
    }
    quint16 port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    int listener_ = -1;
    quint16 port_ = 0;
    std::vector<int> held_;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// A listener on 127.0.0.1 that takes one connection and answers whatever it is sent with the
// head of a 16 KiB TLS handshake record, then the record's bytes one every 20 ms (over five
// minutes in all), each well within any silence limit. It stops when it is destroyed.
class DrippingHandshake {
public:
    // Each byte is followed by a 20 ms wait on the condition variable, which the destructor cuts
    // short by setting stopping_. Sending ends at the first failed send, e.g. once the client has
    // closed.
    DrippingHandshake() {
        listener_ = listenOnLoopback(1, &port_);
        thread_ = std::thread([this] {
            connection_ = ::accept(listener_, nullptr, nullptr);
            if (connection_ < 0) return;
            const char head[] = {0x16, 0x03, 0x03, 0x40, 0x00};
            // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE and ending the test
            // process; the failed send just ends the thread.
            if (::send(connection_, head, sizeof head, MSG_NOSIGNAL) != sizeof head) return;
            std::unique_lock lock(mutex_);
            for (int i = 0; i < 16 * 1024 && !stopping_; ++i) {
                const char byte = 0;
                if (::send(connection_, &byte, 1, MSG_NOSIGNAL) != 1) return;
                ++sent_;
                stopped_.wait_for(lock, std::chrono::milliseconds(20),
                                  [this] { return stopping_; });
            }
        });
    }
    // stopping_ is set under the mutex before the notify, so the waiting thread cannot miss it.
    // The listener shutdown ends an accept still pending if no client came.
    ~DrippingHandshake() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stopped_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        // connection_ is read only after the join, when the thread can no longer write it.
        if (connection_ >= 0) ::close(connection_);
        ::close(listener_);
    }
    quint16 port() const { return port_; }
    int sent() const { return sent_; }

private:
    int listener_ = -1;
    int connection_ = -1;
    quint16 port_ = 0;
    std::atomic<int> sent_{0};
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::thread thread_;
};

// How many TCP sockets of this process's network namespace have `port` on 127.0.0.1 as their
// remote end, in any state (a connection attempt without an answer included).
int socketsTo(quint16 port) {
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) return 0;
    const QByteArray remote =
        QByteArray("0100007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    int count = 0;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 2 && fields[2] == remote) ++count;
    }
    return count;
}

}  // namespace

// A stop request from another thread ends a call at once, whatever it waits for, as a failure;
// a call whose stop came first connects nowhere. The program's limit is ten minutes here, so
// only the stop can end a call within the test's bound.
TEST(ZuvoHTTPClientTest, AStopRequestEndsTheCallWhateverItWaitsFor) {
    const TimeLimit limit(std::chrono::minutes(10));
    std::atomic<bool> bodyStarted{false};
    // Requests to /head get a ReplyGate and no scripted bytes, which the 'waiting for the head'
    // case relies on to keep the client waiting. Every other target gets a partial body that stays
    // open.
    LoopbackServer held([&](const HttpRequestRecord& r) {
        HttpReply answer;
        if (r.target == "/head") {
            answer.gate = std::make_shared<support::ReplyGate>();
        } else {
            // Part of a body that ends with the connection, then nothing more.
            answer.raw = [&](const support::RawWriter& out) {
                if (!out.send("HTTP/1.0 200 OK\r\n\r\npartial")) return;
                bodyStarted = true;
                // The loop keeps pausing until pause reports false, with the connection still
                // open, so the client goes on waiting for more body.
                while (out.pause(50)) {
                }
            };
        }
        return answer;
    });
    SilentListener unanswered(false);
    SilentListener handshakeless(true);
    struct Case {
        const char* name;
        QUrl target;
        // The connecting case waits for three sockets to the port: the two fillers plus the call's
        // own attempt.
        std::function<bool()> waiting;  // none: the stop comes before the call
    } cases[] = {
        {"stopped before the call", url(held, "/head"), nullptr},
        {"connecting", QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(unanswered.port())),
         [&] { return socketsTo(unanswered.port()) >= 3; }},
        {"in the TLS handshake",
         QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(handshakeless.port())),
         [&] { return handshakeless.accepted() >= 1; }},
        {"waiting for the head", url(held, "/head"), [&] { return !held.requests().empty(); }},
        {"reading a body that ends with the connection", url(held, "/body"),
         [&] { return bodyStarted.load(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::stop_source stop;
        if (!c.waiting) stop.request_stop();
        std::optional<QByteArray> answer;
        std::optional<Error> error;
        // The call runs on its own thread so this one can request the stop while it waits.
        auto call = std::async(std::launch::async, [&] {
            answer =
                ZuvoHTTPClient::postToUrl(c.target, "x", &error, std::nullopt, stop.get_token());
        });
        if (c.waiting) {
            // Polls every 5 ms, for up to 30 s, until the call has reached the stage under test.
            const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!c.waiting() && std::chrono::steady_clock::now() < bound)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(c.waiting()) << "the call never got that far";
            stop.request_stop();
        }
        ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "still running after the stop request";
        call.get();
        EXPECT_FALSE(answer.has_value());
        expectTransportError(error, c.target, "failed to process http post request");
    }
    // The call stopped first never reached the server: only the head call's request did.
    EXPECT_EQ(held.requests().at(0).target, "/head");
    // The 'waiting for the head' and 'reading a body' cases each sent one request, which makes
    // two.
    EXPECT_EQ(held.requests().size(), 2u);
}

// A TLS handshake that the server feeds a byte at a time, each well within the silence limit,
// fails at the exchange's time limit, as a slow answer does. The test's bound is ten times the
// limit, far below what the server would take; destroying the server ends a call still running.
TEST(ZuvoHTTPClientTest, ASlowTlsHandshakeFailsAtTheTimeLimit) {
    constexpr std::chrono::milliseconds kLimit{1500};
    const TimeLimit limit(kLimit);
    auto server = std::make_unique<DrippingHandshake>();
    const QUrl target(QStringLiteral("https://127.0.0.1:%1/").arg(server->port()));
    std::optional<QByteArray> answer;
    std::optional<Error> error;
    std::promise<void> ended;
    std::thread call([&] {
        answer = ZuvoHTTPClient::getFromUrl(target, &error);
        ended.set_value();
    });
    // The wait is bounded at ten times 1500 ms, 15 s, against more than five minutes of dripping.
    const bool inTime = ended.get_future().wait_for(10 * kLimit) == std::future_status::ready;
    // The count is read before the server is destroyed, since it lives there; a positive count
    // shows the handshake really was being dripped.
    const int dripped = server->sent();
    server.reset();
    call.join();
    ASSERT_TRUE(inTime) << "still in the handshake well past its time limit";
    EXPECT_GT(dripped, 0);
    EXPECT_FALSE(answer.has_value());
    expectTransportError(error, target, "failed to process http get request");
}

// A chunked answer is held to the answer cap as the other framings are: refused once its chunks
// pass the cap, a chunk announced past it before its bytes are taken, and accepted up to the
// cap. The server sends at most twice the cap, and counts what it got out before the client
// let go.
TEST(ZuvoHTTPClientTest, ChunkedAnswersAreHeldToTheAnswerCap) {
    constexpr qint64 kCap = ZuvoHTTPClient::MaximumAnswerSize;
    struct Case {
        const char* name;
        std::vector<qint64> chunks;  // announced sizes, in order
        bool accepted;
        bool refusedEarly;  // before the cap's worth of bytes went out
    } cases[] = {
        {"chunks up to the cap", {kCap / 2, kCap / 2}, true, false},
        {"chunks one byte past the cap", {kCap / 2, kCap / 2, 1}, false, false},
        {"one chunk announced one byte past the cap", {kCap + 1}, false, true},
        {"one chunk announced as a gigabyte", {qint64(1) << 30}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter is held by shared pointer, so it outlives the server thread's copy of the
        // script and can still be read after the exchange.
        auto sent = std::make_shared<std::atomic<qint64>>(0);
        const std::vector<qint64> chunks = c.chunks;
        LoopbackServer server([sent, chunks](const HttpRequestRecord&) {
            HttpReply r;
            r.raw = [sent, chunks](const support::RawWriter& out) {
                if (!out.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
                const QByteArray block = support::patternBytes(64 * 1024);
                for (const qint64 size : chunks) {
                    // Chunk sizes go out in hex, as chunked framing requires; 1 << 30 is sent as
                    // 40000000.
                    if (!out.send(QByteArray::number(size, 16) + "\r\n")) return;
                    for (qint64 left = size; left > 0; left -= block.size()) {
                        // The server stops once twice the cap has gone out, so a client that never
                        // refuses cannot keep it sending forever.
                        if (sent->load() >= 2 * kCap) return;
                        // Chunk bytes go out in 64 KiB blocks, the last one cut to what is left of
                        // the chunk.
                        const QByteArray part =
                            block.left(int(std::min<qint64>(left, block.size())));
                        if (!out.send(part)) return;
                        *sent += part.size();
                    }
                    if (!out.send("\r\n")) return;
                }
                out.send("0\r\n\r\n");
            };
            return r;
        });
        std::optional<Error> error;
        const auto answer = ZuvoHTTPClient::getFromUrl(url(server, "/"), &error);
        if (c.accepted) {
            ASSERT_TRUE(answer.has_value()) << error->description().toStdString();
            EXPECT_EQ(answer->size(), kCap);
        } else {
            EXPECT_FALSE(answer.has_value()) << answer->size();
            expectTransportError(error, url(server, "/"), "failed to process http get request");
        }
        server.waitForRequests(1, 1000);
        // For a chunk announced past the cap, the refusal must come from its size line alone,
        // before a cap's worth of data had gone out. The count includes whatever the socket
        // buffers took.
        if (c.refusedEarly) {
            EXPECT_LT(sent->load(), kCap);
        }
    }
}
