/*
 * Drives the loopback server through Qt's network access manager to check that it records
 * requests, serves chunked and stalled bodies, speaks TLS with certificates made at run time, and
 * holds gated answers. Each test builds a server around a handler lambda, fetches from its base
 * URL, then inspects what the server recorded. The fetch helper spins the event loop through a
 * signal spy until the reply finishes.
 */
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestCertificates.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// A null body means GET and any other body means POST, so passing {} gets while "p=Ab%2B" posts;
// the reply's error goes to `error` when given, and whatever was read is returned even on failure.
QByteArray fetch(QNetworkAccessManager& manager, QNetworkRequest request, const QByteArray& body,
                 QNetworkReply::NetworkError* error = nullptr) {
    QNetworkReply* reply = body.isNull() ? manager.get(request) : manager.post(request, body);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    EXPECT_TRUE(finished.wait(10000));
    if (error) *error = reply->error();
    const QByteArray data = reply->readAll();
    // The manager owns the reply; deleteLater frees it the next time the event loop runs.
    reply->deleteLater();
    return data;
}

}  // namespace

TEST(LoopbackServerTest, RecordsRequestsAndServesChunkedAndStalledBodies) {
    support::LoopbackServer server([](const support::HttpRequestRecord& request) {
        support::HttpReply reply;
        reply.body = "answer to " + request.target;
        // With chunkSize 3, the 18-byte "answer to /chunked" goes out as six chunks; the size is
        // ignored when the reply is not chunked.
        reply.chunked = request.target == "/chunked";
        reply.chunkSize = 3;
        // The 18-byte "answer to /stalled" is sent as its head and 9 bytes, then a 50 ms pause,
        // then the other 9 bytes.
        reply.stallMs = request.target == "/stalled" ? 50 : 0;
        return reply;
    });
    QNetworkAccessManager manager;
    QNetworkRequest post(QUrl(server.baseUrl() + "/form"));
    post.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    EXPECT_EQ(fetch(manager, post, "p=Ab%2B"), "answer to /form");
    EXPECT_EQ(fetch(manager, QNetworkRequest(QUrl(server.baseUrl() + "/chunked")), {}),
              "answer to /chunked");
    EXPECT_EQ(fetch(manager, QNetworkRequest(QUrl(server.baseUrl() + "/stalled")), {}),
              "answer to /stalled");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "p=Ab%2B");
    EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_TRUE(requests[0].raw.startsWith("POST /form HTTP/1.1\r\n"));
    EXPECT_TRUE(requests[0].raw.endsWith("\r\n\r\np=Ab%2B"));
    // Each fetch finishes before the next begins, so the manager can reuse its one connection.
    EXPECT_EQ(server.connectionCount(), 1);  // keep-alive carried all three
}

TEST(LoopbackServerTest, ServesTlsWithCertificatesMadeByTheTest) {
    const auto authority = support::makeCertificateAuthority("Test CA");
    const auto leaf =
        support::makeLeafCertificate(authority, "localhost", {"localhost"}, {"127.0.0.1"});
    support::LoopbackServer server(
        [](const support::HttpRequestRecord&) {
            support::HttpReply reply;
            reply.body = "secure";
            return reply;
        },
        support::TlsIdentity{leaf.certificatePem + authority.certificatePem, leaf.keyPem});

    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(server.baseUrl() + "/"));
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // setCaCertificates replaces the default roots, so only the test authority is trusted here.
    config.setCaCertificates({QSslCertificate(authority.certificatePem)});
    request.setSslConfiguration(config);
    QNetworkReply::NetworkError error;
    EXPECT_EQ(fetch(manager, request, {}, &error), "secure");
    EXPECT_EQ(error, QNetworkReply::NoError);

    // Without the authority the peer is not trusted (a fresh manager: the first one would
    // reuse its already trusted connection).
    QNetworkAccessManager fresh;
    fetch(fresh, QNetworkRequest(QUrl(server.baseUrl() + "/")), {}, &error);
    EXPECT_EQ(error, QNetworkReply::SslHandshakeFailedError);
}

// A gated answer waits for its gate; a server whose gate stays shut still stops.
TEST(LoopbackServerTest, GatedAnswersWaitForTheirGate) {
    // The test keeps a mutable handle to open the gate, while the server only holds it as const.
    const auto gate = std::make_shared<support::ReplyGate>();
    QNetworkAccessManager manager;
    {
        support::LoopbackServer server(support::answerWith("held", gate));
        QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(server.baseUrl() + "/")));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // The wait confirms the request has arrived, so a missing answer afterwards means it was
        // held rather than not yet sent.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !server.requests().empty(); }, 10000));
        // This delivers pending network events, so a finished count of zero really shows the
        // answer is held.
        QCoreApplication::processEvents();
        EXPECT_EQ(finished.count(), 0);
        gate->open();
        // The count is checked first because the finished signal may already have been delivered
        // before the wait starts.
        EXPECT_TRUE(finished.count() > 0 || finished.wait(10000));
        EXPECT_EQ(reply->readAll(), "held");
        reply->deleteLater();
    }
    support::LoopbackServer shut(
        support::answerWith("never", std::make_shared<support::ReplyGate>()));
    // This gate is never opened, so the server's destructor has to return while the answer is
    // still held.
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(shut.baseUrl() + "/")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shut.requests().empty(); }, 10000));
    EXPECT_FALSE(reply->isFinished());
    // The server stops here with the answer still held and the client still waiting.
}
