/*
 * Exercises BVHTTPSessionManager against a LoopbackServer, covering base-URL normalisation,
 * resolution of relative strings, each HTTP verb, multipart upload, failures before a request goes
 * out, invalidated sessions, refused answers, copying, archiving and description. VerbRecorder
 * hands out success and failure callbacks that all write into one mutex-guarded VerbOutcome. The
 * test thread then polls that outcome with wait() while the event loop runs, so callbacks on the
 * main queue can be delivered. Each test checks server.requests() to see the method, target and
 * body that actually arrived. Every manager is paired with a SessionGuard right after it is
 * created.
 */
#include "http/BVHTTPSessionManager.h"

#include "SessionTestSupport.h"
#include "http/BVJSONRequestSerializer.h"
#include "http/BVJSONResponseSerializer.h"
#include "platform/URLSessionUploadTask.h"
#include "tests/support/LoopbackServer.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>

using support::HttpRequestRecord;
using support::LoopbackServer;
using support::typedReply;

namespace {

// What a verb's callbacks reported.
struct VerbOutcome {
    // These are counts, not flags, so a test can tell a single callback from a repeated one.
    int successes = 0;
    int failures = 0;
    // Holds the thread of the most recent callback, as reported by DispatchQueue::isMainThread.
    bool onMain = false;
    // Stays false when a callback is handed a null task, as happens for requests that never go
    // out.
    bool hadTask = false;
    // Stays invalid for failures and for HEAD, whose success callback receives no object.
    QVariant responseObject;
    // Only the failure callback sets this; if failure ran twice, the later error would overwrite
    // the earlier one.
    std::optional<Error> error;
};

// The callbacks capture the shared state by value, not this. They therefore outlive the recorder
// and may run on any thread, and copies of a recorder report into the same outcome.
class VerbRecorder {
public:
    BVHTTPSessionManager::Success success() const {
        // Every callback takes the lock before touching the outcome, because it can run on a queue
        // other than the test thread.
        return [s = state_](const BVHTTPSessionManager::TaskPtr& task, const QVariant& object) {
            std::lock_guard lock(s->mutex);
            ++s->outcome.successes;
            s->outcome.onMain = DispatchQueue::isMainThread();
            s->outcome.hadTask = task != nullptr;
            s->outcome.responseObject = object;
        };
    }
    // HEAD's success signature has no object, so responseObject is left untouched.
    BVHTTPSessionManager::HeadSuccess headSuccess() const {
        return [s = state_](const BVHTTPSessionManager::TaskPtr& task) {
            std::lock_guard lock(s->mutex);
            ++s->outcome.successes;
            s->outcome.onMain = DispatchQueue::isMainThread();
            s->outcome.hadTask = task != nullptr;
        };
    }
    // Records the error as well as the task pointer, so tests can check its domain and code and
    // whether a task was passed.
    BVHTTPSessionManager::Failure failure() const {
        return [s = state_](const BVHTTPSessionManager::TaskPtr& task, const Error& error) {
            std::lock_guard lock(s->mutex);
            ++s->outcome.failures;
            s->outcome.onMain = DispatchQueue::isMainThread();
            s->outcome.hadTask = task != nullptr;
            s->outcome.error = error;
        };
    }
    // Returns a copy made under the lock, so callers can read several fields without racing a late
    // callback.
    VerbOutcome outcome() const {
        std::lock_guard lock(state_->mutex);
        return state_->outcome;
    }
    // QTest::qWaitFor spins the event loop, which main-queue callbacks need in order to run. It
    // returns false if no callback arrives within 20 seconds, and it captures this, so the
    // recorder must outlive the call.
    bool wait() const {
        return QTest::qWaitFor(
            [this] {
                const auto o = outcome();
                return o.successes + o.failures > 0;
            },
            20000);
    }

private:
    struct State {
        std::mutex mutex;
        VerbOutcome outcome;
    };
    // A default-constructed recorder gets fresh state, while a copied recorder shares it.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

// The trailing "/" rule looks at the path only.
TEST(BVHTTPSessionManagerTest, BaseURLGainsATrailingSlashOnANonEmptyPathOnly) {
    struct Case {
        const char* given;
        const char* base;
    };
    const QList<Case> cases = {
        {"http://example.com/api", "http://example.com/api/"},
        {"http://example.com/api/", "http://example.com/api/"},
        {"http://example.com", "http://example.com"},
        {"http://example.com/", "http://example.com/"},
        {"http://example.com/api?x=1", "http://example.com/api/?x=1"},
        // The whole text ends with "/", the path does not.
        {"http://example.com/api?next=/", "http://example.com/api/?next=/"},
        {"http://example.com/api#frag/", "http://example.com/api/#frag/"},
        {"http://example.com/a%20b", "http://example.com/a%20b/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto manager = BVHTTPSessionManager::initWithBaseURL(QUrl(QString::fromLatin1(c.given)));
        SessionGuard guard(manager);
        // Comparing FullyEncoded text keeps escapes such as %20 as written instead of decoding
        // them.
        EXPECT_EQ(manager->baseURL().toString(QUrl::FullyEncoded), QString::fromLatin1(c.base));
    }
    // manager() is built without a base URL, and its baseURL stays empty.
    auto none = BVHTTPSessionManager::manager();
    SessionGuard guard(none);
    EXPECT_TRUE(none->baseURL().isEmpty());
}

// Relative strings resolve inside the base URL's path; without a base URL the string is the
// whole URL.
TEST(BVHTTPSessionManagerTest, URLStringsResolveAgainstTheBaseURL) {
    // The server answers "{}" to everything, so only the request targets matter here.
    LoopbackServer server([](const HttpRequestRecord&) { return typedReply("{}"); });
    struct Case {
        QString base;
        QString string;
        QByteArray target;
    };
    // Base ".../api" is normalised to ".../api/", so "items" resolves to "/api/items". A leading
    // "/" in "/root" replaces the base path. GET puts q=1 into the query.
    const QList<Case> cases = {
        {server.baseUrl() + "/api", "items", "/api/items?q=1"},
        {server.baseUrl() + "/api/", "items", "/api/items?q=1"},
        {server.baseUrl() + "/api", "/root", "/root?q=1"},
        {QString(), server.baseUrl() + "/whole", "/whole?q=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.string.toStdString());
        auto manager = BVHTTPSessionManager::initWithBaseURL(QUrl(c.base));
        SessionGuard guard(manager);
        // One server serves every case, so the count taken before the call isolates this case's
        // request.
        const size_t before = server.requests().size();
        VerbRecorder recorder;
        ASSERT_NE(
            manager->GET(c.string, QVariantMap{{"q", 1}}, recorder.success(), recorder.failure()),
            nullptr);
        // This is an ASSERT so that back() below is never read when no callback arrived.
        ASSERT_TRUE(recorder.wait());
        EXPECT_EQ(recorder.outcome().successes, 1);
        ASSERT_EQ(server.requests().size(), before + 1);
        EXPECT_EQ(server.requests().back().target, c.target);
    }
}

// Every verb sends its method, with its parameters in the URL or the body, resumes its task
// and calls back on the main queue with the task; HEAD's success gets the task alone.
TEST(BVHTTPSessionManagerTest, EveryVerbSendsItsMethodAndParameters) {
    // Echoing the method in JSON lets the test tie the decoded object to this exact request. HEAD
    // gets an empty body.
    LoopbackServer server([](const HttpRequestRecord& r) {
        return r.method == "HEAD" ? typedReply("") : typedReply("{\"m\":\"" + r.method + "\"}");
    });
    auto manager = BVHTTPSessionManager::initWithBaseURL(QUrl(server.baseUrl()));
    SessionGuard guard(manager);
    struct Case {
        const char* method;
        QByteArray target;
        QByteArray body;
    };
    // GET, HEAD and DELETE carry a=1 in the query, while POST, PUT and PATCH send it as a
    // form-encoded body.
    const QList<Case> cases = {{"GET", "/v?a=1", ""},    {"HEAD", "/v?a=1", ""},
                               {"DELETE", "/v?a=1", ""}, {"POST", "/v", "a=1"},
                               {"PUT", "/v", "a=1"},     {"PATCH", "/v", "a=1"}};
    const QVariantMap parameters{{"a", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        VerbRecorder recorder;
        const QByteArray method(c.method);
        BVHTTPSessionManager::TaskPtr task;
        if (method == "GET")
            task = manager->GET("v", parameters, recorder.success(), recorder.failure());
        if (method == "HEAD")
            task = manager->HEAD("v", parameters, recorder.headSuccess(), recorder.failure());
        if (method == "DELETE")
            task = manager->DELETE("v", parameters, recorder.success(), recorder.failure());
        if (method == "POST")
            task = manager->POST("v", parameters, recorder.success(), recorder.failure());
        if (method == "PUT")
            task = manager->PUT("v", parameters, recorder.success(), recorder.failure());
        if (method == "PATCH")
            task = manager->PATCH("v", parameters, recorder.success(), recorder.failure());
        ASSERT_NE(task, nullptr);
        // A state other than Suspended shows that the verb resumed the task before returning it.
        EXPECT_NE(task->state(), URLSessionTask::State::Suspended);
        ASSERT_TRUE(recorder.wait());
        const VerbOutcome outcome = recorder.outcome();
        EXPECT_EQ(outcome.successes, 1);
        EXPECT_EQ(outcome.failures, 0);
        EXPECT_TRUE(outcome.onMain);
        EXPECT_TRUE(outcome.hadTask);
        if (method != "HEAD") {
            EXPECT_EQ(outcome.responseObject.toMap().value("m"), c.method);
        }
        // back() belongs to this case, because each iteration waits for its callback before the
        // next request is made.
        const HttpRequestRecord request = server.requests().back();
        EXPECT_EQ(request.method, method);
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.body, c.body);
    }
    // HEAD without a success callback succeeds silently; the other way to build a task does
    // not resume it.
    EXPECT_NE(manager->HEAD("v", {}, nullptr, nullptr), nullptr);
    // dataTaskWithHTTPMethod builds the task without resuming it. It is cancelled at the end
    // because nothing else will start or finish it.
    auto idle = manager->dataTaskWithHTTPMethod("GET", "v", {}, nullptr, nullptr);
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->state(), URLSessionTask::State::Suspended);
    idle->cancel();
}

// The multipart POST streams its body through an upload task.
TEST(BVHTTPSessionManagerTest, MultipartPostStreamsThroughAnUploadTask) {
    LoopbackServer server([](const HttpRequestRecord&) { return typedReply("{\"ok\":1}"); });
    // The base ".../up" gains a trailing slash, so "form" resolves to "/up/form".
    auto manager = BVHTTPSessionManager::initWithBaseURL(QUrl(server.baseUrl() + "/up"));
    SessionGuard guard(manager);
    VerbRecorder recorder;
    // This POST overload takes a block that fills the multipart form before the request is built.
    auto task = manager->POST(
        "form", QVariantMap{{"field", "value"}},
        [](BVMultipartFormData& form) {
            // The checks below look for this part's data and its filename "a.txt" in the body.
            form.appendPartWithFileData("filedata", "file", "a.txt", "text/plain");
        },
        recorder.success(), recorder.failure());
    ASSERT_NE(task, nullptr);
    // The multipart body is sent through an upload task rather than a data task.
    EXPECT_EQ(task->kind(), URLSessionTask::Kind::Upload);
    ASSERT_TRUE(recorder.wait());
    EXPECT_EQ(recorder.outcome().successes, 1);
    const HttpRequestRecord request = server.requests().back();
    EXPECT_EQ(request.target, "/up/form");
    // The boundary is generated, so only the prefix of the header is fixed.
    EXPECT_TRUE(request.header("Content-Type").startsWith("multipart/form-data; boundary="));
    // The plain parameter becomes its own part: the name header, a blank line, the value, then
    // CRLF.
    EXPECT_TRUE(request.body.contains("name=\"field\"\r\n\r\nvalue\r\n"));
    EXPECT_TRUE(request.body.contains("filename=\"a.txt\""));
    EXPECT_TRUE(request.body.contains("filedata"));
}

// Requests that cannot be built or sent: nullptr, then one failure without task, after the
// call, on the completion queue; no task is left behind.
TEST(BVHTTPSessionManagerTest, RequestsThatCannotGoOutFailAfterTheCallWithoutTask) {
    LoopbackServer server([](const HttpRequestRecord&) { return typedReply("{}"); });
    // With no base URL, each case string is the entire URL.
    auto manager = BVHTTPSessionManager::manager();
    SessionGuard guard(manager);
    struct Case {
        QString url;
        QString domain;
        qint64 code;
    };
    // Empty, malformed or scheme-less strings fail in the request serializer's domain with -1000.
    // The ftp and file URLs build, but fail in NSURLErrorDomain with -1002.
    const QList<Case> cases = {
        {QString(), BVURLRequestSerializationErrorDomain, -1000},
        {"http://[::1", BVURLRequestSerializationErrorDomain, -1000},
        {"no scheme at all", BVURLRequestSerializationErrorDomain, -1000},
        {"ftp://127.0.0.1/file", "NSURLErrorDomain", -1002},
        {"file:///etc/passwd", "NSURLErrorDomain", -1002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        VerbRecorder recorder;
        // The nullptr comes back synchronously, and the failure callback comes later.
        EXPECT_EQ(manager->GET(c.url, {}, recorder.success(), recorder.failure()), nullptr);
        // This is read right after the call to prove the failure was not delivered inside it.
        EXPECT_EQ(recorder.outcome().failures, 0);
        ASSERT_TRUE(recorder.wait());
        const VerbOutcome outcome = recorder.outcome();
        EXPECT_EQ(outcome.failures, 1);
        EXPECT_EQ(outcome.successes, 0);
        // The failure callback receives a null task here, unlike a failure that happens after
        // sending.
        EXPECT_FALSE(outcome.hadTask);
        EXPECT_TRUE(outcome.onMain);
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(outcome.error->domain(), c.domain);
        EXPECT_EQ(outcome.error->code(), c.code);
        // The manager does not register any task for a request that could not be built.
        EXPECT_TRUE(manager->tasks().isEmpty());
    }
    // No case reached the loopback server.
    EXPECT_TRUE(server.requests().empty());

    // On another completion queue, off the main thread.
    manager->setCompletionQueue(DispatchQueue::create("completion"));
    VerbRecorder elsewhere;
    EXPECT_EQ(manager->POST(QString(), {}, elsewhere.success(), elsewhere.failure()), nullptr);
    ASSERT_TRUE(elsewhere.wait());
    EXPECT_FALSE(elsewhere.outcome().onMain);
}

// After invalidation every verb fails, asynchronously, with an error on the completion queue.
TEST(BVHTTPSessionManagerTest, VerbsOnAnInvalidatedSessionFailAsynchronously) {
    LoopbackServer server([](const HttpRequestRecord&) { return typedReply("{}"); });
    auto manager = BVHTTPSessionManager::initWithBaseURL(QUrl(server.baseUrl()));
    SessionGuard guard(manager);
    // Invalidation happens asynchronously, so the test waits up to 60 seconds for the session to
    // report it before calling any verb.
    manager->invalidateSessionCancelingTasks(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->session()->isInvalidated(); }, 60000));
    QList<VerbRecorder> recorders;
    // QList stores copies, but each copy shares its recorder's state, so recorders[i] reads the
    // outcome its callbacks wrote.
    for (int i = 0; i < 4; ++i) recorders.append(VerbRecorder());
    EXPECT_EQ(manager->GET("a", {}, recorders[0].success(), recorders[0].failure()), nullptr);
    EXPECT_EQ(manager->POST("a", {}, recorders[1].success(), recorders[1].failure()), nullptr);
    EXPECT_EQ(manager->HEAD("a", {}, recorders[2].headSuccess(), recorders[2].failure()), nullptr);
    // Even the multipart POST returns nullptr without running the form block's request.
    EXPECT_EQ(manager->POST(
                  "a", {}, [](BVMultipartFormData& f) { f.appendPartWithFormData("x", "y"); },
                  recorders[3].success(), recorders[3].failure()),
              nullptr);
    for (const auto& recorder : recorders) {
        ASSERT_TRUE(recorder.wait());
        const VerbOutcome outcome = recorder.outcome();
        EXPECT_EQ(outcome.failures, 1);
        EXPECT_TRUE(outcome.onMain);
        ASSERT_TRUE(outcome.error.has_value());
        // All four verbs report the same code, -999, on the completion queue.
        EXPECT_EQ(outcome.error->code(), -999);
    }
    EXPECT_TRUE(server.requests().empty());
}

// A refused answer reaches the failure callback with the task.
TEST(BVHTTPSessionManagerTest, RefusedAnswerFailsWithTheTask) {
    // The server answers with an HTML body typed text/html, and the manager's response serializer
    // refuses it with code -1016.
    LoopbackServer server(
        [](const HttpRequestRecord&) { return typedReply("<html/>", "text/html"); });
    auto manager = BVHTTPSessionManager::initWithBaseURL(QUrl(server.baseUrl()));
    SessionGuard guard(manager);
    VerbRecorder recorder;
    ASSERT_NE(manager->GET("page", {}, recorder.success(), recorder.failure()), nullptr);
    ASSERT_TRUE(recorder.wait());
    const VerbOutcome outcome = recorder.outcome();
    EXPECT_EQ(outcome.failures, 1);
    // Unlike pre-send failures, this one carries the task, because the request did go out.
    EXPECT_TRUE(outcome.hadTask);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->code(), -1016);
}

// A copy: the same base URL and configuration, copies of both serializers, a new session, the
// other settings at their defaults.
TEST(BVHTTPSessionManagerTest, CopyHasCopiesOfBothSerializersAndDefaultsElsewhere) {
    auto configuration = URLSessionConfiguration::ephemeralSessionConfiguration();
    auto manager =
        BVHTTPSessionManager::initWithBaseURL(QUrl("http://example.com/api"), configuration);
    SessionGuard guard(manager);
    auto request = BVJSONRequestSerializer::serializer();
    request->setValue(QStringLiteral("v"), QStringLiteral("X-Custom"));
    manager->setRequestSerializer(request);
    auto response = BVHTTPResponseSerializer::serializer();
    // The copy must keep this non-default status set, which shows it copied the serializer and did
    // not create a fresh one.
    response->setAcceptableStatusCodes(QSet<int>{201});
    manager->setResponseSerializer(response);
    // The completion queue and the task-did-complete block are set here, so the copy can be
    // checked for dropping them. Only the queue is checked.
    manager->setCompletionQueue(DispatchQueue::create("q"));
    manager->setTaskDidCompleteBlock([](const auto&, const auto&, const auto&) {});

    const auto copy = manager->copy();
    SessionGuard copyGuard(copy);
    EXPECT_EQ(copy->baseURL(), manager->baseURL());
    // The copy builds its own session but compares equal in configuration.
    EXPECT_NE(copy->session(), manager->session());
    EXPECT_EQ(copy->session()->configuration(), configuration);
    // The serializer pointers differ, yet the class name and the header value match, so the copy
    // is an independent duplicate.
    ASSERT_NE(copy->requestSerializer(), request);
    EXPECT_EQ(copy->requestSerializer()->className(), "BVJSONRequestSerializer");
    EXPECT_EQ(copy->requestSerializer()->valueForHTTPHeaderField("X-Custom"), "v");
    ASSERT_NE(copy->responseSerializer(), response);
    EXPECT_EQ(copy->responseSerializer()->acceptableStatusCodes(), QSet<int>{201});
    EXPECT_EQ(copy->completionQueue(), nullptr);
    // The base class's copy gives the same class.
    const auto general = static_cast<const BVURLSessionManager&>(*manager).copy();
    SessionGuard generalGuard(general);
    EXPECT_NE(std::dynamic_pointer_cast<BVHTTPSessionManager>(general), nullptr);
}

// Archives: a round trip, the identifier road, no configuration at all, missing serializers
// keeping their defaults, undecodable parts refused.
TEST(BVHTTPSessionManagerTest, ArchivesRoundTripAndDecodeSafely) {
    auto manager = BVHTTPSessionManager::initWithBaseURL(
        QUrl("http://example.com/api/"),
        URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("com.example.a"));
    SessionGuard guard(manager);
    auto request = BVHTTPRequestSerializer::serializer();
    request->setValue(QStringLiteral("1"), QStringLiteral("X-Archived"));
    manager->setRequestSerializer(request);
    manager->setResponseSerializer(BVHTTPResponseSerializer::serializer());
    QVariantMap archive;
    // encodeWithCoder writes into the QVariantMap, including the keys "sessionConfiguration" and
    // "baseURL".
    manager->encodeWithCoder(archive);
    EXPECT_TRUE(archive.contains("sessionConfiguration"));
    EXPECT_TRUE(archive.contains("baseURL"));

    const auto decoded = BVHTTPSessionManager::initWithCoder(archive);
    ASSERT_NE(decoded, nullptr);
    SessionGuard decodedGuard(decoded);
    EXPECT_EQ(decoded->baseURL(), manager->baseURL());
    EXPECT_EQ(decoded->sessionConfiguration().identifier(), "com.example.a");
    EXPECT_EQ(decoded->requestSerializer()->valueForHTTPHeaderField("X-Archived"), "1");
    EXPECT_EQ(decoded->responseSerializer()->className(), "BVHTTPResponseSerializer");

    // An archive holding only "identifier" yields a configuration of kind Identified with that
    // identifier.
    const auto byIdentifier =
        BVHTTPSessionManager::initWithCoder({{"identifier", "com.example.b"}});
    ASSERT_NE(byIdentifier, nullptr);
    SessionGuard identifierGuard(byIdentifier);
    EXPECT_EQ(byIdentifier->sessionConfiguration().kind(),
              URLSessionConfiguration::Kind::Identified);
    EXPECT_EQ(byIdentifier->sessionConfiguration().identifier(), "com.example.b");

    // An empty archive decodes to the default configuration, an empty base URL, an HTTP request
    // serializer and a JSON response serializer.
    const auto bare = BVHTTPSessionManager::initWithCoder({});
    ASSERT_NE(bare, nullptr);
    SessionGuard bareGuard(bare);
    EXPECT_EQ(bare->sessionConfiguration(), URLSessionConfiguration::defaultSessionConfiguration());
    EXPECT_TRUE(bare->baseURL().isEmpty());
    ASSERT_NE(bare->requestSerializer(), nullptr);
    EXPECT_EQ(bare->requestSerializer()->className(), "BVHTTPRequestSerializer");
    ASSERT_NE(bare->responseSerializer(), nullptr);
    EXPECT_EQ(bare->responseSerializer()->className(), "BVJSONResponseSerializer");

    // Starting from a valid archive means each broken case changes exactly one key.
    QVariantMap broken = archive;
    // An unknown serializer class makes the whole decode return nullptr, not a default serializer.
    broken.insert("responseSerializer", QVariantMap{{"class", "NoSuchSerializer"}});
    EXPECT_EQ(BVHTTPSessionManager::initWithCoder(broken), nullptr);
    broken = archive;
    // A configuration value of the wrong type is refused in the same way.
    broken.insert("sessionConfiguration", QByteArray("junk"));
    EXPECT_EQ(BVHTTPSessionManager::initWithCoder(broken), nullptr);
}

TEST(BVHTTPSessionManagerTest, DescriptionNamesTheBaseURL) {
    auto manager = BVHTTPSessionManager::initWithBaseURL(QUrl("http://example.com/api"));
    SessionGuard guard(manager);
    // Addresses vary, so the pattern matches "0x" followed by lowercase hex. The base URL appears
    // already normalised with its trailing slash.
    EXPECT_TRUE(QRegularExpression("^<BVHTTPSessionManager: 0x[0-9a-f]+, baseURL: "
                                   "http://example.com/api/, session: <URLSession: 0x[0-9a-f]+>, "
                                   "operationQueue: .+>$")
                    .match(manager->description())
                    .hasMatch())
        << manager->description().toStdString();
    auto bare = BVHTTPSessionManager::manager();
    SessionGuard bareGuard(bare);
    // A manager without a base URL prints "(null)" in that slot.
    EXPECT_TRUE(bare->description().contains("baseURL: (null),"));
}
