/*
 * Drives the request operation manager end to end against a loopback server that records every
 * request it receives. The tests cover a plain POST, each HTTP verb, serialization failures, base
 * URL resolution, multipart uploads with and without throttling, credential scoping, copying and
 * archiving. Callbacks pairs a success block and a failure block that write into one shared
 * Outcome, and wait spins the event loop until either block has fired. This lets callbacks queued
 * to the main thread run while the test waits. Each test then checks both what the callbacks saw
 * and what the server recorded.
 */
#include "http/BVHTTPRequestOperationManager.h"

#include "MultipartTestSupport.h"
#include "http/BVJSONResponseSerializer.h"
#include "tests/support/LoopbackServer.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

using support::HttpRequestRecord;
using support::LoopbackServer;
using support::typedReply;

namespace {

// Needs a QCoreApplication instance; the tests use this to prove that callbacks arrive on the
// application's thread.
bool onMainThread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// What one request's callbacks reported.
struct Outcome {
    // succeeded and failed are set by separate blocks, so done() turns true on whichever fires
    // first.
    bool succeeded = false;
    bool failed = false;
    bool onMain = false;
    bool hadOperation = false;
    QVariant responseObject;
    QString responseString;
    std::optional<Error> error;
    bool done() const { return succeeded || failed; }
};

struct Callbacks {
    // Held by shared pointer so the blocks, captured by value, still have somewhere to write if
    // they outlive this Callbacks object.
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
    BVHTTPRequestOperation::Success success() const {
        return [o = outcome](const std::shared_ptr<BVHTTPRequestOperation>& operation,
                             const QVariant& object) {
            o->succeeded = true;
            o->onMain = onMainThread();
            o->hadOperation = operation != nullptr;
            o->responseObject = object;
            // Serialization failures call back with a null operation, so the string is read only
            // when an operation exists.
            if (operation) o->responseString = operation->responseString();
        };
    }
    BVHTTPRequestOperation::Failure failure() const {
        return [o = outcome](const std::shared_ptr<BVHTTPRequestOperation>& operation,
                             const Error& error) {
            o->failed = true;
            o->onMain = onMainThread();
            o->hadOperation = operation != nullptr;
            o->error = error;
        };
    }
    bool wait() const {
        // qWaitFor processes events while it polls and gives up after 20 seconds; a false result
        // makes the calling ASSERT stop the test.
        return QTest::qWaitFor([o = outcome] { return o->done(); }, 20000);
    }
};

}  // namespace

// The site requests' road: a fresh manager with the plain response serializer, one POST with
// the single parameter "p", the manager dropped as soon as POST returned.
TEST(BVHTTPRequestOperationManagerTest, SiteRoadPostLandsByteExactAndCallsBackOnMain) {
    // Every request gets the same text/plain body, so the response object can be compared byte for
    // byte.
    LoopbackServer server(
        [](const HttpRequestRecord&) { return typedReply("QUJD", "text/plain"); });
    Callbacks callbacks;
    std::weak_ptr<BVHTTPRequestOperationManager> weakManager;
    {
        // The manager lives only inside this block: the request must still complete and call back
        // after the last reference to it is gone, as the expired check below confirms.
        auto manager = BVHTTPRequestOperationManager::manager();
        weakManager = manager;
        // The plain serializer keeps the body as raw bytes, so "QUJD" arrives undecoded.
        manager->setResponseSerializer(BVHTTPResponseSerializer::serializer());
        auto operation =
            manager->POST(server.baseUrl() + QStringLiteral("/setup_mobile.php"),
                          QVariantMap{{QStringLiteral("p"), QStringLiteral("Ab+/cd==")}},
                          callbacks.success(), callbacks.failure());
        ASSERT_NE(operation, nullptr);
    }
    EXPECT_TRUE(weakManager.expired());
    ASSERT_TRUE(callbacks.wait());
    const Outcome& outcome = *callbacks.outcome;
    ASSERT_TRUE(outcome.succeeded)
        << (outcome.error ? outcome.error->description().toStdString() : std::string());
    EXPECT_TRUE(outcome.onMain);
    EXPECT_TRUE(outcome.hadOperation);
    EXPECT_EQ(outcome.responseObject.toByteArray(), "QUJD");
    EXPECT_EQ(outcome.responseString, QStringLiteral("QUJD"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const HttpRequestRecord& request = requests.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/setup_mobile.php");
    // Form encoding escapes '+', '/' and '=' as %2B, %2F and %3D. That gives "p=" (2) + "Ab" (2) +
    // %2B (3) + %2F (3) + "cd" (2) + %3D%3D (6) = 18 bytes, which matches the Content-Length
    // below.
    EXPECT_EQ(request.body, "p=Ab%2B%2Fcd%3D%3D");
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.header("Content-Length"), "18");
    EXPECT_FALSE(request.header("User-Agent").isEmpty());
    // No credential is set on this manager, so no Authorization header may be sent.
    EXPECT_TRUE(request.header("Authorization").isEmpty());
}

// A request the serializer cannot build is reported after the verb returned, on the main thread,
// with no operation; nothing is queued.
TEST(BVHTTPRequestOperationManagerTest, SerializationErrorReachesFailureAfterVerbReturned) {
    // Three ways to fail building the request: an empty string, an IPv6 host missing its closing
    // bracket, and text with no scheme.
    const QStringList badURLs = {QString(), QStringLiteral("http://[::1"),
                                 QStringLiteral("no scheme at all")};
    for (const QString& url : badURLs) {
        SCOPED_TRACE(url.toStdString());
        auto manager = BVHTTPRequestOperationManager::manager();
        Callbacks callbacks;
        auto operation = manager->POST(url, QVariantMap{{QStringLiteral("p"), QStringLiteral("x")}},
                                       callbacks.success(), callbacks.failure());
        EXPECT_EQ(operation, nullptr);
        // The failure is delivered later, so right after POST returns neither block may have run
        // yet.
        EXPECT_FALSE(callbacks.outcome->done());  // never inside the verb call
        EXPECT_EQ(manager->operationQueue()->operationCount(), 0);
        ASSERT_TRUE(callbacks.wait());
        const Outcome& outcome = *callbacks.outcome;
        EXPECT_TRUE(outcome.failed);
        EXPECT_TRUE(outcome.onMain);
        EXPECT_FALSE(outcome.hadOperation);
        ASSERT_TRUE(outcome.error.has_value());
        // Every bad URL must map to the request serialization domain with code -1000.
        EXPECT_EQ(outcome.error->domain(), BVURLRequestSerializationErrorDomain);
        EXPECT_EQ(outcome.error->code(), -1000);
    }
}

TEST(BVHTTPRequestOperationManagerTest, BaseURLIsNormalisedAndResolvesRelativeStrings) {
    struct Case {
        const char* given;
        const char* base;
    };
    // A path without a trailing slash gains one, a host-only URL stays as it is, and a query
    // survives behind the inserted slash.
    const QList<Case> cases = {{"http://example.com/api", "http://example.com/api/"},
                               {"http://example.com/api/", "http://example.com/api/"},
                               {"http://example.com", "http://example.com"},
                               {"http://example.com/api?x=1", "http://example.com/api/?x=1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto manager =
            BVHTTPRequestOperationManager::initWithBaseURL(QUrl(QString::fromLatin1(c.given)));
        EXPECT_EQ(manager->baseURL().toString(), QString::fromLatin1(c.base));
    }

    LoopbackServer server(
        [](const HttpRequestRecord&) { return typedReply("{\"k\":[1,\"two\"]}"); });
    // The normalised base ends in "/api/", so the relative "items" resolves beneath it instead of
    // replacing "api". The space in the GET parameter is sent as %20 in the query.
    auto manager = BVHTTPRequestOperationManager::initWithBaseURL(QUrl(server.baseUrl() + "/api"));
    Callbacks callbacks;
    ASSERT_NE(manager->GET(QStringLiteral("items"),
                           QVariantMap{{QStringLiteral("q"), QStringLiteral("a b")}},
                           callbacks.success(), callbacks.failure()),
              nullptr);
    ASSERT_TRUE(callbacks.wait());
    ASSERT_TRUE(callbacks.outcome->succeeded);
    // A fresh manager decodes JSON answers.
    EXPECT_EQ(callbacks.outcome->responseObject.toMap().value(QStringLiteral("k")),
              QVariant(QVariantList{1, QStringLiteral("two")}));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests().front().target, "/api/items?q=a%20b");
}

TEST(BVHTTPRequestOperationManagerTest, EveryVerbSendsItsMethodAndParameters) {
    LoopbackServer server([](const HttpRequestRecord&) { return typedReply("ok", "text/plain"); });
    struct Case {
        const char* method;
        QByteArray target;
        QByteArray body;
    };
    // GET, HEAD and DELETE carry the parameters in the query string; POST, PUT and PATCH send them
    // as a form body.
    const QList<Case> cases = {{"GET", "/v?a=1", ""},    {"HEAD", "/v?a=1", ""},
                               {"DELETE", "/v?a=1", ""}, {"POST", "/v", "a=1"},
                               {"PUT", "/v", "a=1"},     {"PATCH", "/v", "a=1"}};
    // One manager and one server serve all six cases, so recorded requests pile up across
    // iterations.
    auto manager = BVHTTPRequestOperationManager::manager();
    manager->setResponseSerializer(BVHTTPResponseSerializer::serializer());
    const QString url = server.baseUrl() + QStringLiteral("/v");
    const QVariantMap parameters{{QStringLiteral("a"), 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        Callbacks callbacks;
        const QByteArray method(c.method);
        std::shared_ptr<BVHTTPRequestOperation> operation;
        if (method == "GET")
            operation = manager->GET(url, parameters, callbacks.success(), callbacks.failure());
        if (method == "DELETE")
            operation = manager->DELETE(url, parameters, callbacks.success(), callbacks.failure());
        if (method == "POST")
            operation = manager->POST(url, parameters, callbacks.success(), callbacks.failure());
        if (method == "PUT")
            operation = manager->PUT(url, parameters, callbacks.success(), callbacks.failure());
        if (method == "PATCH")
            operation = manager->PATCH(url, parameters, callbacks.success(), callbacks.failure());
        // A HEAD success block receives only the operation and no response object, so it needs its
        // own block.
        if (method == "HEAD") {
            auto outcome = callbacks.outcome;
            operation = manager->HEAD(
                url, parameters,
                [outcome](const std::shared_ptr<BVHTTPRequestOperation>& op) {
                    outcome->succeeded = true;
                    outcome->hadOperation = op != nullptr;
                    outcome->onMain = onMainThread();
                },
                callbacks.failure());
        }
        ASSERT_NE(operation, nullptr);
        ASSERT_TRUE(callbacks.wait());
        EXPECT_TRUE(callbacks.outcome->succeeded);
        EXPECT_TRUE(callbacks.outcome->hadOperation);
        EXPECT_TRUE(callbacks.outcome->onMain);
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        // back() is the request made by this case, because the list keeps every earlier case's
        // request.
        EXPECT_EQ(requests.back().method, method);
        EXPECT_EQ(requests.back().target, c.target);
        EXPECT_EQ(requests.back().body, c.body);
    }
}

TEST(BVHTTPRequestOperationManagerTest, MultipartPostUploadsTheStreamedBody) {
    LoopbackServer server(
        [](const HttpRequestRecord&) { return typedReply("done", "text/plain"); });
    auto manager = BVHTTPRequestOperationManager::manager();
    manager->setResponseSerializer(BVHTTPResponseSerializer::serializer());
    Callbacks callbacks;
    auto operation = manager->POST(
        server.baseUrl() + QStringLiteral("/up"),
        QVariantMap{{QStringLiteral("k"), QStringLiteral("v")}},
        [](BVMultipartFormData& form) {
            // A 100000-byte file part checks that a large streamed body reaches the server whole.
            form.appendPartWithFileData(QByteArray(100000, 'x'), QStringLiteral("file"),
                                        QStringLiteral("x.bin"),
                                        QStringLiteral("application/octet-stream"));
        },
        callbacks.success(), callbacks.failure());
    ASSERT_NE(operation, nullptr);
    ASSERT_TRUE(callbacks.wait());
    ASSERT_TRUE(callbacks.outcome->succeeded)
        << (callbacks.outcome->error ? callbacks.outcome->error->description().toStdString()
                                     : std::string());
    ASSERT_EQ(server.requests().size(), 1u);
    const HttpRequestRecord request = server.requests().front();
    // The server must receive exactly the announced number of bytes.
    EXPECT_EQ(request.header("Content-Length"), QByteArray::number(request.body.size()));
    const auto parts =
        multipart_test::parseWithEmailPackage(request.header("Content-Type"), request.body);
    ASSERT_TRUE(parts.has_value());
    ASSERT_EQ(parts->size(), 2);
    // The parameter map becomes the first part, ahead of the parts the block appends.
    EXPECT_EQ(parts->at(0).name, QStringLiteral("k"));
    EXPECT_EQ(parts->at(0).content, "v");
    EXPECT_EQ(parts->at(1).fileName, QStringLiteral("x.bin"));
    EXPECT_EQ(parts->at(1).content, QByteArray(100000, 'x'));
}

// A throttled body holds the network thread's reads instead of sleeping; the upload still
// arrives whole.
TEST(BVHTTPRequestOperationManagerTest, ThrottledMultipartUploadArrivesWhole) {
    LoopbackServer server(
        [](const HttpRequestRecord&) { return typedReply("done", "text/plain"); });
    auto manager = BVHTTPRequestOperationManager::manager();
    manager->setResponseSerializer(BVHTTPResponseSerializer::serializer());
    Callbacks callbacks;
    const QByteArray content(20000, 'y');
    // With no parameters, the body holds only the three parts appended in the block.
    ASSERT_NE(manager->POST(
                  server.baseUrl() + QStringLiteral("/up"), QVariant(),
                  [&](BVMultipartFormData& form) {
                      form.appendPartWithFormData("a", QStringLiteral("first"));
                      form.appendPartWithFileData(content, QStringLiteral("f"),
                                                  QStringLiteral("f.bin"),
                                                  QStringLiteral("application/octet-stream"));
                      form.appendPartWithFormData("c", QStringLiteral("last"));
                      // Each packet is 4096 bytes, so the 20000-byte middle part alone spans five
                      // packets and the delay applies several times during the upload.
                      form.throttleBandwidthWithPacketSize(4096, 0.005);
                  },
                  callbacks.success(), callbacks.failure()),
              nullptr);
    ASSERT_TRUE(callbacks.wait());
    ASSERT_TRUE(callbacks.outcome->succeeded);
    const HttpRequestRecord request = server.requests().front();
    const auto parts =
        multipart_test::parseWithEmailPackage(request.header("Content-Type"), request.body);
    ASSERT_TRUE(parts.has_value());
    ASSERT_EQ(parts->size(), 3);
    // Part 1 must match the 20000 source bytes exactly, which proves the throttled reads lost
    // nothing.
    EXPECT_EQ(parts->at(1).content, content);
    // appendPartWithFormData takes the data first and the name second, so this part's content is
    // "c" and its name is "last".
    EXPECT_EQ(parts->at(2).content, "c");
}

// Checks which URLs receive the manager's credential: only URLs with the same scheme, host and
// port as the base URL. The scheme is compared without case, and any path on that origin still
// qualifies.
TEST(BVHTTPRequestOperationManagerTest, CredentialReachesOnlyTheBaseOrigin) {
    const URLCredential credential = URLCredential::credentialWithUser(
        QStringLiteral("u"), QStringLiteral("secret"), URLCredential::Persistence::None);
    auto manager = BVHTTPRequestOperationManager::initWithBaseURL(
        QUrl(QStringLiteral("http://127.0.0.1:8080/api")));
    manager->setCredential(credential);
    struct Case {
        const char* url;
        bool carries;
    };
    // A relative string resolves against the base and so always carries. Changing the port, the
    // scheme or the host drops the credential.
    const QList<Case> cases = {{"items", true},
                               {"http://127.0.0.1:8080/other", true},
                               {"HTTP://127.0.0.1:8080/x", true},
                               {"http://127.0.0.1:8081/api/items", false},
                               {"https://127.0.0.1:8080/api/items", false},
                               {"http://evil.example/api/items", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Builds the operation directly with null success and failure blocks; only the credential
        // it received is inspected.
        auto operation = manager->HTTPRequestOperationWithHTTPMethod(
            QStringLiteral("GET"), QString::fromLatin1(c.url), QVariant(), nullptr, nullptr);
        ASSERT_NE(operation, nullptr);
        EXPECT_EQ(operation->credential().has_value(), c.carries);
    }
    // Without a base URL the operation gets it and keeps it to its own request's origin.
    auto plain = BVHTTPRequestOperationManager::manager();
    plain->setCredential(credential);
    auto operation = plain->HTTPRequestOperationWithHTTPMethod(
        QStringLiteral("GET"), QStringLiteral("http://127.0.0.1:1/x"), QVariant(), nullptr,
        nullptr);
    ASSERT_NE(operation, nullptr);
    // With no base URL to compare against, the request's own URL decides, and here it receives the
    // credential.
    EXPECT_TRUE(operation->credential().has_value());
}

TEST(BVHTTPRequestOperationManagerTest, CopyAndArchiveKeepTheirSettings) {
    auto manager = BVHTTPRequestOperationManager::initWithBaseURL(
        QUrl(QStringLiteral("http://example.com/api")));
    manager->requestSerializer()->setValue(QStringLiteral("1"), QStringLiteral("X-Test"));
    manager->responseSerializer()->setAcceptableStatusCodes(QSet<int>{200, 299});
    auto policy = BVSecurityPolicy::defaultPolicy();
    policy->setAllowInvalidCertificates(true);
    policy->setValidatesDomainName(false);
    manager->setSecurityPolicy(policy);

    // The copy keeps every setting, but its serializers and queue must be new objects, so changes
    // to the copy cannot reach the original.
    auto copy = manager->copy();
    EXPECT_EQ(copy->baseURL(), manager->baseURL());
    EXPECT_NE(copy->requestSerializer(), manager->requestSerializer());
    EXPECT_EQ(copy->requestSerializer()->valueForHTTPHeaderField(QStringLiteral("X-Test")),
              QStringLiteral("1"));
    EXPECT_NE(copy->responseSerializer(), manager->responseSerializer());
    EXPECT_EQ(copy->responseSerializer()->acceptableStatusCodes(), (QSet<int>{200, 299}));
    EXPECT_NE(copy->operationQueue(), manager->operationQueue());
    ASSERT_NE(copy->securityPolicy(), nullptr);
    EXPECT_TRUE(copy->securityPolicy()->allowInvalidCertificates());
    EXPECT_FALSE(copy->securityPolicy()->validatesDomainName());

    QVariantMap archive;
    manager->encodeWithCoder(archive);
    // An archive round trip restores the base URL, the custom header, the status codes and the
    // JSON serializer class.
    auto restored = BVHTTPRequestOperationManager::initWithCoder(archive);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->baseURL(), manager->baseURL());
    EXPECT_EQ(restored->requestSerializer()->valueForHTTPHeaderField(QStringLiteral("X-Test")),
              QStringLiteral("1"));
    EXPECT_EQ(restored->responseSerializer()->acceptableStatusCodes(), (QSet<int>{200, 299}));
    EXPECT_NE(dynamic_cast<BVJSONResponseSerializer*>(restored->responseSerializer().get()),
              nullptr);

    // Absent serializers keep the defaults; one of an unknown class refuses the archive.
    auto bare = BVHTTPRequestOperationManager::initWithCoder(
        {{QStringLiteral("baseURL"), QUrl(QStringLiteral("http://example.com/"))}});
    ASSERT_NE(bare, nullptr);
    EXPECT_NE(dynamic_cast<BVJSONResponseSerializer*>(bare->responseSerializer().get()), nullptr);
    QVariantMap unknown = archive;
    unknown.insert(QStringLiteral("responseSerializer"),
                   QVariantMap{{QStringLiteral("class"), QStringLiteral("NoSuchSerializer")}});
    // One serializer of an unknown class makes the whole restore return null instead of a partly
    // built manager.
    EXPECT_EQ(BVHTTPRequestOperationManager::initWithCoder(unknown), nullptr);

    // The description shows the normalised base URL, with its added trailing slash, between the
    // object's address and its queue.
    const QRegularExpression shape(QStringLiteral(
        "^<BVHTTPRequestOperationManager: 0x[0-9a-f]+, baseURL: http://example.com/api/, "
        "operationQueue: .+>$"));
    EXPECT_TRUE(shape.match(manager->description()).hasMatch())
        << manager->description().toStdString();
}
