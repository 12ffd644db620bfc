/*
 * Tests BVHTTPRequestOperation against a LoopbackServer running on the same machine. Each test
 * builds a request with BVHTTPRequestSerializer or URLRequest, starts an operation, and pumps the
 * Qt event loop with QTest::qWaitFor until the callbacks set by install() have filled an Outcome.
 * It then checks that outcome and the requests the server recorded. The server handlers run on
 * another thread, so anything a handler and the test both touch is atomic. The cases cover form
 * posts, one callback per outcome, lazy serialization, pause and resume with byte ranges,
 * archiving and copying, lifetime, observers, the redirect hook and Authorization on redirects.
 */
#include "http/BVHTTPRequestOperation.h"
#include "http/BVHTTPRequestSerializer.h"
#include "http/BVJSONResponseSerializer.h"
#include "tests/support/LoopbackServer.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using support::HttpReply;
using support::HttpRequestRecord;
using support::LoopbackServer;

namespace {

// The plain serializer, counting how often it is asked.
class CountingSerializer : public BVHTTPResponseSerializer {
public:
    // Counts the call and then hands off to the base class, so the result is the plain
    // serializer's own. The counter lets a test see how many times, if any, the operation
    // serialized a response.
    QVariant responseObjectForResponse(const std::optional<HTTPURLResponse>& response,
                                       const QByteArray& data,
                                       std::optional<Error>* error) const override {
        // The method is const, hence the mutable counter. It is atomic because the test thread
        // polls it while the operation may be serializing elsewhere.
        ++calls;
        return BVHTTPResponseSerializer::responseObjectForResponse(response, data, error);
    }
    mutable std::atomic<int> calls{0};
};

// Written by the callbacks from install(). Only done is atomic: qWaitFor polls it, and the
// callbacks set it last, so the other fields are complete once the wait sees it true. reports
// counts both callbacks together, which lets a test demand exactly one.
struct Outcome {
    std::atomic<bool> done{false};
    bool succeeded = false;
    bool onMain = false;
    QVariant object;
    std::optional<Error> error;
    int reports = 0;
};

// Both callbacks capture outcome by reference, so the Outcome must outlive the operation's
// completion. Each records whether it ran on the QCoreApplication thread, which the tests expect
// to be the main thread.
void install(const std::shared_ptr<BVHTTPRequestOperation>& op, Outcome& outcome) {
    op->setCompletionBlockWithSuccess(
        [&outcome](const std::shared_ptr<BVHTTPRequestOperation>&, const QVariant& object) {
            outcome.succeeded = true;
            outcome.object = object;
            outcome.onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
            ++outcome.reports;
            outcome.done = true;
        },
        [&outcome](const std::shared_ptr<BVHTTPRequestOperation>&, const Error& error) {
            outcome.error = error;
            outcome.onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
            ++outcome.reports;
            outcome.done = true;
        });
}

// The wait pumps the event loop for up to 60 s, so completions delivered to the main thread can
// run while the test waits.
void run(const std::shared_ptr<BVHTTPRequestOperation>& op, Outcome& outcome) {
    install(op, outcome);
    op->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.done.load(); }, 60000));
}

// Deterministic letters with period 26: i=0 gives 'A', i=1 gives 'H' (7), and i=2 gives 'O' (14).
// Bytes at offsets that differ by anything other than a multiple of 26 usually differ, so a range
// that is off shows up as a content mismatch.
QByteArray body(int size) {
    QByteArray data;
    data.reserve(size);
    for (int i = 0; i < size; ++i) data.append(char('A' + (i * 7) % 26));
    return data;
}

// Makes `reply` the 206 answer to `range` ("bytes=<from>-") over `whole`: the bytes from
// <from> on, with their Content-Range.
void answerRange(HttpReply& reply, const QByteArray& range, const QByteArray& whole) {
    // Strips the 6 characters of "bytes=" and the trailing '-': "bytes=20000-" has size 12, so
    // mid(6, 5) is "20000". The reply is then whole.mid(20000) with "bytes 20000-39999/40000" for
    // a 40000-byte body.
    const qint64 from = range.mid(6, range.size() - 7).toLongLong();
    reply.status = 206;
    reply.body = whole.mid(from);
    reply.headers.append({"Content-Range", "bytes " + QByteArray::number(from) + "-" +
                                               QByteArray::number(whole.size() - 1) + "/" +
                                               QByteArray::number(whole.size())});
}

// Answers "/to/<target>" with a 302 to <target> (its "PORT" replaced by the server's port),
// anything else with 200 "arrived".
support::Handler redirectingHandler() {
    return [](const HttpRequestRecord& r) {
        HttpReply reply;
        if (r.target.startsWith("/to/")) {
            reply.status = 302;
            QByteArray target = r.target.mid(4);
            target.replace("PORT", r.header("Host").split(':').value(1));
            reply.headers = {{"Location", target}};
        } else {
            reply.body = "arrived";
        }
        return reply;
    };
}

}  // namespace

// Checks that the serializer's form encoding is exactly what reaches the wire, and that the plain
// serializer hands the JSON body back unparsed.
TEST(BVHTTPRequestOperationTest, FormPostReachesTheServerByteForByte) {
    LoopbackServer server([](const HttpRequestRecord&) {
        HttpReply reply;
        reply.headers = {{"Content-Type", "application/json; charset=utf-8"}};
        reply.body = R"({"resultCode":"101"})";
        return reply;
    });
    std::optional<Error> error;
    // '+', '/' and '=' must be percent-encoded in a form body, which makes them a good probe of
    // the encoding.
    const auto request = BVHTTPRequestSerializer::serializer()->requestWithMethod(
        QStringLiteral("POST"), server.baseUrl() + QStringLiteral("/api/setup.php"),
        QVariantMap{{QStringLiteral("p"), QStringLiteral("Ab+/cd==")}}, &error);
    ASSERT_TRUE(request.has_value());
    auto op = BVHTTPRequestOperation::initWithRequest(*request);
    Outcome outcome;
    run(op, outcome);
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_TRUE(outcome.onMain);
    EXPECT_EQ(outcome.reports, 1);
    // The plain serializer does not parse JSON, so the response object is the raw body bytes.
    EXPECT_EQ(outcome.object.toByteArray(), R"({"resultCode":"101"})");
    EXPECT_EQ(op->responseString(), QStringLiteral(R"({"resultCode":"101"})"));

    const auto records = server.requests();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].method, "POST");
    EXPECT_EQ(records[0].target, "/api/setup.php");
    EXPECT_EQ(records[0].body, "p=Ab%2B%2Fcd%3D%3D");
    EXPECT_EQ(records[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // 18 is the length of "p=Ab%2B%2Fcd%3D%3D": 2+2+3+3+2+3+3.
    EXPECT_EQ(records[0].header("Content-Length"), "18");
    EXPECT_FALSE(records[0].header("User-Agent").isEmpty());
    EXPECT_FALSE(records[0].header("Accept-Language").isEmpty());
    // The body follows the blank line directly, with nothing appended after it.
    EXPECT_TRUE(records[0].raw.endsWith("\r\n\r\np=Ab%2B%2Fcd%3D%3D"));
}

TEST(BVHTTPRequestOperationTest, OutcomesReachExactlyOneCallback) {
    // "/slow" answers only once its operation has been cancelled.
    std::atomic<bool> cancelled{false};
    std::atomic<bool> slowAnswered{false};
    LoopbackServer server([&](const HttpRequestRecord& r) {
        HttpReply reply;
        reply.status = r.target == "/missing" ? 404 : 200;
        reply.headers = {{"Content-Type", "text/html"}};
        reply.body = "page " + r.target;
        if (r.target == "/slow")
            reply.raw = [&](const support::RawWriter& out) {
                // Holds the reply open, polling every 10 ms, until the test sets cancelled or
                // pause() returns false. Only then does it send a full reply, so a late answer
                // arrives after the cancel and must not cause a second report.
                while (!cancelled && out.pause(10)) {
                }
                out.send(
                    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10\r\n"
                    "\r\npage /slow");
                slowAnswered = true;
            };
        return reply;
    });
    struct Case {
        const char* path;
        bool cancel;
        bool succeeds;
        QString domain;
        qint64 code;
        int serializations;
    };
    // serializations is how often CountingSerializer must be asked: once for each response that
    // arrived, never for a cancelled one.
    const Case cases[] = {
        {"/ok", false, true, {}, 0, 1},
        // The plain serializer's verdict: a failure, yet the body stays the response object.
        {"/missing", false, false, QStringLiteral("com.brivaloe.error.serialization.response"),
         -1011, 1},
        // A transport error is never serialized.
        {"/slow", true, false, QStringLiteral("NSURLErrorDomain"), -999, 0},
    };
    for (const Case& c : cases) {
        auto op =
            BVHTTPRequestOperation::initWithRequest(URLRequest(QUrl(server.baseUrl() + c.path)));
        auto serializer = std::make_shared<CountingSerializer>();
        op->setResponseSerializer(serializer);
        Outcome outcome;
        install(op, outcome);
        // Taken before start(), so the cancel case can wait until this operation's own request has
        // reached the server.
        const size_t before = server.requests().size();
        op->start();
        if (c.cancel) {
            // Under way: the server has the request.
            ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() > before; }, 60000));
            // cancel() comes before cancelled is set, so the server's late reply is only sent once
            // the operation is already cancelled.
            op->cancel();
            cancelled = true;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.done.load(); }, 60000)) << c.path;
        if (c.cancel) {
            // Only after the late reply has gone out could it trigger a stray second report, so
            // the check must wait for it.
            ASSERT_TRUE(QTest::qWaitFor([&] { return slowAnswered.load(); }, 60000));
        }
        // A second report would be on its way by now, ahead of that of an operation sent after
        // everything the server sent for this one.
        Outcome marker;
        run(BVHTTPRequestOperation::initWithRequest(URLRequest(QUrl(server.baseUrl() + "/ok"))),
            marker);
        EXPECT_EQ(outcome.reports, 1) << c.path;
        EXPECT_TRUE(outcome.onMain) << c.path;
        EXPECT_EQ(outcome.succeeded, c.succeeds) << c.path;
        if (!c.succeeds) {
            ASSERT_TRUE(outcome.error.has_value()) << c.path;
            EXPECT_EQ(outcome.error->domain(), c.domain) << c.path;
            EXPECT_EQ(outcome.error->code(), c.code) << c.path;
        }
        // Serialization must happen exactly as often as the case says: never on the
        // transport-error path.
        EXPECT_EQ(serializer->calls.load(), c.serializations) << c.path;
        if (QByteArray(c.path) == "/missing") {
            // The 404 failed serialization, yet responseObject() still gives the body bytes.
            EXPECT_EQ(op->responseObject().toByteArray(), "page /missing");
        }
    }
}

// Checks that responseObject() is computed lazily, at most once per serializer, and recomputed
// only after a serializer change.
TEST(BVHTTPRequestOperationTest, ResponseObjectIsMadeOnceAfterFinishAndAgainForANewSerializer) {
    LoopbackServer server([](const HttpRequestRecord&) {
        HttpReply reply;
        reply.headers = {{"Content-Type", "application/json"}};
        reply.body = R"({"a":1})";
        return reply;
    });
    auto op = BVHTTPRequestOperation::initWithRequest(URLRequest(QUrl(server.baseUrl() + "/j")));
    auto counting = std::make_shared<CountingSerializer>();
    op->setResponseSerializer(counting);
    // Before the operation finishes there is nothing to serialize, and asking must not call the
    // serializer.
    EXPECT_FALSE(op->responseObject().isValid());  // not finished: nothing, no serialization
    EXPECT_EQ(counting->calls.load(), 0);

    // Both callbacks empty: the response is still serialized once; the group tells when.
    auto group = DispatchGroup::create();
    op->setCompletionGroup(group);
    // With no callbacks, the completion work still runs the serializer and still passes through
    // the group.
    op->setCompletionBlockWithSuccess(nullptr, nullptr);
    std::atomic<bool> drained{false};
    op->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return op->isFinished(); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return counting->calls.load() == 1; }));
    // notify() fires on the main queue once the group has emptied, meaning the operation's
    // completion work has left it.
    group->notify(DispatchQueue::mainQueue(), [&] { drained = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return drained.load(); }));
    // Reading the object again reuses the cached result; the count below stays at 1.
    EXPECT_EQ(op->responseObject().toByteArray(), R"({"a":1})");
    EXPECT_EQ(counting->calls.load(), 1);

    // A new serializer drops the cached object. The JSON serializer then parses the body into a
    // map holding a == 1.
    op->setResponseSerializer(BVJSONResponseSerializer::serializer());
    EXPECT_EQ(op->responseObject().toMap().value("a"), QVariant(1));
}

// Each case downloads half of a 40000-byte body, pauses, and resumes. The resumed request carries
// Range and If-Range, and the case decides how the server answers it: with the range, with the
// whole body, or with a wrong range.
TEST(BVHTTPRequestOperationTest, PauseAndResumeContinueWithByteRanges) {
    const QByteArray whole = body(40000);
    const QByteArray etag = "\"v1\"";
    enum class Answer { Partial, Full, WrongRange };
    // Atomic because the handler reads it on the server thread while the loop sets it per case.
    std::atomic<Answer> answer{Answer::Partial};
    LoopbackServer server([&](const HttpRequestRecord& r) {
        HttpReply reply;
        reply.headers = {{"ETag", etag}, {"Content-Type", "application/octet-stream"}};
        const QByteArray range = r.header("Range");
        if (range.isEmpty()) {
            reply.body = whole;
            reply.stallMs = 5000;  // half now, the rest only after the pause
            return reply;
        }
        switch (answer.load()) {
            case Answer::Partial:
                answerRange(reply, range, whole);
                break;
            case Answer::Full:
                reply.body = whole;
                break;
            // A 206 starting at byte 10 when byte 20000 was asked for. The operation has to reject
            // it: the test expects error -1011.
            case Answer::WrongRange:
                reply.status = 206;
                reply.body = whole.mid(10);
                reply.headers.append(
                    qMakePair(QByteArray("Content-Range"), QByteArray("bytes 10-39999/40000")));
                break;
        }
        return reply;
    });
    QTemporaryDir dir;
    struct Case {
        const char* name;
        Answer answer;
        bool toFile;
        bool succeeds;
    };
    const Case cases[] = {
        {"206 appended in memory", Answer::Partial, false, true},
        {"206 appended to a file", Answer::Partial, true, true},
        {"200 restarts from zero", Answer::Full, false, true},
        {"200 restarts a file from zero", Answer::Full, true, true},
        {"206 for another range fails", Answer::WrongRange, false, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Set before the operation exists, so the resumed request sees this case's answer.
        answer = c.answer;
        const size_t before = server.requests().size();
        auto op =
            BVHTTPRequestOperation::initWithRequest(URLRequest(QUrl(server.baseUrl() + "/video")));
        // A fresh file per case, so no case sees the bytes of an earlier one.
        const QString path = dir.filePath(QStringLiteral("part%1").arg(index++));
        // The false flag opens a new file. The archived download below passes true to append to an
        // existing part.
        if (c.toFile) op->setOutputStream(OutputStream::outputStreamToFileAtPath(path, false));
        Outcome outcome;
        install(op, outcome);
        op->start();
        // The server stalls after the first half, so the count stops at 20000. That is the offset
        // the Range below must hold.
        ASSERT_TRUE(QTest::qWaitFor([&] { return op->totalBytesRead() >= 20000; }, 60000))
            << c.name;
        op->pause();
        // In place as soon as pause() returns.
        ASSERT_TRUE(op->request().valueForHTTPHeaderField("Range").has_value()) << c.name;
        // The range starts at the bytes already read, and If-Range carries the first response's
        // ETag.
        EXPECT_EQ(*op->request().valueForHTTPHeaderField("Range"), QStringLiteral("bytes=20000-"))
            << c.name;
        EXPECT_EQ(op->request().valueForHTTPHeaderField("If-Range").value_or(QString()),
                  QString(etag))
            << c.name;
        op->resume();
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.done.load(); }, 60000)) << c.name;
        const auto records = server.requests();
        // Exactly two requests: the first, and the resumed one after resume().
        ASSERT_EQ(records.size(), before + 2) << c.name;
        EXPECT_EQ(records.back().header("Range"), "bytes=20000-") << c.name;
        EXPECT_EQ(records.back().header("If-Range"), etag) << c.name;
        if (!c.succeeds) {
            ASSERT_TRUE(outcome.error.has_value()) << c.name;
            EXPECT_EQ(outcome.error->code(), -1011) << c.name;
            continue;
        }
        EXPECT_TRUE(outcome.succeeded) << c.name;
        if (c.toFile) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            // A 206 is appended to the first 20000 bytes. A 200 must rewrite the file from byte 0,
            // or it would hold 60000 bytes instead of 40000.
            EXPECT_TRUE(file.readAll() == whole) << c.name;
        } else {
            EXPECT_TRUE(op->responseData() == whole) << c.name;
            EXPECT_TRUE(outcome.object.toByteArray() == whole) << c.name;
        }
        // After resume the count covers the whole body in both cases: 20000 plus the 20000 of a
        // 206, or a fresh 40000 after a 200. It is polled because it may settle after the
        // callback.
        ASSERT_TRUE(QTest::qWaitFor([&] { return op->totalBytesRead() == whole.size(); }))
            << c.name;
    }
}

// Even after success, pause() writes a Range starting at the end of the body, here byte 1000, and
// leaves the operation finished.
TEST(BVHTTPRequestOperationTest, PausingAFinishedDownloadStillPreparesTheRange) {
    LoopbackServer server([](const HttpRequestRecord&) {
        HttpReply reply;
        reply.body = QByteArray(1000, 'f');
        reply.headers = {{"ETag", "\"abc\""}};
        return reply;
    });
    QTemporaryDir dir;
    auto op = BVHTTPRequestOperation::initWithRequest(URLRequest(QUrl(server.baseUrl() + "/f")));
    op->setOutputStream(OutputStream::outputStreamToFileAtPath(dir.filePath("f"), false));
    Outcome outcome;
    run(op, outcome);
    ASSERT_TRUE(outcome.succeeded);
    op->pause();
    EXPECT_TRUE(op->isFinished());
    ASSERT_TRUE(op->request().valueForHTTPHeaderField("Range").has_value());
    EXPECT_EQ(*op->request().valueForHTTPHeaderField("Range"), QStringLiteral("bytes=1000-"));
    EXPECT_EQ(*op->request().valueForHTTPHeaderField("If-Range"), QStringLiteral("\"abc\""));
}

// Archiving pauses first: the archive of a running download holds the range request, so the
// operation decoded from it continues where the first stopped instead of at byte 0.
TEST(BVHTTPRequestOperationTest, ArchivingARunningDownloadKeepsItsRange) {
    const QByteArray whole = support::patternBytes(40000);
    LoopbackServer server([&](const HttpRequestRecord& r) {
        HttpReply reply;
        reply.headers = {{"ETag", "\"e1\""}};
        const QByteArray range = r.header("Range");
        if (range.isEmpty()) {
            reply.body = whole;
            reply.stallMs = 5000;  // half now, the rest only after the pause
            return reply;
        }
        answerRange(reply, range, whole);
        return reply;
    });
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("part"));
    auto op = BVHTTPRequestOperation::initWithRequest(URLRequest(QUrl(server.baseUrl() + "/v")));
    op->setOutputStream(OutputStream::outputStreamToFileAtPath(path, false));
    op->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return op->totalBytesRead() >= 20000; }, 60000));
    QVariantMap archive;
    // encodeWithCoder() pauses the running operation before writing, as the assertion that follows
    // shows.
    op->encodeWithCoder(archive);
    ASSERT_TRUE(op->isPaused());
    // A null result means the archive could not be decoded.
    auto restored = BVHTTPRequestOperation::initWithCoder(archive);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->request().valueForHTTPHeaderField("Range").value_or(QString()),
              QStringLiteral("bytes=20000-"));
    EXPECT_EQ(restored->request().valueForHTTPHeaderField("If-Range").value_or(QString()),
              QStringLiteral("\"e1\""));

    // The restored operation appends the rest to the same file.
    restored->setOutputStream(OutputStream::outputStreamToFileAtPath(path, true));
    Outcome outcome;
    run(restored, outcome);
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=20000-");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == whole);
    // The original stayed paused and was never resumed; cancel() ends it.
    op->cancel();
}

// The operation is never started, so nothing is ever sent to this URL.
TEST(BVHTTPRequestOperationTest, CopiesAndArchivesKeepTheSerializer) {
    auto op = BVHTTPRequestOperation::initWithRequest(URLRequest(QUrl("http://127.0.0.1:9/x")));
    auto json = BVJSONResponseSerializer::serializer();
    // A non-default status set, so the checks below can tell a carried-over serializer from a
    // fresh default one.
    json->setAcceptableStatusCodes(QSet<int>{200, 299, 404});
    op->setResponseSerializer(json);
    auto queue = DispatchQueue::create(QStringLiteral("cq"));
    op->setCompletionQueue(queue);

    // copy() returns the base type, hence the cast.
    auto copy = std::dynamic_pointer_cast<BVHTTPRequestOperation>(op->copy());
    ASSERT_TRUE(copy);
    // The serializer is duplicated for the copy, while the completion queue below is shared by the
    // very same object.
    EXPECT_NE(copy->responseSerializer(), json);  // a copy, not the same object
    EXPECT_EQ(copy->responseSerializer()->className(), json->className());
    EXPECT_EQ(copy->responseSerializer()->acceptableStatusCodes(), json->acceptableStatusCodes());
    EXPECT_EQ(copy->completionQueue(), queue);

    QVariantMap archive;
    op->encodeWithCoder(archive);
    EXPECT_TRUE(op->isPaused());  // archiving pauses
    auto decoded = BVHTTPRequestOperation::initWithCoder(archive);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->responseSerializer()->className(), json->className());
    EXPECT_EQ(decoded->responseSerializer()->acceptableStatusCodes(),
              json->acceptableStatusCodes());
    // The decoded operation is ready to run, although the original was left paused by the
    // archiving.
    EXPECT_TRUE(decoded->isReady());

    // Without the serializer entry, decoding falls back to the plain BVHTTPResponseSerializer.
    archive.remove("responseSerializer");
    auto plain = BVHTTPRequestOperation::initWithCoder(archive);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->responseSerializer()->className(), QStringLiteral("BVHTTPResponseSerializer"));
}

TEST(BVHTTPRequestOperationTest, OperationsDroppedUnstartedAreFreed) {
    // The completion hold must not keep an operation alive that never runs: dropped before
    // start, cancelled, or given callbacks that capture the caller's objects.
    const auto request = BVHTTPRequestSerializer::serializer()->requestWithMethod(
        QStringLiteral("GET"), QStringLiteral("http://127.0.0.1:9/never"), {}, nullptr);
    ASSERT_TRUE(request.has_value());
    using Prepare = void (*)(const std::shared_ptr<BVHTTPRequestOperation>&);
    // Captureless lambdas convert to the plain function pointer type Prepare.
    const Prepare cases[] = {
        [](const std::shared_ptr<BVHTTPRequestOperation>& op) {
            op->setCompletionBlockWithSuccess(nullptr, nullptr);
        },
        [](const std::shared_ptr<BVHTTPRequestOperation>& op) {
            op->setCompletionBlockWithSuccess(
                [](const std::shared_ptr<BVHTTPRequestOperation>&, const QVariant&) {},
                [](const std::shared_ptr<BVHTTPRequestOperation>&, const Error&) {});
            op->setCompletionQueue(DispatchQueue::mainQueue());
        },
        [](const std::shared_ptr<BVHTTPRequestOperation>& op) {
            op->setCompletionBlockWithSuccess(nullptr, nullptr);
            op->cancel();
        },
        [](const std::shared_ptr<BVHTTPRequestOperation>& op) {
            op->setCompletionBlockWithSuccess(nullptr, nullptr);
            op->setCompletionBlockWithSuccess(nullptr, nullptr);  // replaced before start
            op->setCompletionGroup(DispatchGroup::create());
        },
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The only strong owner is the op inside the inner block, so once that block ends the weak
        // pointer must have expired.
        std::weak_ptr<BVHTTPRequestOperation> weak;
        {
            auto op = BVHTTPRequestOperation::initWithRequest(*request);
            cases[i](op);
            weak = op;
        }
        EXPECT_TRUE(weak.expired()) << "case " << i;
    }
}

// Checks that an operation is released after it finishes even while its completion group is still
// busy.
TEST(BVHTTPRequestOperationTest, EachOperationIsReleasedWhenItFinishesWhileItsGroupStaysBusy) {
    LoopbackServer server([](const HttpRequestRecord&) {
        HttpReply reply;
        reply.body = "ok";
        return reply;
    });
    const auto request = BVHTTPRequestSerializer::serializer()->requestWithMethod(
        QStringLiteral("GET"), server.baseUrl() + QStringLiteral("/a"), {}, nullptr);
    ASSERT_TRUE(request.has_value());
    // Steady traffic: the completion group never empties while these run.
    auto group = DispatchGroup::create();
    // One enter() with no leave() until the end keeps the group from ever emptying, so release
    // cannot depend on the group draining.
    group->enter();
    // Runs each round once with the plain serializer and once with the JSON serializer, five
    // requests each.
    for (bool jsonSerializer : {false, true}) {
        for (int i = 0; i < 5; ++i) {
            std::weak_ptr<BVHTTPRequestOperation> weak;
            Outcome outcome;
            {
                auto op = BVHTTPRequestOperation::initWithRequest(*request);
                op->setCompletionGroup(group);
                // The other serializers run on the processing queue.
                if (jsonSerializer)
                    op->setResponseSerializer(BVJSONResponseSerializer::serializer());
                weak = op;
                run(op, outcome);
            }
            EXPECT_EQ(outcome.reports, 1);
            // Polled because the last reference may be dropped after the callback has already run.
            EXPECT_TRUE(QTest::qWaitFor([&] { return weak.expired(); }))
                << "request " << i << (jsonSerializer ? " (JSON)" : "");
        }
    }
    // Balances the enter() above.
    group->leave();
}

TEST(BVHTTPRequestOperationTest, ObserversMayWaitOnThreadsThatUseTheOperation) {
    // An observer runs without the operation's lock: a thread it waits for can read the
    // operation (with the lock held it would wait forever).
    LoopbackServer server([](const HttpRequestRecord&) {
        HttpReply reply;
        reply.body = "ok";
        return reply;
    });
    const auto request = BVHTTPRequestSerializer::serializer()->requestWithMethod(
        QStringLiteral("GET"), server.baseUrl() + QStringLiteral("/a"), {}, nullptr);
    ASSERT_TRUE(request.has_value());
    auto op = BVHTTPRequestOperation::initWithRequest(*request);
    std::mutex mutex;
    QStringList seen;
    // Each notification spawns a reader and joins it before returning. If the operation still held
    // its lock while notifying, the reader would block on it and the join would never return.
    op->addObserver([&](Operation& operation, const QString& key) {
        auto& observed = static_cast<BVHTTPRequestOperation&>(operation);
        // Read on another thread while this one waits.
        std::thread reader([&] {
            const bool finished = observed.isFinished();
            const bool hasResponse = observed.response().has_value();
            std::lock_guard lock(mutex);
            seen.append(key + (finished ? QStringLiteral(" finished") : QString()) +
                        (hasResponse ? QStringLiteral(" answered") : QString()));
        });
        reader.join();
    });
    Outcome outcome;
    run(op, outcome);
    EXPECT_TRUE(outcome.succeeded);
    // The readers wrote seen under this mutex; all are joined by now, and taking it here keeps
    // every access locked.
    std::lock_guard lock(mutex);
    // The start's announcement may be read after the request has already finished.
    EXPECT_TRUE(seen.contains(QStringLiteral("isExecuting")) ||
                seen.contains(QStringLiteral("isExecuting finished answered")))
        << seen.join(QStringLiteral(", ")).toStdString();
    EXPECT_TRUE(seen.contains(QStringLiteral("isFinished finished answered")));
}

// Non-HTTP redirect targets must fail with -1002 before the hook is ever asked. HTTP targets go to
// the hook, which can follow the redirect or keep the 302 as the answer.
TEST(BVHTTPRequestOperationTest, RedirectHookSeesOnlyHttpTargetsAndCanKeepTheRedirect) {
    LoopbackServer server(redirectingHandler());
    struct Case {
        const char* path;
        bool hookKeepsRedirect;  // the hook answers null for the redirect
        QStringList hookSaw;     // redirect targets the hook was asked about
        int status;              // of the final response; 0: none
        qint64 errorCode;        // 0: success
        int requests;            // that reached the server
    };
    // requests counts what reached the server: 1 when the redirect is refused or kept, 2 when it
    // is followed to "/landed".
    const Case cases[] = {
        {"/to/file:///etc/passwd", false, {}, 0, -1002, 1},
        {"/to/ftp://127.0.0.1/x", false, {}, 0, -1002, 1},
        {"/to/data:text/plain,x", false, {}, 0, -1002, 1},
        {"/to//landed", false, {"/landed"}, 200, 0, 2},
        // A kept redirect is the answer: a 302 is no success for the plain serializer.
        {"/to//landed", true, {"/landed"}, 302, -1011, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.hookKeepsRedirect ? " kept" : ""));
        const size_t before = server.requests().size();
        const auto request = BVHTTPRequestSerializer::serializer()->requestWithMethod(
            QStringLiteral("GET"), server.baseUrl() + QString::fromUtf8(c.path), {}, nullptr);
        ASSERT_TRUE(request.has_value());
        auto op = BVHTTPRequestOperation::initWithRequest(*request);
        std::mutex mutex;
        QStringList hookSaw;
        const bool keep = c.hookKeepsRedirect;
        op->setRedirectResponseBlock(
            [&mutex, &hookSaw, keep](
                URLConnection&, const URLRequest& next,
                const std::optional<HTTPURLResponse>& redirect) -> std::optional<URLRequest> {
                // A call without a redirect response is passed through unrecorded, so hookSaw
                // lists only redirect targets.
                if (!redirect) return next;
                std::lock_guard lock(mutex);
                hookSaw.append(next.url().path());
                // Returning no request keeps the 302 as the final response.
                if (keep) return std::nullopt;
                return next;
            });
        Outcome outcome;
        run(op, outcome);
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(hookSaw, c.hookSaw);
        }
        EXPECT_EQ(outcome.succeeded, c.errorCode == 0);
        if (c.errorCode != 0) {
            ASSERT_TRUE(outcome.error.has_value());
            EXPECT_EQ(outcome.error->code(), c.errorCode);
        }
        // 0 stands for "no response at all", as when a non-HTTP target is refused.
        EXPECT_EQ(op->response() ? op->response()->statusCode() : 0, c.status);
        EXPECT_EQ(int(server.requests().size() - before), c.requests);
    }
}

TEST(BVHTTPRequestOperationTest, AuthorizationStaysWithItsOrigin) {
    // The server answers on 127.0.0.1; "localhost" names the same server on the same port,
    // but another host name is another origin.
    LoopbackServer server(redirectingHandler());
    struct Case {
        const char* location;
        bool keeps;
    } cases[] = {
        {"/same", true},
        {"http://127.0.0.1:PORT/absolute", true},
        {"http://localhost:PORT/other-name", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        const size_t before = server.requests().size();
        auto serializer = BVHTTPRequestSerializer::serializer();
        // Every request this serializer builds carries Authorization "Token token=\"t0ken\"".
        serializer->setAuthorizationHeaderFieldWithToken(QStringLiteral("t0ken"));
        const auto request = serializer->requestWithMethod(
            QStringLiteral("GET"), server.baseUrl() + "/to/" + QString::fromUtf8(c.location), {},
            nullptr);
        ASSERT_TRUE(request.has_value());
        auto op = BVHTTPRequestOperation::initWithRequest(*request);
        Outcome outcome;
        run(op, outcome);
        EXPECT_TRUE(outcome.succeeded);
        const auto records = server.requests();
        ASSERT_EQ(records.size(), before + 2);
        EXPECT_EQ(records[before].header("Authorization"), "Token token=\"t0ken\"");
        // The header on the second request is empty exactly when the case expects it to be
        // dropped.
        EXPECT_EQ(records[before + 1].header("Authorization").isEmpty(), !c.keeps);
    }
}
