/*
 * Drives BVURLConnectionOperation against LoopbackServer instances on the local host. It covers
 * the state machine, threads for work and callbacks, cancel, pause and resume and their races with
 * a connection's end, and output streams. Also covered are response decoding, how long an
 * operation lives, credentials, TLS policy checks, copying and archiving, batches and the memory
 * cap on bodies. Work runs on a shared network thread, while completion blocks and notifications
 * go through the main queue unless a completion queue is set. Tests therefore wait with
 * QTest::qWaitFor, which also runs main-thread events. Some tests call the delegate methods with a
 * throwaway URLConnection to place late reports at a chosen moment.
 */
#include "http/BVSecurityPolicy.h"
#include "http/BVURLConnectionOperation.h"
#include "platform/DispatchQueue.h"
#include "platform/NetworkThread.h"
#include "platform/OperationQueue.h"
#include "tests/http/OperationTestSupport.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestCertificates.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using support::HttpReply;
using support::HttpRequestRecord;
using support::LoopbackServer;

namespace {

// Exposes the state change so the transition table can be driven directly.
class StateProbe : public BVURLConnectionOperation {
public:
    // The private constructor and this factory mean a StateProbe is made only as a shared_ptr. The
    // probe is never started, so its URL is never contacted.
    static std::shared_ptr<StateProbe> make() {
        return std::shared_ptr<StateProbe>(new StateProbe(URLRequest(QUrl("http://127.0.0.1:9/"))));
    }
    using BVURLConnectionOperation::setState;
    // Calls Operation::cancel directly, bypassing BVURLConnectionOperation's own cancel, to raise
    // the cancelled flag on its own.
    void flagCancelled() { Operation::cancel(); }

private:
    using BVURLConnectionOperation::BVURLConnectionOperation;
};

URLRequest get(const LoopbackServer& server, const QString& path) {
    return URLRequest(QUrl(server.baseUrl() + path));
}

// Starts the operation and waits for its completion block, which must run on the main thread.
void runToCompletion(const std::shared_ptr<BVURLConnectionOperation>& op) {
    struct Flags {
        std::atomic<bool> done{false};
        std::atomic<bool> onMain{false};
    };
    // Shared with the block, so that a completion arriving after a timed-out wait writes
    // into live memory instead of this returned frame.
    auto flags = std::make_shared<Flags>();
    op->setCompletionBlock([flags] {
        // The block records its own thread, since only the block knows where it ran.
        flags->onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
        flags->done = true;
    });
    op->start();
    // qWaitFor handles events while it waits, which lets main-queue blocks run on this thread. The
    // limit is 60 seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return flags->done.load(); }, 60000));
    // A completion queue runs the block elsewhere, so the main-thread check applies only without
    // one.
    if (!op->completionQueue()) {
        EXPECT_TRUE(flags->onMain);
    }
}

// Waits until what was queued on the network thread before now has run, and then what that
// posted to the main queue: a notification an operation posts comes before this marker.
bool networkThreadAndMainQueueDrained() {
    // Shared with the blocks, like the flags in runToCompletion, so a late set after a timeout
    // writes to live memory.
    auto drained = std::make_shared<std::atomic<bool>>(false);
    // The marker passes through the network thread and then the main queue. It therefore runs
    // after anything queued on either path before it.
    NetworkThread::perform(
        [drained] { DispatchQueue::mainQueue()->async([drained] { *drained = true; }); });
    return QTest::qWaitFor([&] { return drained->load(); }, 60000);
}

// A sink that fails at a chosen point: the n-th write, or the close.
class FailingStream : public OutputStream {
public:
    // failingWrite counts from 1. A value of 0 never matches, so such a stream fails only at
    // close, and only when failClose is set.
    explicit FailingStream(int failingWrite, bool failClose = false, bool acceptNothing = false)
        : failingWrite_(failingWrite), failClose_(failClose), acceptNothing_(acceptNothing) {}
    void open() override { status_ = Status::Open; }
    // Only an open stream changes here. It becomes Error with POSIX code 28 when failClose is set,
    // and Closed otherwise.
    void close() override {
        if (status_ == Status::Open && failClose_) {
            status_ = Status::Error;
            error_ = Error(Error::POSIXDomain, 28);
        } else if (status_ == Status::Open) {
            status_ = Status::Closed;
        }
    }
    bool hasSpaceAvailable() const override { return status_ == Status::Open; }
    // The count is raised before the checks, so the n-th call is the one that fails. It returns 0
    // with no error when acceptNothing is set, and otherwise -1 with POSIX code 5.
    qint64 write(const char*, qint64 length) override {
        if (status_ != Status::Open) return -1;
        if (++writes_ == failingWrite_ && acceptNothing_) return 0;  // no room, no error
        if (writes_ == failingWrite_) {
            status_ = Status::Error;
            error_ = Error(Error::POSIXDomain, 5);
            return -1;
        }
        return length;
    }
    Status streamStatus() const override { return status_; }
    std::optional<Error> streamError() const override { return error_; }
    QVariant propertyForKey(const QString&) const override { return {}; }
    // Reports success without keeping any bytes.
    bool discardWrittenBytes() override { return true; }

private:
    int failingWrite_;
    bool failClose_;
    bool acceptNothing_;
    int writes_ = 0;
    Status status_ = Status::NotOpen;
    std::optional<Error> error_;
};

// Ten bytes, of which the second half comes three seconds after the first.
HttpReply halfThenStall(const HttpRequestRecord&) {
    HttpReply reply;
    reply.body = "0123456789";
    reply.stallMs = 3000;
    return reply;
}

}  // namespace

TEST(BVURLConnectionOperationTest, StateTransitionTable) {
    using S = BVConnectionOperationState;
    // from, to, cancelled, accepted
    struct Case {
        S from, to;
        bool cancelled, accepted;
    };
    // The key lambda maps the states: -1 paused, 1 ready, 2 executing, 3 finished. Ready may go to
    // paused or executing, and to finished only when cancelled. Executing may go to paused or
    // finished. Paused may go only to ready. Finished, a move to the same state, and 0 or 4 are
    // always refused.
    const Case cases[] = {
        {1, -1, false, true},  {1, 2, false, true},  {1, 3, false, false}, {1, 3, true, true},
        {1, 1, false, false},  {1, 0, false, false}, {1, 4, false, false}, {2, -1, false, true},
        {2, 3, false, true},   {2, 1, false, false}, {2, 2, false, false}, {-1, 1, false, true},
        {-1, 2, false, false}, {-1, 3, true, false}, {3, 1, false, false}, {3, 2, true, false},
        {3, -1, false, false}, {3, 3, false, false},
    };
    for (const Case& c : cases) {
        auto op = StateProbe::make();
        // Each start state is reached through allowed steps: executing from ready, finished from
        // executing, paused from ready.
        if (c.from == 2 || c.from == 3) op->setState(2);
        if (c.from == 3) op->setState(3);
        if (c.from == -1) op->setState(-1);
        ASSERT_EQ(op->state(), c.from);
        // The flag is raised after setup, so it affects only the transition under test.
        if (c.cancelled) op->flagCancelled();
        QStringList keys;
        // The observer is added after setup, so only notifications from this transition are
        // collected.
        op->addObserver([&](Operation&, const QString& key) { keys.append(key); });
        op->setState(c.to);
        // A refused transition keeps the old state and posts no notifications.
        const S expected = c.accepted ? c.to : c.from;
        EXPECT_EQ(op->state(), expected)
            << c.from << " -> " << c.to << " cancelled " << c.cancelled;
        if (c.accepted) {
            // The old key, then the new one.
            ASSERT_GE(keys.size(), 2);
            const auto key = [](S s) {
                return s == -1  ? "isPaused"
                       : s == 1 ? "isReady"
                       : s == 2 ? "isExecuting"
                                : "isFinished";
            };
            EXPECT_EQ(keys[0], QLatin1String(key(c.from)));
            EXPECT_EQ(keys[1], QLatin1String(key(c.to)));
        } else {
            EXPECT_TRUE(keys.isEmpty());
        }
    }
}

TEST(BVURLConnectionOperationTest, RunsOnTheNetworkThreadAndReportsOnTheMainThread) {
    LoopbackServer server([](const HttpRequestRecord&) {
        HttpReply reply;
        // A 4000-byte body sent with chunked encoding.
        reply.body = QByteArray(4000, 'b');
        reply.chunked = true;
        reply.headers = {{"Content-Type", "text/plain"}};
        return reply;
    });
    auto op = BVURLConnectionOperation::initWithRequest(get(server, "/file"));
    NotificationLog log(op);
    std::vector<std::tuple<quint64, qint64>> progress;
    bool progressOffMain = false;
    // Progress blocks must run on the main thread; a call from any other thread sets
    // progressOffMain.
    op->setDownloadProgressBlock([&](quint64 bytes, qint64 total, qint64) {
        progress.emplace_back(bytes, total);
        progressOffMain |= QThread::currentThread() != QCoreApplication::instance()->thread();
    });
    runToCompletion(op);
    EXPECT_TRUE(op->isFinished());
    EXPECT_FALSE(op->error().has_value());
    EXPECT_EQ(op->responseData(), QByteArray(4000, 'b'));
    EXPECT_EQ(op->responseString(), QString(4000, 'b'));
    EXPECT_EQ(op->totalBytesRead(), 4000);
    ASSERT_FALSE(progress.empty());
    // The last report's second value equals the whole body length.
    EXPECT_EQ(std::get<1>(progress.back()), 4000);
    EXPECT_FALSE(progressOffMain);
    // Notifications come through the main queue apart from the completion block, so the log is
    // awaited on its own.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.names().size() == 2; }));
    EXPECT_EQ(log.names(), (QStringList{"start", "finish"}));
    EXPECT_FALSE(log.postedOffMain());
    // The shared network thread has a fixed object name.
    EXPECT_EQ(BVURLConnectionOperation::networkRequestThread()->objectName(),
              QStringLiteral("BVNetworking"));
}

TEST(BVURLConnectionOperationTest, CancelBeforeStartFinishesWithoutConnecting) {
    LoopbackServer server([](const HttpRequestRecord&) { return HttpReply{}; });
    auto op = BVURLConnectionOperation::initWithRequest(get(server, "/never"));
    NotificationLog log(op);
    op->cancel();
    // A second cancel changes nothing. The operation stays Ready until it is started, as the next
    // checks show.
    op->cancel();
    EXPECT_TRUE(op->isReady());  // only flagged until started
    EXPECT_TRUE(op->isCancelled());
    // Starting a cancelled operation finishes it without a connection: the server gets no request
    // and only finish is posted.
    runToCompletion(op);
    ASSERT_TRUE(op->error().has_value());
    // The cancel error is -999 in NSURLErrorDomain, with the request URL under FailingURLErrorKey.
    EXPECT_EQ(op->error()->domain(), QStringLiteral("NSURLErrorDomain"));
    EXPECT_EQ(op->error()->code(), -999);
    EXPECT_EQ(op->error()->userInfo().value(Error::FailingURLErrorKey).toUrl(),
              op->request().url());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !log.names().isEmpty(); }));
    // Draining first means no start notification can still be on its way when the log is compared.
    ASSERT_TRUE(networkThreadAndMainQueueDrained());
    EXPECT_EQ(log.names(), QStringList{"finish"});
    EXPECT_TRUE(server.requests().empty());
    op->cancel();  // after the end: nothing
    EXPECT_EQ(op->error()->code(), -999);
}

TEST(BVURLConnectionOperationTest, CancelWhileExecutingStopsTheTransfer) {
    LoopbackServer server([](const HttpRequestRecord&) {
        HttpReply reply;
        reply.body = QByteArray(50000, 'c');
        // The stall keeps the transfer open long enough to cancel after the first bytes arrive.
        reply.stallMs = 2000;
        return reply;
    });
    auto op = BVURLConnectionOperation::initWithRequest(get(server, "/slow"));
    std::atomic<bool> done{false};
    op->setCompletionBlock([&] { done = true; });
    op->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return op->totalBytesRead() > 0; }));
    op->cancel();
    // A copy of what the memory stream held at cancel time; the late reports below must not change
    // it.
    const QByteArray atCancel = op->outputStream()
                                    ->propertyForKey(OutputStream::DataWrittenToMemoryStreamKey)
                                    .toByteArray();
    // What the connection may still report before the cancellation reaches it is ignored.
    auto connection = URLConnection::initWithRequest(op->request(), nullptr, false);
    op->connectionDidReceiveData(*connection, QByteArray("late bytes"));
    op->connectionDidFinishLoading(*connection);
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }));
    EXPECT_EQ(op->error()->code(), -999);
    // A cancelled operation exposes no responseData, even though bytes were written to its stream.
    EXPECT_TRUE(op->responseData().isNull());
    EXPECT_EQ(op->outputStream()
                  ->propertyForKey(OutputStream::DataWrittenToMemoryStreamKey)
                  .toByteArray(),
              atCancel);
    // Fewer bytes than the body arrived, so the cancel really cut the transfer short.
    EXPECT_LT(op->totalBytesRead(), 50000);
}

TEST(BVURLConnectionOperationTest, PauseAndResume) {
    LoopbackServer server([](const HttpRequestRecord&) {
        HttpReply reply;
        reply.body = "whole";
        return reply;
    });
    // A Ready operation pauses quietly and runs once resumed.
    auto op = BVURLConnectionOperation::initWithRequest(get(server, "/p"));
    NotificationLog log(op);
    // Pausing a Ready operation posts no notification.
    op->pause();
    EXPECT_TRUE(op->isPaused());
    // description names the current state.
    EXPECT_TRUE(op->description().contains(QStringLiteral("state: isPaused")));
    op->start();  // not Ready: nothing
    op->pause();  // already paused: nothing
    // After draining, no start or finish has come from the ignored start or the repeated pause.
    ASSERT_TRUE(networkThreadAndMainQueueDrained());
    EXPECT_TRUE(log.names().isEmpty());
    std::atomic<bool> done{false};
    op->setCompletionBlock([&] { done = true; });
    // Resuming a paused operation returns it to Ready and runs it to the end, which fires the
    // completion block.
    op->resume();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }));
    EXPECT_EQ(op->responseData(), "whole");
    op->resume();  // not paused: nothing
    op->pause();   // finished: nothing
    EXPECT_TRUE(op->isFinished());
}

TEST(BVURLConnectionOperationTest, PausingAnExecutingOperationPostsFinishButKeepsItUnfinished) {
    LoopbackServer server([](const HttpRequestRecord& r) {
        HttpReply reply;
        reply.body = QByteArray(20000, 'p');
        // Only the first connection stalls, so the request sent after resume finishes at once.
        if (r.connectionIndex == 0) reply.stallMs = 3000;
        return reply;
    });
    auto op = BVURLConnectionOperation::initWithRequest(get(server, "/p"));
    NotificationLog log(op);
    std::atomic<bool> done{false};
    op->setCompletionBlock([&] { done = true; });
    op->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return op->totalBytesRead() > 0; }));
    // A pause during the transfer posts finish for the stopped connection. The state stays paused,
    // not finished, and the completion block does not run.
    op->pause();
    EXPECT_TRUE(op->isPaused());
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.names().size() == 2; }));
    EXPECT_EQ(log.names(), (QStringList{"start", "finish"}));
    EXPECT_FALSE(op->isFinished());
    EXPECT_FALSE(done.load());
    // The plain operation asks again from the start and appends to the same stream.
    op->resume();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 60000));
    // A total of 30000 means the first connection left 10000 bytes in the stream before the pause,
    // and the second request appended the whole 20000.
    EXPECT_EQ(op->responseData().size(), 30000);
    EXPECT_EQ(log.names(), (QStringList{"start", "finish", "start", "finish"}));
}

// What the stream holds when pause() returns is final: the paused connection's end, reported
// while the pause is on its way, finishes the operation at its resume only when no byte came
// after the pause; bytes that did are dropped and asked for again.
TEST(BVURLConnectionOperationTest, AConnectionEndThatCrossesAPauseFinishesOnlyAWholeBody) {
    struct Case {
        const char* name;
        QByteArray lateBytes;
        bool finishesFromStream;
    };
    const Case cases[] = {
        {"only the end came after the pause", {}, true},
        {"bytes came after the pause", "56789", false},
    };
    for (const Case& c : cases) {
        LoopbackServer server(halfThenStall);
        auto op = BVURLConnectionOperation::initWithRequest(get(server, "/race"));
        std::atomic<bool> done{false};
        op->setCompletionBlock([&] { done = true; });
        op->start();
        // Five bytes is the first half of halfThenStall's body, so the pause arrives while the
        // server stalls.
        ASSERT_TRUE(QTest::qWaitFor([&] { return op->totalBytesRead() == 5; })) << c.name;
        op->pause();
        // The connection's last report(s), delivered just before the pause reached it.
        auto connection = URLConnection::initWithRequest(op->request(), nullptr, false);
        // These reports stand in for what the real connection delivered just before the pause
        // reached it.
        if (!c.lateBytes.isEmpty()) op->connectionDidReceiveData(*connection, c.lateBytes);
        op->connectionDidFinishLoading(*connection);
        // Neither report takes effect before resume: the operation stays paused and the late bytes
        // are not counted.
        EXPECT_TRUE(op->isPaused()) << c.name;
        EXPECT_EQ(op->totalBytesRead(), 5) << c.name;
        op->resume();
        // With only the end late, resume finishes from the five bytes already kept, with no new
        // request. With late bytes, resume sends a second request instead.
        if (c.finishesFromStream) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); })) << c.name;
            EXPECT_FALSE(op->error().has_value()) << c.name;
            EXPECT_EQ(op->responseData(), "01234") << c.name;
            EXPECT_EQ(server.requests().size(), 1u) << c.name;
        } else {
            EXPECT_TRUE(server.waitForRequests(2, 60000)) << c.name;
            // Cancel ends the second, stalling request so that the case finishes quickly.
            op->cancel();
            ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); })) << c.name;
        }
    }
}

TEST(BVURLConnectionOperationTest, AResumeThatMeetsTheCompletedBodyMakesNoSecondRequest) {
    LoopbackServer server(halfThenStall);
    auto op = BVURLConnectionOperation::initWithRequest(get(server, "/race"));
    std::atomic<bool> done{false};
    op->setCompletionBlock([&] { done = true; });
    op->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return op->totalBytesRead() == 5; }));
    // The network thread is held, so the pause and the resume reach it only after the body
    // has completed: a caller's pause and resume racing the connection's end.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    // This block waits up to ten seconds for release and occupies the network thread meanwhile.
    // The pause and resume queued after it must wait behind it.
    NetworkThread::perform([&] {
        std::unique_lock lock(mutex);
        released.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    });
    op->pause();
    op->resume();
    auto connection = URLConnection::initWithRequest(op->request(), nullptr, false);
    // The body's end is reported before the thread is released, so the queued pause and resume
    // meet a completed body.
    op->connectionDidFinishLoading(*connection);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    std::atomic<bool> drained{false};
    // A block queued after the release marks the point where the queued pause and resume have run.
    NetworkThread::perform([&] { drained = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return drained.load() && done.load(); }));
    EXPECT_TRUE(op->isFinished());
    EXPECT_FALSE(op->error().has_value());
    EXPECT_EQ(op->responseData(), "01234");
    // A finished operation starts no new connection: its request would have gone out before
    // that of an operation started now.
    auto marker = BVURLConnectionOperation::initWithRequest(get(server, "/marker"));
    runToCompletion(marker);
    const auto requests = server.requests();
    // Only the original request and the marker reached the server, in that order.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/marker");
}

TEST(BVURLConnectionOperationTest, FileOutputStreamKeepsDataOutOfMemory) {
    LoopbackServer server([](const HttpRequestRecord&) {
        HttpReply reply;
        reply.body = "image bytes";
        return reply;
    });
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("site.png"));
    auto op = BVURLConnectionOperation::initWithRequest(get(server, "/img"));
    auto stream = OutputStream::outputStreamToFileAtPath(path, false);
    op->setOutputStream(stream);
    runToCompletion(op);
    EXPECT_FALSE(op->error().has_value());
    // With a file stream, responseData and responseString stay null because nothing was kept in
    // memory.
    EXPECT_TRUE(op->responseData().isNull());
    EXPECT_TRUE(op->responseString().isNull());
    EXPECT_EQ(op->outputStream(), stream);  // kept, closed
    // The operation closed the stream it was given when the transfer ended.
    EXPECT_EQ(stream->streamStatus(), OutputStream::Status::Closed);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "image bytes");
}

TEST(BVURLConnectionOperationTest, AFailingStreamFailsTheOperation) {
    LoopbackServer server([](const HttpRequestRecord&) {
        HttpReply reply;
        reply.body = QByteArray(30000, 's');
        reply.chunked = true;
        return reply;
    });
    struct Case {
        const char* name;
        int failingWrite;
        bool failClose, acceptNothing;
        QString domain;
        qint64 code;
    };
    const QString posix = Error::POSIXDomain;
    // Rows cover a failure on the first write, a failure at close after every write worked, and a
    // first write that takes zero bytes. The first two pass the stream's own error through; the
    // zero-byte write becomes -3003 in NSURLErrorDomain.
    const Case cases[] = {
        {"first write", 1, false, false, posix, 5},
        {"at close", 0, true, false, posix, 28},
        {"accepts nothing", 1, false, true, QStringLiteral("NSURLErrorDomain"), -3003},
    };
    for (const Case& c : cases) {
        auto op = BVURLConnectionOperation::initWithRequest(get(server, "/s"));
        op->setOutputStream(
            std::make_shared<FailingStream>(c.failingWrite, c.failClose, c.acceptNothing));
        runToCompletion(op);
        ASSERT_TRUE(op->error().has_value()) << c.name;
        EXPECT_EQ(op->error()->domain(), c.domain) << c.name;
        EXPECT_EQ(op->error()->code(), c.code) << c.name;
    }
}

TEST(BVURLConnectionOperationTest, ResponseStringUsesTheResponseCharset) {
    // "안녕" in EUC-KR, and the same text in UTF-8.
    const QByteArray eucKr("\xbe\xc8\xb3\xe7");
    const QByteArray utf8 = QStringLiteral("안녕").toUtf8();
    LoopbackServer server([&](const HttpRequestRecord& r) {
        HttpReply reply;
        if (r.target == "/euc") {
            reply.headers = {{"Content-Type", "text/plain; charset=euc-kr"}};
            reply.body = eucKr;
        } else if (r.target == "/unknown") {
            reply.headers = {{"Content-Type", "text/plain; charset=x-no-such"}};
            reply.body = utf8;
        } else if (r.target == "/bad") {
            reply.body = "\xff\xfe\xfd";
        } else {
            reply.body = utf8;
        }
        return reply;
    });
    struct Case {
        QString path, encoding, text;
        bool decodes;
    };
    // An unknown charset name falls back to UTF-8 and still decodes. Bytes that are not valid
    // UTF-8 give a null responseString while the reported encoding is UTF-8.
    const Case cases[] = {
        {"/euc", "euc-kr", QStringLiteral("안녕"), true},
        {"/unknown", "UTF-8", QStringLiteral("안녕"), true},
        {"/plain", "UTF-8", QStringLiteral("안녕"), true},
        {"/bad", "UTF-8", QString(), false},
    };
    for (const Case& c : cases) {
        auto op = BVURLConnectionOperation::initWithRequest(get(server, c.path));
        // No encoding is known before a response.
        EXPECT_TRUE(op->responseStringEncoding().isEmpty());
        runToCompletion(op);
        EXPECT_EQ(op->responseStringEncoding(), c.encoding) << c.path.toStdString();
        EXPECT_EQ(op->responseString().isNull(), !c.decodes) << c.path.toStdString();
        if (c.decodes) {
            EXPECT_EQ(op->responseString(), c.text) << c.path.toStdString();
        }
    }
}

TEST(BVURLConnectionOperationTest, CompletionKeepsAnUnheldOperationAliveThenLetsGo) {
    LoopbackServer server([](const HttpRequestRecord&) {
        HttpReply reply;
        reply.body = "x";
        return reply;
    });
    std::weak_ptr<BVURLConnectionOperation> watched;
    std::atomic<bool> done{false};
    auto queue = DispatchQueue::create(QStringLiteral("completion"));
    auto group = DispatchGroup::create();
    bool onQueue = false;
    {
        auto op = BVURLConnectionOperation::initWithRequest(get(server, "/x"));
        watched = op;
        op->setCompletionQueue(queue);
        op->setCompletionGroup(group);
        // A raw pointer keeps the block from owning its own operation, which the expiry check at
        // the end depends on.
        op->setCompletionBlock([&, raw = op.get()] {
            onQueue = QThread::currentThread() != QCoreApplication::instance()->thread() &&
                      raw->isFinished();
            done = true;
        });
        op->start();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }));
    EXPECT_TRUE(onQueue);
    // The group is left only after the completion block has run.
    EXPECT_TRUE(group->wait(60000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return watched.expired(); }));
}

TEST(BVURLConnectionOperationTest, CredentialIsOfferedOnlyToTheRequestsOrigin) {
    const QByteArray expected = "Basic " + QByteArray("user:pw").toBase64();
    auto guarded = [expected](const HttpRequestRecord& r) {
        HttpReply reply;
        // Any request without this exact Basic header gets 401 with a challenge.
        if (r.header("Authorization") != expected) {
            reply.status = 401;
            reply.headers = {{"WWW-Authenticate", "Basic realm=\"r\""}};
        } else {
            reply.body = "in";
        }
        return reply;
    };
    LoopbackServer elsewhere(guarded);
    LoopbackServer origin([&](const HttpRequestRecord& r) {
        if (r.target == "/away") {
            HttpReply reply;
            reply.status = 302;
            // The redirect leads to a second loopback server on another port, which is a different
            // origin.
            reply.headers = {{"Location", (elsewhere.baseUrl() + "/x").toUtf8()}};
            return reply;
        }
        return guarded(r);
    });
    const auto credential =
        URLCredential::credentialWithUser("user", "pw", URLCredential::Persistence::Permanent);
    struct Case {
        QString url;
        int status;
    };
    // The same-origin request succeeds with the credential. After the redirect, the other origin
    // answers 401 because it never received the credential.
    for (const Case& c :
         {Case{origin.baseUrl() + "/home", 200}, Case{origin.baseUrl() + "/away", 401}}) {
        auto op = BVURLConnectionOperation::initWithRequest(URLRequest(QUrl(c.url)));
        op->setCredential(credential);
        runToCompletion(op);
        ASSERT_TRUE(op->response().has_value());
        EXPECT_EQ(op->response()->statusCode(), c.status) << c.url.toStdString();
        // The password must never appear in the operation's description.
        EXPECT_FALSE(op->description().contains(QStringLiteral("pw")));
    }
    // Every request that reached the other origin came without an Authorization header.
    for (const auto& record : elsewhere.requests())
        EXPECT_TRUE(record.header("Authorization").isEmpty());
}

TEST(BVURLConnectionOperationTest, SecurityPolicyJudgesEachTlsConnection) {
    const auto ca = support::makeCertificateAuthority(QStringLiteral("Zuvo Test CA"));
    const auto leaf =
        support::makeLeafCertificate(ca, QStringLiteral("127.0.0.1"), {}, {"127.0.0.1"});
    LoopbackServer server(
        support::answerWith("over tls"),
        support::TlsIdentity{leaf.certificatePem + ca.certificatePem, leaf.keyPem});
    auto pinned = BVSecurityPolicy::policyWithPinningMode(BVSSLPinningModeCertificate);
    pinned->setPinnedCertificates({ca.certificateDer, leaf.certificateDer});
    // The test CA is in no system store: the pinned certificates are the only anchors.
    pinned->setAllowInvalidCertificates(true);

    struct Case {
        const char* name;
        std::shared_ptr<BVSecurityPolicy> policy;
        bool succeeds;
    };
    // Interleaved, so a refusing policy always follows a connection that was accepted.
    const Case cases[] = {
        {"pinned", pinned, true},
        {"default (system store)", BVSecurityPolicy::defaultPolicy(), false},
        {"pinned again", pinned->copy(), true},
        {"default again", BVSecurityPolicy::defaultPolicy(), false},
    };
    for (const Case& c : cases) {
        auto op = BVURLConnectionOperation::initWithRequest(get(server, "/t"));
        op->setSecurityPolicy(c.policy);
        runToCompletion(op);
        if (c.succeeds) {
            EXPECT_FALSE(op->error().has_value()) << c.name;
            EXPECT_EQ(op->responseData(), "over tls") << c.name;
        } else {
            ASSERT_TRUE(op->error().has_value()) << c.name;
            EXPECT_EQ(op->error()->domain(), QStringLiteral("NSURLErrorDomain"));
            // A refused connection gives -1012 in NSURLErrorDomain and no response.
            EXPECT_EQ(op->error()->code(), -1012) << c.name;
            EXPECT_FALSE(op->response().has_value()) << c.name;
        }
    }
    // Only the two accepted connections sent a request; the refused ones stopped before any HTTP
    // was sent.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(BVURLConnectionOperationTest, DefaultPolicyChecksTheChainAndTheAddressItReached) {
    const auto ca = support::makeCertificateAuthority(QStringLiteral("Zuvo Store CA"));
    const auto withIp = support::makeLeafCertificate(ca, QStringLiteral("ip"), {}, {"127.0.0.1"});
    const auto dnsOnly = support::makeLeafCertificate(ca, QStringLiteral("dns"), {"localhost"}, {});
    // The test CA stands in for the system store.
    QTemporaryDir dir;
    const QString store = dir.filePath(QStringLiteral("ca.pem"));
    {
        QFile file(store);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(ca.certificatePem);
    }
    const QByteArray previous = qgetenv("SSL_CERT_FILE");
    // The variable is set before any connection is made and put back to its old value at the end.
    qputenv("SSL_CERT_FILE", store.toLocal8Bit());
    auto answer = [](const HttpRequestRecord&) {
        HttpReply reply;
        reply.body = "ok";
        return reply;
    };
    LoopbackServer good(
        answer, support::TlsIdentity{withIp.certificatePem + ca.certificatePem, withIp.keyPem});
    LoopbackServer wrongName(
        answer, support::TlsIdentity{dnsOnly.certificatePem + ca.certificatePem, dnsOnly.keyPem});
    struct Case {
        const LoopbackServer& server;
        bool succeeds;
    };
    for (const Case& c : {Case{good, true}, Case{wrongName, false}}) {
        auto op = BVURLConnectionOperation::initWithRequest(get(c.server, "/"));
        runToCompletion(op);
        EXPECT_EQ(!op->error().has_value(), c.succeeds) << c.server.baseUrl().toStdString();
        if (!c.succeeds) {
            ASSERT_TRUE(op->error().has_value());
            EXPECT_EQ(op->error()->code(), -1012);
        }
    }
    EXPECT_EQ(good.requests().size(), 1u);
    // The wrong-name server never got a request because the connection was refused before HTTP.
    EXPECT_TRUE(wrongName.requests().empty());
    if (previous.isNull())
        qunsetenv("SSL_CERT_FILE");
    else
        qputenv("SSL_CERT_FILE", previous);
}

TEST(BVURLConnectionOperationTest, CopyAndArchive) {
    LoopbackServer server([](const HttpRequestRecord& r) {
        HttpReply reply;
        reply.body = QByteArray(10000, 'a');
        reply.headers = {{"Content-Type", "text/plain"}};
        if (r.target == "/slow") reply.stallMs = 3000;
        return reply;
    });
    auto finished = BVURLConnectionOperation::initWithRequest(get(server, "/done"));
    auto policy = BVSecurityPolicy::policyWithPinningMode(BVSSLPinningModePublicKey);
    policy->setValidatesDomainName(false);
    finished->setSecurityPolicy(policy);
    // A copied or decoded policy must be a separate object with the same mode and domain setting.
    const auto samePolicy = [&](const std::shared_ptr<BVSecurityPolicy>& other) {
        return other && other != policy && other->SSLPinningMode() == policy->SSLPinningMode() &&
               other->validatesDomainName() == policy->validatesDomainName();
    };
    auto queue = DispatchQueue::create(QStringLiteral("q"));
    finished->setCompletionQueue(queue);
    finished->setUserInfo({{"k", 1}});
    finished->setCredential(
        URLCredential::credentialWithUser("u", "p", URLCredential::Persistence::None));
    int redirects = 0;
    // Returns the proposed request unchanged and only counts the calls.
    finished->setRedirectResponseBlock([&](URLConnection&, const URLRequest& r, const auto&) {
        ++redirects;
        return std::optional<URLRequest>(r);
    });
    runToCompletion(finished);

    // The copy keeps the request, completion queue, security policy and redirect hook. It starts
    // Ready, with no response, data, error, user info or credential.
    auto copy = finished->copy();
    EXPECT_TRUE(copy->isReady());
    EXPECT_FALSE(copy->response().has_value());
    EXPECT_TRUE(copy->responseData().isNull());
    EXPECT_FALSE(copy->error().has_value());
    EXPECT_EQ(copy->request().url(), finished->request().url());
    EXPECT_EQ(copy->completionQueue(), queue);
    EXPECT_TRUE(copy->userInfo().isEmpty());
    EXPECT_FALSE(copy->credential().has_value());
    EXPECT_TRUE(samePolicy(copy->securityPolicy()));
    runToCompletion(copy);
    EXPECT_EQ(redirects, 2);  // the hook came along

    QVariantMap archive;
    // The archive keeps the finished operation's response and data, yet decoding produces a Ready
    // operation.
    finished->encodeWithCoder(archive);
    auto decoded = BVURLConnectionOperation::initWithCoder(archive);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->isReady());  // a stored Finished leaves a fresh operation Ready
    EXPECT_EQ(decoded->responseData(), finished->responseData());
    EXPECT_EQ(decoded->response()->statusCode(), 200);
    EXPECT_EQ(decoded->totalBytesRead(), 10000);
    EXPECT_TRUE(samePolicy(decoded->securityPolicy()));

    // Archiving an executing operation pauses it and stores Ready.
    auto running = BVURLConnectionOperation::initWithRequest(get(server, "/slow"));
    running->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return running->totalBytesRead() > 0; }));
    QVariantMap runningArchive;
    // Encoding an executing operation pauses it, and the archive records the Ready state.
    running->encodeWithCoder(runningArchive);
    EXPECT_TRUE(running->isPaused());
    EXPECT_EQ(runningArchive.value("state").toLongLong(), BVOperationReadyState);

    // Wrong types are skipped; a missing request gives nothing.
    archive.insert("totalBytesRead", "many");
    archive.insert("response", 12);
    auto lenient = BVURLConnectionOperation::initWithCoder(archive);
    ASSERT_TRUE(lenient);
    EXPECT_EQ(lenient->totalBytesRead(), 0);
    EXPECT_FALSE(lenient->response().has_value());
    // With no stored policy, decoding gives a default policy with no pinning.
    archive.remove("securityPolicy");
    auto withoutPolicy = BVURLConnectionOperation::initWithCoder(archive);
    ASSERT_TRUE(withoutPolicy);
    EXPECT_EQ(withoutPolicy->securityPolicy()->SSLPinningMode(), unsigned(BVSSLPinningModeNone));
    archive.remove("request");
    // The request is the one key decoding cannot do without; without it initWithCoder returns
    // null.
    EXPECT_EQ(BVURLConnectionOperation::initWithCoder(archive), nullptr);
}

TEST(BVURLConnectionOperationTest, Batches) {
    // Empty: one operation whose completion gets an empty list on the main thread.
    bool emptyDone = false;
    auto empty = BVURLConnectionOperation::batchOfRequestOperations(
        {}, nullptr, [&](const QList<std::shared_ptr<Operation>>& ops) {
            emptyDone =
                ops.isEmpty() && QThread::currentThread() == QCoreApplication::instance()->thread();
        });
    // Even with no operations, the batch holds one completion operation.
    ASSERT_EQ(empty.size(), 1);
    OperationQueue queue;
    queue.addOperation(empty[0]);
    EXPECT_TRUE(QTest::qWaitFor([&] { return emptyDone; }));

    LoopbackServer server([](const HttpRequestRecord&) {
        HttpReply reply;
        reply.body = "b";
        return reply;
    });
    QList<std::shared_ptr<BVURLConnectionOperation>> operations;
    int ownCompletions = 0;
    for (int i = 0; i < 3; ++i) {
        operations.append(
            BVURLConnectionOperation::initWithRequest(get(server, QStringLiteral("/%1").arg(i))));
        operations.last()->setCompletionBlock([&] { ++ownCompletions; });
    }
    std::vector<std::pair<quint64, quint64>> progress;
    QList<std::shared_ptr<Operation>> completed;
    auto batch = BVURLConnectionOperation::batchOfRequestOperations(
        operations, [&](quint64 done, quint64 total) { progress.emplace_back(done, total); },
        [&](const QList<std::shared_ptr<Operation>>& ops) { completed = ops; });
    ASSERT_EQ(batch.size(), 4);
    // The batch lists the given operations first, followed by a final operation that depends on
    // all three.
    EXPECT_EQ(batch[0], operations[0]);
    EXPECT_EQ(batch.last()->dependencies().size(), 3);
    queue.addOperations(batch, false);
    // The batch completion receives the three operations, and each operation's own completion
    // block has also run.
    ASSERT_TRUE(QTest::qWaitFor([&] { return completed.size() == 3; }));
    EXPECT_EQ(ownCompletions, 3);
    // There is one progress call per finished operation. Each has a total of 3 and a done count of
    // at least 1, and the last reports 3.
    ASSERT_EQ(progress.size(), 3u);
    for (const auto& [done, total] : progress) {
        EXPECT_GE(done, 1u);
        EXPECT_EQ(total, 3u);
    }
    EXPECT_EQ(progress.back().first, 3u);
}

// A body bound for memory is capped: one that announces or reaches more than the limit fails
// with -1103 and keeps nothing; one written to a file is not limited.
TEST(BVURLConnectionOperationTest, BodiesInMemoryAreCapped) {
    LoopbackServer server([](const HttpRequestRecord& r) {
        HttpReply reply;
        // The first path segment gives the body length, and an optional chunked segment switches
        // to chunked encoding with 64 KiB chunks.
        const QList<QByteArray> parts = r.target.mid(1).split('/');
        reply.body = QByteArray(parts.value(0).toInt(), 'b');
        reply.chunked = parts.value(1) == "chunked";
        reply.chunkSize = 64 * 1024;
        return reply;
    });
    QTemporaryDir dir;
    // A limit of 1000 accepts exactly 1000 bytes. With the default limit, 16777216 bytes are
    // accepted and one byte more is refused, chunked or with a length. A file stream is not
    // capped.
    struct Case {
        const char* target;
        qint64 limit;  // 0: the default
        bool toFile;
        bool accepted;
    } cases[] = {
        {"/1000", 1000, false, true},          {"/1001", 1000, false, false},
        {"/1001/chunked", 1000, false, false}, {"/1001", 1000, true, true},
        {"/16777216/chunked", 0, false, true}, {"/16777217/chunked", 0, false, false},
        {"/16777217", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto op = BVURLConnectionOperation::initWithRequest(get(server, c.target));
        // Without a set limit, the default applies.
        if (c.limit > 0) op->setMaximumResponseDataLength(c.limit);
        if (c.toFile)
            op->setOutputStream(
                OutputStream::outputStreamToFileAtPath(dir.filePath("body"), false));
        runToCompletion(op);
        if (c.accepted) {
            EXPECT_FALSE(op->error().has_value());
            if (!c.toFile) {
                // Accepted bodies are kept whole; in these rows the body length equals the limit.
                EXPECT_EQ(op->responseData().size(), c.limit > 0 ? c.limit : 16777216);
            }
            continue;
        }
        ASSERT_TRUE(op->error().has_value());
        EXPECT_EQ(op->error()->domain(), "NSURLErrorDomain");
        EXPECT_EQ(op->error()->code(), -1103);
        // A refused body keeps no data, not even the part that arrived before the limit was
        // passed.
        EXPECT_TRUE(op->responseData().isNull());
    }
}
