#include "platform/NetworkThread.h"
#include "platform/NotificationCenter.h"
#include "platform/URLSession.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/NotificationRecorder.h"
#include "tests/support/TestCertificates.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>

using support::HttpReply;
using support::HttpRequestRecord;
using support::LoopbackServer;
using support::patternBytes;
using Event = URLSessionDelegate::Event;

namespace {

// Bound in milliseconds for every wait in this file; a wait that runs out returns false and fails
// its ASSERT instead of hanging.
constexpr int kWaitMs = 60000;

// Every event the session delivers, checked as it arrives: on a worker thread (neither the
// main nor the network thread), never two at once, nothing about a task after its completion.
class Recorder : public URLSessionDelegate {
public:
    // One task's history, copied out whole by logOf. The -1 and -2 starting values tell "never
    // reported" apart from any reported value, including -1, which a streamed upload without a
    // length reports as its expected size.
    struct TaskLog {
        // Names in arrival order, repeats kept; flow() collapses runs of the same name.
        QStringList events;
        QByteArray data;
        // Error of the completion event; empty means the task succeeded.
        std::optional<Error> error;
        // A count rather than a flag, so a test can demand exactly one completion.
        int completions = 0;
        qint64 lastSent = -1, lastExpectedToSend = -2;
        qint64 lastWritten = -1, lastExpectedToWrite = -2;
        // Offset and expected total from the resume event; stays empty if the task never resumed
        // from an offset.
        std::optional<std::pair<qint64, qint64>> resumedAt;
        QByteArray downloaded;  // the temporary file's bytes at the finish event
        // Kept so a test can check the file is gone after the finish event returns.
        QString downloadedPath;
        // Permission bits from lstat of the file and of its folder, for example 0600 and 0700; 0
        // if lstat failed.
        int fileMode = 0, folderMode = 0;
    };

    // Events to report as not implemented, so the session behaves as it does for a delegate
    // lacking them.
    std::set<Event> notImplemented;
    // When set, answers authentication challenges; sessionLevelChallenge decides which of the two
    // challenge events claims it.
    std::function<void(const URLAuthenticationChallenge&, ChallengeCompletionHandler)> challenge;
    bool sessionLevelChallenge = false;
    // When set, the delegate claims the redirect event; when empty, the session decides on its
    // own.
    std::function<void(const HTTPURLResponse&, const URLRequest&, RedirectCompletionHandler)>
        redirect;
    // Called after each write event, on the delegate queue; tests use it to suspend or cancel a
    // download mid-transfer.
    std::function<void(const std::shared_ptr<URLSessionDownloadTask>&, qint64 total)> onWrite;
    // Supplies the stream handed back when the session asks for a new body stream.
    std::function<std::shared_ptr<InputStream>()> bodyStream;
    // Decides each data task's response; while empty the response event is not claimed.
    std::function<URLSessionResponseDisposition()> disposition;
    // Called after each data event, outside the lock, so it may call back into the task.
    std::function<void(const std::shared_ptr<URLSessionDataTask>&)> onData;

    // Hook-backed events are reported as implemented only while their hook is set; every other
    // event is implemented unless listed in notImplemented.
    bool implementsEvent(Event event) const override {
        // At most one of the two challenge events is claimed, and neither while challenge is
        // empty.
        if (event == Event::DidReceiveChallenge) return sessionLevelChallenge && challenge;
        if (event == Event::TaskDidReceiveChallenge) return !sessionLevelChallenge && challenge;
        if (event == Event::TaskWillPerformHTTPRedirection) return bool(redirect);
        if (event == Event::TaskNeedNewBodyStream) return bool(bodyStream);
        if (event == Event::DataTaskDidReceiveResponse) return bool(disposition);
        return !notImplemented.count(event);
    }

    // Records the invalidation and whether, by the count kept in openTasks_, any expected task had
    // not yet completed.
    void URLSessionDidBecomeInvalidWithError(const std::shared_ptr<URLSession>&,
                                             const std::optional<Error>&) override {
        Scope scope(*this);
        std::lock_guard lock(mutex_);
        sessionEvents_.append(QStringLiteral("invalid"));
        // Tests that never call expectOpen leave openTasks_ at zero or below after their
        // completions, so this reads false for them.
        invalidAfterOpenTasks_ = openTasks_ > 0;
    }
    // A session-level challenge has no task, so it is logged in sessionEvents_ rather than in a
    // TaskLog.
    void URLSessionDidReceiveChallenge(const std::shared_ptr<URLSession>&,
                                       const URLAuthenticationChallenge& c,
                                       ChallengeCompletionHandler handler) override {
        Scope scope(*this);
        {
            // The lock is released before the hook runs: std::mutex is not recursive, and the hook
            // may call logOf or other locking members.
            std::lock_guard lock(mutex_);
            sessionEvents_.append(QStringLiteral("challenge"));
        }
        // The handler is passed on; if the hook drops it uncalled, the session sees the challenge
        // as cancelled.
        challenge(c, std::move(handler));
    }
    void URLSessionTaskDidReceiveChallenge(const std::shared_ptr<URLSession>&,
                                           const std::shared_ptr<URLSessionTask>& task,
                                           const URLAuthenticationChallenge& c,
                                           ChallengeCompletionHandler handler) override {
        // log() opens and closes its own Scope, so the Scope here must come after it; made first,
        // it would meet log's Scope and record "two events at once".
        log(task, QStringLiteral("challenge"));
        Scope scope(*this);
        challenge(c, std::move(handler));
    }
    void URLSessionTaskWillPerformHTTPRedirection(
        const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionTask>& task,
        const HTTPURLResponse& response, const URLRequest& request,
        URLSessionDelegate::RedirectCompletionHandler handler) override {
        // Logged as "redirect <status>", e.g. "redirect 302", which the redirect tests compare.
        log(task, QStringLiteral("redirect %1").arg(response.statusCode()));
        Scope scope(*this);
        redirect(response, request, std::move(handler));
    }
    void URLSessionTaskNeedNewBodyStream(const std::shared_ptr<URLSession>&,
                                         const std::shared_ptr<URLSessionTask>& task,
                                         BodyStreamCompletionHandler handler) override {
        log(task, QStringLiteral("body-stream"));
        Scope scope(*this);
        // The handler is called at once with whatever the hook returns.
        handler(bodyStream());
    }
    void URLSessionTaskDidSendBodyData(const std::shared_ptr<URLSession>&,
                                       const std::shared_ptr<URLSessionTask>& task, qint64,
                                       qint64 total, qint64 expected) override {
        // Only the running total and expected size are kept; the per-call byte count is ignored.
        log(task, QStringLiteral("sent"), [&](TaskLog& l) {
            l.lastSent = total;
            l.lastExpectedToSend = expected;
        });
    }
    void URLSessionTaskDidCompleteWithError(const std::shared_ptr<URLSession>&,
                                            const std::shared_ptr<URLSessionTask>& task,
                                            const std::optional<Error>& error) override {
        // A second completion would reach log() with completions already above zero and be
        // recorded as "complete after completion".
        log(task, QStringLiteral("complete"), [&](TaskLog& l) {
            l.error = error;
            ++l.completions;
        });
    }
    void URLSessionDataTaskDidReceiveResponse(const std::shared_ptr<URLSession>&,
                                              const std::shared_ptr<URLSessionDataTask>& task,
                                              const HTTPURLResponse& response,
                                              ResponseCompletionHandler handler) override {
        log(task, QStringLiteral("response %1").arg(response.statusCode()));
        // Called after log() has closed its Scope, so a disposition hook that blocks keeps the
        // delegate queue busy without raising a fault.
        handler(disposition());
    }
    void URLSessionDataTaskDidReceiveData(const std::shared_ptr<URLSession>&,
                                          const std::shared_ptr<URLSessionDataTask>& task,
                                          const QByteArray& data) override {
        log(task, QStringLiteral("data"), [&](TaskLog& l) { l.data += data; });
        // Runs after log() has released the lock, so the hook may suspend the task.
        if (onData) onData(task);
    }
    void URLSessionDataTaskWillCacheResponse(const std::shared_ptr<URLSession>&,
                                             const std::shared_ptr<URLSessionDataTask>& task,
                                             const CachedURLResponse& proposed,
                                             CacheCompletionHandler handler) override {
        // Logged with the proposed body size, e.g. "cache 307200" for a 300 KiB answer; the
        // proposal is always accepted unchanged.
        log(task, QStringLiteral("cache %1").arg(proposed.data.size()));
        handler(proposed);
    }
    void URLSessionDownloadTaskDidFinishDownloadingToURL(
        const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDownloadTask>& task,
        const QUrl& location) override {
        // The file is read during the event because, as the download test checks, it no longer
        // exists once the event returns.
        const QString path = location.toLocalFile();
        QFile file(path);
        QByteArray bytes;
        // If the file cannot be opened, the recorded bytes stay empty.
        if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
        // Zero-filled so that a failed lstat leaves the recorded modes at 0; lstat itself does not
        // follow links, so the modes are those of the entries themselves.
        struct stat fileInfo {};
        struct stat folderInfo {};
        ::lstat(QFile::encodeName(path).constData(), &fileInfo);
        ::lstat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &folderInfo);
        log(task, QStringLiteral("finished"), [&](TaskLog& l) {
            l.downloaded = bytes;
            l.downloadedPath = path;
            // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops
            // the file-type bits.
            l.fileMode = int(fileInfo.st_mode & 07777);
            l.folderMode = int(folderInfo.st_mode & 07777);
        });
    }
    void URLSessionDownloadTaskDidWriteData(const std::shared_ptr<URLSession>&,
                                            const std::shared_ptr<URLSessionDownloadTask>& task,
                                            qint64, qint64 total, qint64 expected) override {
        log(task, QStringLiteral("write"), [&](TaskLog& l) {
            l.lastWritten = total;
            l.lastExpectedToWrite = expected;
        });
        // Runs after the write is logged and the lock released, so the hook may suspend or cancel
        // the task.
        if (onWrite) onWrite(task, total);
    }
    void URLSessionDownloadTaskDidResumeAtOffset(
        const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDownloadTask>& task,
        qint64 offset, qint64 expected) override {
        // The offset is part of the event name, "resumed <offset>", which the resume-data test
        // compares with the first event.
        log(task, QStringLiteral("resumed %1").arg(offset), [&](TaskLog& l) {
            l.resumedAt = std::pair{offset, expected};
        });
    }

    // Returns a copy made under the lock; operator[] makes an empty log for a task with no events
    // yet, so such a task reads as not completed.
    TaskLog logOf(const std::shared_ptr<URLSessionTask>& task) {
        std::lock_guard lock(mutex_);
        return logs_[task->taskIdentifier()];
    }
    // Event names without repeats of the same name in a row ("data", "write").
    QStringList flow(const std::shared_ptr<URLSessionTask>& task) {
        // Example: events data, data, data, cache 307200, complete give data, cache 307200,
        // complete. Only neighbours are merged, so data, sent, data keeps all three.
        QStringList out;
        for (const auto& e : logOf(task).events)
            if (out.isEmpty() || out.last() != e) out.append(e);
        return out;
    }
    bool completed(const std::shared_ptr<URLSessionTask>& task) {
        return logOf(task).completions > 0;
    }
    // Polls, running the calling thread's event loop, until the task has a completion or kWaitMs
    // passes.
    bool waitCompleted(const std::shared_ptr<URLSessionTask>& task) {
        return QTest::qWaitFor([&] { return completed(task); }, kWaitMs);
    }
    QStringList sessionEvents() {
        std::lock_guard lock(mutex_);
        return sessionEvents_;
    }
    // Read once the invalidation event has arrived; true means a task counted by expectOpen was
    // still open then.
    bool invalidAfterOpenTasks() {
        std::lock_guard lock(mutex_);
        return invalidAfterOpenTasks_;
    }
    // Faults seen in the delivery itself.
    QStringList faults() {
        std::lock_guard lock(mutex_);
        return faults_;
    }
    // Called before the tasks are resumed, so the count is already raised when their completions
    // arrive.
    void expectOpen(int count) {
        std::lock_guard lock(mutex_);
        openTasks_ += count;
    }

private:
    // Marks an event in progress: two at once is a fault, and so is one on the main or the
    // network thread.
    struct Scope {
        // The Recorder whose counter and fault list this Scope updates.
        Recorder& r;
        // fetch_add returns the count before this event; anything but zero means another event is
        // still inside.
        explicit Scope(Recorder& recorder) : r(recorder) {
            if (r.inside_.fetch_add(1) != 0) r.fault(QStringLiteral("two events at once"));
            // The delegate queue must be neither the network thread nor the thread that made this
            // Recorder.
            if (QThread::currentThread() == NetworkThread::thread() ||
                QThread::currentThread() == r.mainThread_)
                r.fault(QStringLiteral("event off the delegate queue"));
        }
        // Leaves the event, letting the next one enter without a fault.
        ~Scope() { r.inside_.fetch_sub(1); }
    };
    // Takes the lock, so it must not be called while mutex_ is held.
    void fault(const QString& what) {
        std::lock_guard lock(mutex_);
        faults_.append(what);
    }
    void log(const std::shared_ptr<URLSessionTask>& task, const QString& event,
             const std::function<void(TaskLog&)>& update = {}) {
        // Scope is made before the lock because its constructor may call fault(), which takes the
        // same lock.
        Scope scope(*this);
        std::lock_guard lock(mutex_);
        TaskLog& l = logs_[task->taskIdentifier()];
        // Any event for a task that has already completed is a fault, a second completion
        // included.
        if (l.completions > 0) faults_.append(QStringLiteral("%1 after completion").arg(event));
        // Balances expectOpen; see invalidAfterOpenTasks_.
        if (event == QLatin1String("complete")) --openTasks_;
        l.events.append(event);
        // The update runs under the lock, so a reader never sees the event name without its
        // recorded values.
        if (update) update(l);
    }

    // Taken when the Recorder is constructed, which the fixture and tests do on the test's own
    // thread.
    QThread* const mainThread_ = QThread::currentThread();  // made on the main thread
    std::mutex mutex_;
    // Counts events in progress without the mutex, so Scope can check it before any lock is taken.
    std::atomic<int> inside_{0};
    // Keyed by taskIdentifier; the first test checks that the identifiers are unique.
    std::map<quint64, TaskLog> logs_;
    QStringList sessionEvents_;
    QStringList faults_;
    // Raised by expectOpen, lowered by each completion.
    int openTasks_ = 0;
    bool invalidAfterOpenTasks_ = false;
};

// How rangeServer answers "Range: bytes=N-".
enum class RangeAnswer { Honour, Ignore, WrongPart };

// Serves `body` at any path with an ETag, answering "Range: bytes=N-" as told; a first answer
// without Range stalls halfway for `stallMs`.
support::Handler rangeServer(QByteArray body, RangeAnswer answer = RangeAnswer::Honour,
                             int stallMs = 0) {
    // body, answer and stallMs are captured by value, so the handler outlives the call that made
    // it.
    return [body, answer, stallMs](const HttpRequestRecord& r) {
        HttpReply reply;
        // Every answer carries the ETag so a continuation can send it back as If-Range, which
        // SuspendedDownloadContinuesByteExact checks.
        reply.headers.append({QByteArray("ETag"), QByteArray("\"v1\"")});
        const QByteArray range = r.header("Range");
        // Only the open-ended form bytes=N- matches; any other Range header is answered with the
        // whole body.
        const auto match =
            QRegularExpression(QStringLiteral("^bytes=(\\d+)-$")).match(QString::fromLatin1(range));
        // Example with a 10-byte body and Range bytes=4-: Honour answers 206 with Content-Range
        // bytes 4-9/10 and the last 6 bytes; WrongPart answers bytes 3-9/10 with the last 7.
        if (answer != RangeAnswer::Ignore && match.hasMatch()) {
            // The wrong part starts one byte early.
            const qint64 from =
                match.captured(1).toLongLong() - (answer == RangeAnswer::WrongPart ? 1 : 0);
            reply.status = 206;
            reply.headers.append({"Content-Range", QStringLiteral("bytes %1-%2/%3")
                                                       .arg(from)
                                                       .arg(body.size() - 1)
                                                       .arg(body.size())
                                                       .toLatin1()});
            // QByteArray::mid past the end yields an empty body.
            reply.body = body.mid(from);
            return reply;
        }
        // The whole body, with the reply's default status.
        reply.body = body;
        // Only a first request (no Range) is held back; an ignored Range is answered whole.
        reply.stallMs = range.isEmpty() ? stallMs : 0;
        return reply;
    };
}

// How long a first answer holds back its second half: longer than any test waits, so the task
// is always suspended or cancelled while the answer is still open, however slow the machine.
constexpr int kHoldMs = 120000;

// The tests' URLs go through QUrl unchanged, so malformed ones reach the factories as given.
URLRequest requestFor(const QString& url) {
    return URLRequest(QUrl(url));
}

// Waits until the network thread has handled everything queued to it so far (a suspend, say):
// a resume that followed at once would otherwise meet a transfer that never stopped.
bool networkThreadCaughtUp() {
    // The flag is shared, so it stays alive if the wait gives up and the block runs later.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // false means the block could not be queued, which fails the caller's ASSERT.
    if (!NetworkThread::perform([done] { *done = true; })) return false;
    // Relies on the network thread running its queued blocks in order: once this one has run, the
    // earlier ones have too.
    return QTest::qWaitFor([&] { return done->load(); }, kWaitMs);
}

// Waits until the events queued so far on the session's delegate queue have been delivered.
bool delegateQueueCaughtUp(const std::shared_ptr<URLSession>& session) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The delegate queue runs one operation at a time (the configuration test checks a maximum of
    // 1), so this block runs after every event queued before it.
    session->delegateQueue()->addOperationWithBlock([done] { *done = true; });
    return QTest::qWaitFor([&] { return done->load(); }, kWaitMs);
}

// Each test gets a fresh cache folder, a fresh Recorder and no session until makeSession is
// called.
class URLSessionTest : public ::testing::Test {
protected:
    // A failed temporary folder stops the test before any environment change.
    void SetUp() override {
        ASSERT_TRUE(cache_.isValid());
        formerCache_ = qgetenv("XDG_CACHE_HOME");
        // URLSession::downloadDirectory() then resolves under cache_, as the folder tests check
        // through downloadFolder().
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cache_.path()));
    }
    void TearDown() override {
        // The session's last event comes before the test ends.
        if (session) {
            // Waits for the delegate to be released, which follows the invalidation event, so no
            // event arrives after the test body has ended.
            session->invalidateAndCancel();
            EXPECT_TRUE(QTest::qWaitFor([&] { return !session->delegate(); }, kWaitMs));
        }
        qputenv("XDG_CACHE_HOME", formerCache_);
    }
    // A null queue makes the session use its own delegate queue, the serial one the configuration
    // test checks.
    void makeSession(URLSessionConfiguration configuration = {}) {
        session = URLSession::sessionWithConfiguration(configuration, recorder, nullptr);
    }
    // The folder name carries the user's uid.
    QString downloadFolder() const { return cache_.path() + QStringLiteral("/") + folderName(); }
    static QString folderName() {
        return QStringLiteral("zuvoplayer-downloads-%1").arg(::getuid());
    }
    // Hidden and system entries are listed too, so no leftover escapes the checks that expect an
    // empty folder.
    QStringList partialFiles() const {
        return QDir(downloadFolder()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    // Removed with everything in it when the fixture is destroyed.
    QTemporaryDir cache_;
    QByteArray formerCache_;
    // Shared so the session can hold it; a test may replace it before calling makeSession again.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<URLSession> session;
};

TEST_F(URLSessionTest, DataTaskDeliversItsAnswerWithCountersAndUniqueIdentifiers) {
    // 300 KiB is 307200 bytes, the size the cache event reports below.
    const QByteArray body = patternBytes(300 * 1024);
    LoopbackServer server([&](const HttpRequestRecord& r) {
        HttpReply reply;
        reply.status = r.target == "/missing" ? 404 : 200;
        reply.body = r.target == "/missing" ? QByteArray("not here") : body;
        return reply;
    });
    makeSession();
    std::set<quint64> identifiers;
    std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
    // Each factory returns a suspended task; nothing is sent until resume().
    for (const char* path : {"/a", "/missing", "/c"}) {
        auto task = session->dataTaskWithRequest(requestFor(server.baseUrl() + path));
        ASSERT_TRUE(task);
        EXPECT_EQ(task->state(), URLSessionTask::State::Suspended);
        identifiers.insert(task->taskIdentifier());
        tasks.push_back(task);
    }
    EXPECT_EQ(identifiers.size(), 3u);
    // allTasks counts tasks that are created but not yet resumed.
    EXPECT_EQ(session->allTasks().size(), 3);
    for (auto& task : tasks) task->resume();
    for (auto& task : tasks) ASSERT_TRUE(recorder->waitCompleted(task));

    const auto log = recorder->logOf(tasks[0]);
    EXPECT_EQ(log.data, body);
    EXPECT_FALSE(log.error.has_value());
    // A data task's events, repeats collapsed: data, then the cache offer, then completion.
    EXPECT_EQ(recorder->flow(tasks[0]), (QStringList{"data", "cache 307200", "complete"}));
    EXPECT_EQ(tasks[0]->countOfBytesReceived(), body.size());
    EXPECT_EQ(tasks[0]->countOfBytesExpectedToReceive(), body.size());
    // A GET without a body expects to send 0 bytes.
    EXPECT_EQ(tasks[0]->countOfBytesExpectedToSend(), 0);
    EXPECT_EQ(tasks[0]->state(), URLSessionTask::State::Completed);
    ASSERT_TRUE(tasks[0]->response());
    EXPECT_EQ(tasks[0]->response()->statusCode(), 200);
    // A status is an answer, not an error; nothing is offered for caching but a 200.
    EXPECT_FALSE(recorder->logOf(tasks[1]).error.has_value());
    EXPECT_EQ(recorder->logOf(tasks[1]).data, "not here");
    // The 404 answer delivers its body and completes without a cache offer.
    EXPECT_EQ(recorder->flow(tasks[1]), (QStringList{"data", "complete"}));
    EXPECT_EQ(tasks[1]->response()->statusCode(), 404);
    // Removal from allTasks may trail the completion event, so it is waited for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return session->allTasks().isEmpty(); }, kWaitMs));
    EXPECT_TRUE(recorder->faults().isEmpty()) << recorder->faults().join(", ").toStdString();
}

TEST_F(URLSessionTest, FactoriesRefuseWhatCannotBeLoaded) {
    makeSession();
    struct Case {
        QString url;
        qint64 code;
    };
    // Schemes the session does not load give -1002; an empty or host-less URL gives -1000. Each
    // factory is checked with the same error object, which it overwrites.
    for (const Case& c : {Case{"ftp://127.0.0.1/file", -1002}, Case{"file:///etc/passwd", -1002},
                          Case{"http://", -1000}, Case{"", -1000}}) {
        Error error;
        EXPECT_FALSE(session->dataTaskWithRequest(requestFor(c.url), &error))
            << c.url.toStdString();
        EXPECT_EQ(error.code(), c.code) << c.url.toStdString();
        EXPECT_FALSE(session->downloadTaskWithRequest(requestFor(c.url), &error));
        EXPECT_EQ(error.code(), c.code) << c.url.toStdString();
    }
    Error error;
    // A missing upload file is refused when the task is made, not when it runs, with -1100.
    EXPECT_FALSE(session->uploadTaskWithRequestFromFile(
        requestFor("http://127.0.0.1:1/"), QUrl::fromLocalFile("/no/such/file"), &error));
    EXPECT_EQ(error.code(), -1100);
    // No refused request leaves a task behind.
    EXPECT_TRUE(session->allTasks().isEmpty());
}

TEST_F(URLSessionTest, UploadsFromDataFileAndStreamSendTheWholeBody) {
    // The reply is the SHA-256 of the received body plus its length, so a 3 MiB upload is checked
    // without echoing it back.
    LoopbackServer server([](const HttpRequestRecord& r) {
        HttpReply reply;
        reply.body = QCryptographicHash::hash(r.body, QCryptographicHash::Sha256).toHex() + " " +
                     QByteArray::number(r.bodyLength);
        return reply;
    });
    // The hash covers only the recorded body, so the record limit must exceed the body size.
    server.setBodyRecordLimit(8 * 1024 * 1024);
    // An odd size, 3 MiB plus 17 bytes.
    const QByteArray body = patternBytes(3 * 1024 * 1024 + 17);
    const QByteArray expected = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex() +
                                " " + QByteArray::number(body.size());
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("body.bin"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(body);
    }
    makeSession();
    URLRequest request = requestFor(server.baseUrl() + "/upload");
    request.setHTTPMethod(QStringLiteral("POST"));
    request.setValue(QStringLiteral("application/octet-stream"), QStringLiteral("Content-Type"));
    URLRequest streamed = request;
    // The factory makes a new device on each call, so the session can open the stream more than
    // once.
    streamed.setHTTPBodyStream(
        [body] { return InputStream::inputStreamWithData(body)->makeDevice(); });
    URLRequest announced = streamed;
    // Declaring Content-Length lets the streamed task know how much it will send.
    announced.setValue(QString::number(body.size()), QStringLiteral("Content-Length"));

    struct Case {
        const char* name;
        std::shared_ptr<URLSessionUploadTask> task;
        qint64 expectedToSend;
    };
    // A streamed request without Content-Length expects -1 bytes to send; the others expect the
    // full body size.
    std::vector<Case> cases = {
        {"data", session->uploadTaskWithRequestFromData(request, body), body.size()},
        {"file", session->uploadTaskWithRequestFromFile(request, QUrl::fromLocalFile(path)),
         body.size()},
        {"stream without length", session->uploadTaskWithStreamedRequest(streamed), -1},
        {"stream with length", session->uploadTaskWithStreamedRequest(announced), body.size()},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.task) << c.name;
        EXPECT_EQ(c.task->kind(), URLSessionTask::Kind::Upload);
        // The expected size is fixed when the task is made, before resume().
        EXPECT_EQ(c.task->countOfBytesExpectedToSend(), c.expectedToSend) << c.name;
        c.task->resume();
    }
    for (auto& c : cases) {
        ASSERT_TRUE(recorder->waitCompleted(c.task)) << c.name;
        const auto log = recorder->logOf(c.task);
        EXPECT_FALSE(log.error.has_value()) << c.name;
        EXPECT_EQ(log.data, expected) << c.name;
        EXPECT_EQ(c.task->countOfBytesSent(), body.size()) << c.name;
        EXPECT_EQ(log.lastSent, body.size()) << c.name;
        // The upload progress event precedes every answer event.
        EXPECT_EQ(recorder->flow(c.task).first(), QStringLiteral("sent")) << c.name;
    }
    EXPECT_TRUE(recorder->faults().isEmpty()) << recorder->faults().join(", ").toStdString();
}

TEST_F(URLSessionTest, StreamedUploadWithoutStreamAsksTheDelegate) {
    LoopbackServer server([](const HttpRequestRecord& r) {
        HttpReply reply;
        reply.body = r.body;
        return reply;
    });
    makeSession();
    // The request below has no body stream, so the session must ask the delegate for one.
    recorder->bodyStream = [] { return InputStream::inputStreamWithData("from the delegate"); };
    URLRequest request = requestFor(server.baseUrl() + "/upload");
    request.setHTTPMethod(QStringLiteral("PUT"));
    auto task = session->uploadTaskWithStreamedRequest(request);
    ASSERT_TRUE(task);
    task->resume();
    ASSERT_TRUE(recorder->waitCompleted(task));
    EXPECT_EQ(recorder->logOf(task).data, "from the delegate");
    // The request for a body comes before the upload starts.
    EXPECT_EQ(recorder->flow(task).first(), QStringLiteral("body-stream"));
}

TEST_F(URLSessionTest, DownloadWritesAPrivateFileRemovedAfterTheFinishEvent) {
    // 2 MiB plus 5 bytes, delivered by rangeServer without a Range header.
    const QByteArray body = patternBytes(2 * 1024 * 1024 + 5);
    LoopbackServer server(rangeServer(body));
    makeSession();
    auto task = session->downloadTaskWithRequest(requestFor(server.baseUrl() + "/video.mp4"));
    ASSERT_TRUE(task);
    task->resume();
    ASSERT_TRUE(recorder->waitCompleted(task));
    const auto log = recorder->logOf(task);
    EXPECT_FALSE(log.error.has_value());
    EXPECT_EQ(log.downloaded.size(), body.size());
    EXPECT_TRUE(log.downloaded == body);
    // A download task reports write progress and the finish event, and no data events.
    EXPECT_EQ(recorder->flow(task), (QStringList{"write", "finished", "complete"}));
    EXPECT_EQ(log.lastWritten, body.size());
    EXPECT_EQ(log.lastExpectedToWrite, body.size());
    EXPECT_EQ(task->countOfBytesReceived(), body.size());
    EXPECT_EQ(task->countOfBytesExpectedToReceive(), body.size());
    // mkstemp's file, 0600, in the private 0700 folder, and gone after the event.
    EXPECT_EQ(log.fileMode, 0600);
    EXPECT_EQ(log.folderMode, 0700);
    // Together with the mode checks: the file lives in downloadFolder(), is named download-…, and
    // is removed once the finish event returns.
    EXPECT_EQ(QFileInfo(log.downloadedPath).absolutePath(), downloadFolder());
    EXPECT_TRUE(QFileInfo(log.downloadedPath).fileName().startsWith("download-"));
    EXPECT_FALSE(QFileInfo::exists(log.downloadedPath));
    EXPECT_TRUE(partialFiles().isEmpty());
    EXPECT_TRUE(recorder->faults().isEmpty()) << recorder->faults().join(", ").toStdString();
}

TEST_F(URLSessionTest, DownloadFolderIsNeverALinkAndIsMadePrivate) {
    QTemporaryDir elsewhere;
    // A symbolic link occupies the download folder's path and points at another folder.
    ASSERT_TRUE(QFile::link(elsewhere.path(), cache_.path() + "/" + folderName()));
    // downloadDirectory() is static and needs no session.
    const auto folder = URLSession::downloadDirectory();
    // The link is refused; the folder falls back to the temp folder, never the link's target.
    ASSERT_TRUE(folder.has_value());
    EXPECT_NE(*folder, cache_.path() + "/" + folderName());
    EXPECT_FALSE(folder->startsWith(elsewhere.path()));
    // Removes only the link; the folder it points to is untouched.
    QFile::remove(cache_.path() + "/" + folderName());
    // An existing folder of ours that is too open is closed to 0700.
    ASSERT_TRUE(QDir(cache_.path()).mkdir(folderName()));
    ::chmod(QFile::encodeName(downloadFolder()).constData(), 0755);
    // With a real folder in place the same path is returned, and its mode has been narrowed.
    EXPECT_EQ(URLSession::downloadDirectory(), downloadFolder());
    struct stat info {};
    ::lstat(QFile::encodeName(downloadFolder()).constData(), &info);
    // Only the permission bits are compared.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(URLSessionTest, ResumeAndSuspendNotifyOnlyOnARealChange) {
    // The answer stays held until the task was suspended and resumed, so it is still running.
    const auto gate = std::make_shared<support::ReplyGate>();
    // The gate holds the answer until opened, keeping the task running for the suspend and resume
    // calls.
    LoopbackServer server(support::answerWith("x", gate));
    makeSession();
    // Records only the resume and suspend notifications, in posting order.
    support::NotificationRecorder notifications(
        {URLSessionTask::ResumeNotification, URLSessionTask::SuspendNotification});
    auto task = session->dataTaskWithRequest(requestFor(server.baseUrl() + "/"));
    const QString id = QString::number(task->taskIdentifier());
    // "resume <task id>" or "suspend <task id>", in the order posted.
    auto seen = [&] {
        // A notification for any other object shows as "another task" and fails the comparisons.
        QStringList labels;
        for (const auto& n : notifications.seen())
            labels.append((n.name == URLSessionTask::ResumeNotification ? "resume " : "suspend ") +
                          (n.object == task.get() ? id : QStringLiteral("another task")));
        return labels;
    };
    // Suspending a task that was never resumed changes nothing and posts nothing.
    task->suspend();  // new: not running
    EXPECT_TRUE(seen().isEmpty());
    task->resume();
    // The second resume finds the task running and posts nothing.
    task->resume();  // already running
    EXPECT_EQ(seen(), QStringList{"resume " + id});
    task->suspend();
    // Likewise a second suspend posts nothing.
    task->suspend();
    EXPECT_EQ(seen(), (QStringList{"resume " + id, "suspend " + id}));
    task->resume();
    gate->open();
    ASSERT_TRUE(recorder->waitCompleted(task));
    // After completion, resume, suspend and cancel post no further notifications.
    task->resume();
    task->suspend();
    task->cancel();
    EXPECT_EQ(seen(), (QStringList{"resume " + id, "suspend " + id, "resume " + id}));
    EXPECT_EQ(recorder->logOf(task).data, "x");
}

TEST_F(URLSessionTest, SuspendedDownloadContinuesByteExact) {
    // 4 MiB plus 3 bytes, served in three ways: Range honoured, ignored, or answered from one byte
    // too early.
    const QByteArray body = patternBytes(4 * 1024 * 1024 + 3);
    struct Case {
        const char* name;
        RangeAnswer answer;
    };
    for (const Case& c :
         {Case{"range honoured", RangeAnswer::Honour}, Case{"range ignored", RangeAnswer::Ignore},
          Case{"another part sent", RangeAnswer::WrongPart}}) {
        // The first answer stalls halfway for kHoldMs, so the task is suspended while that answer
        // is still open.
        LoopbackServer server(rangeServer(body, c.answer, kHoldMs));
        // A fresh Recorder per case, so faults and logs from an earlier case do not carry over.
        recorder = std::make_shared<Recorder>();
        makeSession();
        // Events come one at a time on the delegate queue; `suspended` is set once suspend()
        // has returned.
        bool asked = false;
        std::atomic<bool> suspended{false};
        // onWrite runs on the serial delegate queue, so asked needs no atomic; suspended is read
        // from the test thread and is atomic.
        recorder->onWrite = [&](const std::shared_ptr<URLSessionDownloadTask>& task, qint64 total) {
            // Waits for the first write that reports any bytes, and acts only once.
            if (total <= 0 || asked) return;
            asked = true;
            // Suspending from inside the write event; the events that follow must still obey the
            // Recorder's rules.
            task->suspend();
            suspended = true;
        };
        auto task = session->downloadTaskWithRequest(requestFor(server.baseUrl() + "/big"));
        task->resume();
        ASSERT_TRUE(QTest::qWaitFor([&] { return suspended.load(); }, kWaitMs)) << c.name;
        EXPECT_EQ(task->state(), URLSessionTask::State::Suspended);
        // Lets the network thread act on the suspend before the resume is queued.
        ASSERT_TRUE(networkThreadCaughtUp()) << c.name;
        task->resume();
        ASSERT_TRUE(recorder->waitCompleted(task)) << c.name;
        const auto log = recorder->logOf(task);
        const auto requests = server.requests();
        // The original request plus one continuation.
        ASSERT_EQ(requests.size(), 2u) << c.name;
        // The second request asks for the rest of what the first one wrote.
        const QByteArray range = requests[1].header("Range");
        ASSERT_TRUE(range.startsWith("bytes=") && range.endsWith("-")) << c.name;
        // Takes N out of "bytes=N-": for "bytes=42-", size 9, mid(6, 2) gives "42".
        const qint64 kept = range.mid(6, range.size() - 7).toLongLong();
        EXPECT_GT(kept, 0) << c.name;
        EXPECT_LT(kept, body.size()) << c.name;
        EXPECT_EQ(requests[1].header("If-Range"), "\"v1\"");
        // Both requests ask for identity encoding.
        for (const auto& request : requests)
            EXPECT_EQ(request.header("Accept-Encoding"), "identity");
        // A part starting at the wrong offset fails the task with -1011 and no finish event.
        if (c.answer == RangeAnswer::WrongPart) {
            ASSERT_TRUE(log.error.has_value()) << c.name;
            EXPECT_EQ(log.error->code(), -1011);
            EXPECT_TRUE(log.downloaded.isEmpty());
        } else {
            EXPECT_FALSE(log.error.has_value()) << c.name;
            EXPECT_TRUE(log.downloaded == body) << c.name;
            ASSERT_TRUE(log.resumedAt.has_value()) << c.name;
            // With Range ignored the whole body came again, so the resume offset is 0; otherwise
            // it is the offset the continuation requested.
            EXPECT_EQ(log.resumedAt->first, c.answer == RangeAnswer::Ignore ? 0 : kept) << c.name;
            EXPECT_EQ(log.resumedAt->second, body.size()) << c.name;
        }
        EXPECT_TRUE(partialFiles().isEmpty()) << c.name;
        EXPECT_TRUE(recorder->faults().isEmpty()) << recorder->faults().join(", ").toStdString();
        // Invalidated before the next case replaces session and recorder.
        session->invalidateAndCancel();
    }
}

TEST_F(URLSessionTest, SuspendedDataTaskHoldsItsEventsUntilResumed) {
    const QByteArray body = patternBytes(512 * 1024);
    // Each answer stalls for 300 ms, so the task is suspended while the server is still sending.
    LoopbackServer server([&](const HttpRequestRecord&) {
        HttpReply reply;
        reply.body = body;
        reply.stallMs = 300;
        return reply;
    });
    makeSession();
    bool asked = false;  // the delegate queue's
    recorder->onData = [&](const std::shared_ptr<URLSessionDataTask>& task) {
        if (asked) return;
        asked = true;
        // Suspends after the first data event.
        task->suspend();
    };
    auto task = session->dataTaskWithRequest(requestFor(server.baseUrl() + "/"));
    task->resume();
    // The whole answer arrives while the task is suspended; the delegate hears none of it.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return task->countOfBytesReceived() == body.size(); }, kWaitMs));
    // The received count has reached the full size while the delegate has heard less: events for
    // received bytes are held during the suspension.
    const QByteArray heard = recorder->logOf(task).data;
    EXPECT_LT(heard.size(), body.size());
    EXPECT_FALSE(recorder->completed(task));
    EXPECT_EQ(task->state(), URLSessionTask::State::Suspended);
    // Resuming delivers the held data and then the completion.
    task->resume();
    ASSERT_TRUE(recorder->waitCompleted(task));
    EXPECT_TRUE(recorder->logOf(task).data == body);
    EXPECT_FALSE(recorder->logOf(task).error.has_value());
    EXPECT_TRUE(recorder->faults().isEmpty()) << recorder->faults().join(", ").toStdString();
}

TEST_F(URLSessionTest, ResumeDataRoundTripContinuesTheDownload) {
    // 3 MiB plus 1 byte, with the first answer held open halfway.
    const QByteArray body = patternBytes(3 * 1024 * 1024 + 1);
    LoopbackServer server(rangeServer(body, RangeAnswer::Honour, kHoldMs));
    makeSession();
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::optional<QByteArray> resumeData;
    std::atomic<bool> handled{false};
    // exchange makes the cancel happen only on the first write with bytes.
    recorder->onWrite = [&](const std::shared_ptr<URLSessionDownloadTask>& task, qint64 total) {
        if (total > 0 && !cancelled.exchange(true))
            task->cancelByProducingResumeData([&](const std::optional<QByteArray>& data) {
                std::lock_guard lock(mutex);
                resumeData = data;
                handled = true;
            });
    };
    auto first = session->downloadTaskWithRequest(requestFor(server.baseUrl() + "/big"));
    first->resume();
    ASSERT_TRUE(recorder->waitCompleted(first));
    // The callback has run by the time the completion is logged.
    ASSERT_TRUE(handled.load());
    const auto firstLog = recorder->logOf(first);
    ASSERT_TRUE(firstLog.error.has_value());
    // A cancel that produces resume data completes the task with -999.
    EXPECT_EQ(firstLog.error->code(), -999);
    std::lock_guard lock(mutex);
    ASSERT_TRUE(resumeData.has_value());
    // The completion error carries the same resume data under ResumeDataErrorKey.
    EXPECT_EQ(
        firstLog.error->userInfo().value(URLSessionDownloadTask::ResumeDataErrorKey).toByteArray(),
        *resumeData);
    // The resume data names the partial file by its base name only.
    const QJsonObject object = QJsonDocument::fromJson(*resumeData).object();
    EXPECT_FALSE(object.value("file").toString().contains('/'));
    // JSON numbers read as doubles, so the offset is converted back.
    const qint64 offset = qint64(object.value("offset").toDouble());
    EXPECT_GT(offset, 0);
    // The partial file stays in the download folder until a new task takes it.
    EXPECT_EQ(partialFiles().size(), 1);

    // Cleared so the second task runs to the end.
    recorder->onWrite = nullptr;
    auto second = session->downloadTaskWithResumeData(*resumeData);
    ASSERT_TRUE(second);
    // Resume data serves one task: a second one would write the same file.
    Error reused;
    // A second task from the same data is refused with -3001.
    EXPECT_FALSE(session->downloadTaskWithResumeData(*resumeData, &reused));
    EXPECT_EQ(reused.code(), -3001);
    EXPECT_EQ(second->originalRequest().url(), QUrl(server.baseUrl() + "/big"));
    // The new task starts with the bytes already kept.
    EXPECT_EQ(second->countOfBytesReceived(), offset);
    second->resume();
    ASSERT_TRUE(recorder->waitCompleted(second));
    const auto log = recorder->logOf(second);
    EXPECT_FALSE(log.error.has_value());
    EXPECT_TRUE(log.downloaded == body);
    ASSERT_TRUE(log.resumedAt.has_value());
    EXPECT_EQ(log.resumedAt->first, offset);
    EXPECT_EQ(log.resumedAt->second, body.size());
    // The resume event comes first, naming the offset.
    EXPECT_EQ(recorder->flow(second).first(), QStringLiteral("resumed %1").arg(offset));
    // The last request asks for the bytes from that offset on.
    EXPECT_EQ(server.requests().back().header("Range"),
              "bytes=" + QByteArray::number(offset) + "-");
    EXPECT_TRUE(partialFiles().isEmpty());
    EXPECT_TRUE(recorder->faults().isEmpty()) << recorder->faults().join(", ").toStdString();
}

TEST_F(URLSessionTest, BadResumeDataNeverReadsAnotherFile) {
    makeSession();
    // Making sure the download folder exists before files are put into it.
    ASSERT_TRUE(URLSession::downloadDirectory().has_value());
    const QString folder = downloadFolder();
    {
        // A real 100-byte partial file, the target of the valid resume data.
        QFile partial(folder + "/download-abc123");
        ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
        partial.write(QByteArray(100, 'p'));
    }
    QTemporaryDir outside;
    {
        // A 100-byte file outside the download folder that must never be read or changed.
        QFile secret(outside.filePath("secret"));
        ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
        secret.write(QByteArray(100, 's'));
    }
    // A link inside the download folder pointing at that outside file.
    ASSERT_TRUE(QFile::link(outside.filePath("secret"), folder + "/download-link"));
    // Builds resume data from a valid default: each change replaces a field, and a null value
    // removes it.
    auto resumeData = [](QJsonObject changes) {
        QJsonObject object{{"version", 1},
                           {"file", "download-abc123"},
                           {"url", "http://127.0.0.1:1/big"},
                           {"offset", 50}};
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            if (it.value().isNull())
                object.remove(it.key());
            else
                object.insert(it.key(), it.value());
        }
        // Compact JSON, the same form as the resume data the session produces.
        return QJsonDocument(object).toJson(QJsonDocument::Compact);
    };
    struct Case {
        const char* name;
        QByteArray data;
    };
    // Each case breaks one rule: format, version type or presence, a file name that is not a plain
    // local entry, a missing file, an offset outside 0 to 100, a non-loadable URL or malformed
    // headers.
    const Case cases[] = {
        {"garbage", "\x01\x02garbage"},
        {"empty", ""},
        {"not an object", "[1,2,3]"},
        {"wrong version", resumeData({{"version", 2}})},
        {"version as text", resumeData({{"version", "1"}})},
        {"no version", resumeData({{"version", QJsonValue::Null}})},
        {"path with slash", resumeData({{"file", "../" + outside.path() + "/secret"}})},
        {"absolute path", resumeData({{"file", outside.filePath("secret")}})},
        {"dot dot", resumeData({{"file", ".."}})},
        {"dots inside", resumeData({{"file", "a..b"}})},
        {"hidden name", resumeData({{"file", ".download"}})},
        {"link to a file outside", resumeData({{"file", "download-link"}})},
        {"file gone", resumeData({{"file", "download-gone00"}})},
        {"offset beyond the file", resumeData({{"offset", 101}})},
        {"negative offset", resumeData({{"offset", -1}})},
        {"fractional offset", resumeData({{"offset", 1.5}})},
        {"ftp URL", resumeData({{"url", "ftp://127.0.0.1/big"}})},
        {"headers not pairs", resumeData({{"headers", QJsonArray({1, 2})}})},
    };
    // Every bad case is refused when the task is made, with -3001.
    for (const Case& c : cases) {
        Error refusal;
        EXPECT_FALSE(session->downloadTaskWithResumeData(c.data, &refusal)) << c.name;
        EXPECT_EQ(refusal.code(), -3001) << c.name;
    }
    // The file removed after the task was made: the task fails, reading nothing else.
    auto task = session->downloadTaskWithResumeData(resumeData({}));
    ASSERT_TRUE(task);
    // (The task took the file under a name of its own.)
    EXPECT_FALSE(QFileInfo::exists(folder + "/download-abc123"));
    // Removes every regular file but no links, so the task's file is gone while the link and the
    // outside file remain.
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::NoSymLinks))
        QFile::remove(folder + "/" + name);
    task->resume();
    ASSERT_TRUE(recorder->waitCompleted(task));
    ASSERT_TRUE(recorder->logOf(task).error.has_value());
    // The task ends with -1100, the code a missing upload file gives.
    EXPECT_EQ(recorder->logOf(task).error->code(), -1100);
    QFile secret(outside.filePath("secret"));
    ASSERT_TRUE(secret.open(QIODevice::ReadOnly));
    // The outside file is unchanged.
    EXPECT_EQ(secret.readAll(), QByteArray(100, 's'));
}

TEST_F(URLSessionTest, InvalidateAndCancelCompletesEachTaskOnceThenBecomesInvalid) {
    // The answers stay held: every task is cancelled while it waits for its own.
    LoopbackServer server(support::answerWith("late", std::make_shared<support::ReplyGate>()));
    makeSession();
    // One task of each kind, plus one that is never resumed.
    std::vector<std::shared_ptr<URLSessionTask>> tasks = {
        session->dataTaskWithRequest(requestFor(server.baseUrl() + "/1")),
        session->downloadTaskWithRequest(requestFor(server.baseUrl() + "/2")),
        session->uploadTaskWithRequestFromData(requestFor(server.baseUrl() + "/3"), "body"),
        session->dataTaskWithRequest(requestFor(server.baseUrl() + "/never-resumed")),
    };
    // All four count as open, the never-resumed one included.
    recorder->expectOpen(int(tasks.size()));
    // Resumes all but the last task.
    for (size_t i = 0; i + 1 < tasks.size(); ++i) tasks[i]->resume();
    // Waits until the three running tasks have reached the server, so each is cancelled
    // mid-request.
    ASSERT_TRUE(server.waitForRequests(3, kWaitMs));
    session->invalidateAndCancel();
    Error error;
    // After invalidation the factories refuse with -999.
    EXPECT_FALSE(session->dataTaskWithRequest(requestFor(server.baseUrl() + "/after"), &error));
    EXPECT_EQ(error.code(), -999);
    // Waits for the invalidation event.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder->sessionEvents().isEmpty(); }, kWaitMs));
    // The session lets its delegate go right after the event, on the delegate queue.
    ASSERT_TRUE(delegateQueueCaughtUp(session));
    for (const auto& task : tasks) {
        const auto log = recorder->logOf(task);
        // Every task, the never-resumed one included, completes exactly once with -999.
        EXPECT_EQ(log.completions, 1);
        ASSERT_TRUE(log.error.has_value());
        EXPECT_EQ(log.error->code(), -999);
        EXPECT_EQ(task->state(), URLSessionTask::State::Completed);
    }
    EXPECT_EQ(recorder->sessionEvents(), QStringList{"invalid"});
    EXPECT_FALSE(recorder->invalidAfterOpenTasks());
    EXPECT_FALSE(session->delegate());
    EXPECT_TRUE(partialFiles().isEmpty());
    EXPECT_TRUE(recorder->faults().isEmpty()) << recorder->faults().join(", ").toStdString();
}

TEST_F(URLSessionTest, FinishTasksAndInvalidateLetsRunningTasksEnd) {
    // The answer stays held until the session is invalidated, so the task is still running.
    const auto gate = std::make_shared<support::ReplyGate>();
    LoopbackServer server(support::answerWith("done", gate));
    makeSession();
    // Created before invalidation, since afterwards the factories refuse.
    auto task = session->dataTaskWithRequest(requestFor(server.baseUrl() + "/"));
    recorder->expectOpen(1);
    task->resume();
    // Invalidated at once, yet the running task is left to finish.
    session->finishTasksAndInvalidate();
    EXPECT_TRUE(session->isInvalidated());
    // The answer is released only after invalidation.
    gate->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder->sessionEvents().isEmpty(); }, kWaitMs));
    EXPECT_FALSE(recorder->logOf(task).error.has_value());
    EXPECT_EQ(recorder->logOf(task).data, "done");
    EXPECT_FALSE(recorder->invalidAfterOpenTasks());
}

TEST_F(URLSessionTest, TaskListsByKindOnTheDelegateQueueAndAtOnce) {
    makeSession();
    // Port 1 URLs; none of these tasks is resumed, so no connection is made.
    auto data = session->dataTaskWithRequest(requestFor("http://127.0.0.1:1/a"));
    auto upload = session->uploadTaskWithRequestFromData(requestFor("http://127.0.0.1:1/b"), "x");
    auto download = session->downloadTaskWithRequest(requestFor("http://127.0.0.1:1/c"));
    std::atomic<bool> answered{false};
    std::atomic<bool> onDelegateQueue{false};
    // -1 marks counts the handler never set.
    qsizetype counts[3] = {-1, -1, -1};
    session->getTasksWithCompletionHandler(
        [&](const QList<std::shared_ptr<URLSessionDataTask>>& d,
            const QList<std::shared_ptr<URLSessionUploadTask>>& u,
            const QList<std::shared_ptr<URLSessionDownloadTask>>& w) {
            counts[0] = d.size();
            counts[1] = u.size();
            counts[2] = w.size();
            // The handler must run off the application's main thread.
            onDelegateQueue = QThread::currentThread() != qApp->thread();
            answered = true;
        });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered.load(); }, kWaitMs));
    EXPECT_TRUE(onDelegateQueue.load());
    EXPECT_EQ(counts[0], 1);
    EXPECT_EQ(counts[1], 1);
    EXPECT_EQ(counts[2], 1);
    // allTasks is answered at once, in creation order for the two tasks compared.
    const auto all = session->allTasks();
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all[0], data);
    EXPECT_EQ(all[2], download);
}

TEST_F(URLSessionTest, DataTaskAnswersAreCapped) {
    LoopbackServer server([](const HttpRequestRecord& r) {
        HttpReply reply;
        // One byte over the cap.
        constexpr qint64 size = URLSession::MaximumDataTaskResponseLength + 1;
        const bool announced = r.target == "/announced";
        // A hand-written answer, with or without Content-Length, sent in 256 KiB slices.
        reply.raw = [announced](const support::RawWriter& out) {
            QByteArray head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
            if (announced) head += "Content-Length: " + QByteArray::number(size) + "\r\n";
            // A false return means the connection is gone, and the writer stops.
            if (!out.send(head + "\r\n")) return;
            // The last slice is shortened so exactly size bytes are sent.
            const QByteArray slice(256 * 1024, 'z');
            for (qint64 sent = 0; sent < size; sent += slice.size())
                if (!out.send(slice.left(int(qMin<qint64>(slice.size(), size - sent))))) return;
        };
        return reply;
    });
    makeSession();
    // The data event is reported as not implemented, so no bytes are handed to the delegate during
    // the transfer.
    recorder->notImplemented.insert(Event::DataTaskDidReceiveData);
    // Both the announced and the unannounced answer end with -1103.
    for (const char* path : {"/announced", "/unannounced"}) {
        auto task = session->dataTaskWithRequest(requestFor(server.baseUrl() + path));
        task->resume();
        ASSERT_TRUE(recorder->waitCompleted(task)) << path;
        ASSERT_TRUE(recorder->logOf(task).error.has_value()) << path;
        EXPECT_EQ(recorder->logOf(task).error->code(), -1103) << path;
        // The task stops at most one byte past the cap.
        EXPECT_LE(task->countOfBytesReceived(), URLSession::MaximumDataTaskResponseLength + 1);
    }
}

TEST_F(URLSessionTest, ResourceTimeLimitEndsADripFedAnswer) {
    LoopbackServer server([](const HttpRequestRecord&) {
        HttpReply reply;
        // Announces 100000 bytes and feeds them slowly, so the answer outlasts the resource limit.
        reply.raw =
            support::drip("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "x", 50, 100000);
        return reply;
    });
    auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
    // A 1-second limit on a task's whole run.
    configuration.setTimeoutIntervalForResource(1.0);
    makeSession(configuration);
    for (auto task : std::initializer_list<std::shared_ptr<URLSessionTask>>{
             session->dataTaskWithRequest(requestFor(server.baseUrl() + "/")),
             session->downloadTaskWithRequest(requestFor(server.baseUrl() + "/"))}) {
        task->resume();
        ASSERT_TRUE(recorder->waitCompleted(task));
        ASSERT_TRUE(recorder->logOf(task).error.has_value());
        EXPECT_EQ(recorder->logOf(task).error->code(), -1001);
        // Bytes did arrive, so the limit ends a task that is still receiving.
        EXPECT_GT(task->countOfBytesReceived(), 0);
    }
    // The download's partial file is removed too.
    EXPECT_TRUE(partialFiles().isEmpty());
}

// "/from" answers 302 to "/to" (body "moved"); anything else answers "arrived".
HttpReply redirectFromTo(const HttpRequestRecord& r) {
    HttpReply reply;
    // Any other target, "/to" included, answers 200 with "arrived".
    if (r.target == "/from") {
        reply.status = 302;
        reply.headers.append({QByteArray("Location"), QByteArray("/to")});
        reply.body = "moved";
    } else {
        reply.body = "arrived";
    }
    return reply;
}

TEST_F(URLSessionTest, RedirectsAndResponsesAskTheDelegateWhenItImplementsThem) {
    LoopbackServer server(redirectFromTo);
    makeSession();
    // Followed by default.
    auto followed = session->dataTaskWithRequest(requestFor(server.baseUrl() + "/from"));
    followed->resume();
    ASSERT_TRUE(recorder->waitCompleted(followed));
    EXPECT_EQ(recorder->logOf(followed).data, "arrived");
    // currentRequest follows the redirect; originalRequest keeps what was asked.
    EXPECT_EQ(followed->currentRequest().url().path(), "/to");
    EXPECT_EQ(followed->originalRequest().url().path(), "/from");

    // Stopped: the redirect answer is the task's answer.
    recorder->redirect = [](const HTTPURLResponse&, const URLRequest&,
                            URLSessionDelegate::RedirectCompletionHandler handler) {
        // An empty answer stops at the redirect.
        handler(std::nullopt);
    };
    auto stopped = session->dataTaskWithRequest(requestFor(server.baseUrl() + "/from"));
    stopped->resume();
    ASSERT_TRUE(recorder->waitCompleted(stopped));
    EXPECT_EQ(stopped->response()->statusCode(), 302);
    EXPECT_EQ(recorder->flow(stopped).first(), "redirect 302");

    // Sent somewhere the session does not load: refused.
    recorder->redirect = [](const HTTPURLResponse&, const URLRequest& proposed,
                            URLSessionDelegate::RedirectCompletionHandler handler) {
        URLRequest elsewhere = proposed;
        // A redirect to a file URL is refused with -1002, as the factories refuse it.
        elsewhere.setURL(QUrl("file:///etc/passwd"));
        handler(elsewhere);
    };
    auto refused = session->dataTaskWithRequest(requestFor(server.baseUrl() + "/from"));
    refused->resume();
    ASSERT_TRUE(recorder->waitCompleted(refused));
    ASSERT_TRUE(recorder->logOf(refused).error.has_value());
    // Checked only for its error.
    EXPECT_EQ(recorder->logOf(refused).error->code(), -1002);

    // A response the delegate cancels ends the task with -999 and no data.
    recorder->redirect = nullptr;
    // Cancels every response.
    recorder->disposition = [] { return URLSessionResponseDisposition::Cancel; };
    auto cancelled = session->dataTaskWithRequest(requestFor(server.baseUrl() + "/to"));
    cancelled->resume();
    ASSERT_TRUE(recorder->waitCompleted(cancelled));
    // A cancelled response leads straight to completion, with no data or cache events.
    EXPECT_EQ(recorder->flow(cancelled), (QStringList{"response 200", "complete"}));
    EXPECT_EQ(recorder->logOf(cancelled).error->code(), -999);
    EXPECT_TRUE(recorder->faults().isEmpty()) << recorder->faults().join(", ").toStdString();
}

// A redirect answer kept as the final one is still a response the delegate judges: the task
// ends only with the delegate's answer about it.
TEST_F(URLSessionTest, KeptRedirectAnswerWaitsForTheResponseAnswer) {
    // Every redirect is stopped, so the 302 becomes the final response.
    LoopbackServer server(redirectFromTo);
    makeSession();
    // Stops every redirect.
    recorder->redirect = [](const HTTPURLResponse&, const URLRequest&,
                            URLSessionDelegate::RedirectCompletionHandler handler) {
        handler(std::nullopt);
    };
    struct Case {
        URLSessionResponseDisposition disposition;
        std::optional<int> errorCode;
    };
    for (const Case& c : {Case{URLSessionResponseDisposition::Cancel, -999},
                          Case{URLSessionResponseDisposition::Allow, std::nullopt}}) {
        SCOPED_TRACE(int(c.disposition));
        // c stays alive for the loop iteration that uses this hook.
        recorder->disposition = [&c] { return c.disposition; };
        auto task = session->dataTaskWithRequest(requestFor(server.baseUrl() + "/from"));
        task->resume();
        ASSERT_TRUE(recorder->waitCompleted(task));
        const Recorder::TaskLog log = recorder->logOf(task);
        // The stopped redirect is still offered as a response before the task completes.
        EXPECT_EQ(recorder->flow(task), (QStringList{"redirect 302", "response 302", "complete"}));
        EXPECT_EQ(log.completions, 1);
        ASSERT_EQ(log.error.has_value(), c.errorCode.has_value());
        if (c.errorCode) {
            EXPECT_EQ(log.error->code(), *c.errorCode);
        }
        ASSERT_TRUE(task->response().has_value());
        EXPECT_EQ(task->response()->statusCode(), 302);
        EXPECT_EQ(task->currentRequest().url().path(), "/from");
        EXPECT_TRUE(log.data.isEmpty());
    }
    // The redirect is never followed.
    for (const HttpRequestRecord& r : server.requests()) EXPECT_EQ(r.target, "/from");
    EXPECT_TRUE(recorder->faults().isEmpty()) << recorder->faults().join(", ").toStdString();
}

// A request time-out longer than a timer counts (here 2^32 + 1 ms, which a 32-bit count
// would read as 1 ms) still leaves a question open until it is answered.
TEST_F(URLSessionTest, VeryLongTimeOutKeepsAQuestionOpenUntilAnswered) {
    LoopbackServer server([](const HttpRequestRecord&) {
        HttpReply reply;
        reply.body = "arrived";
        return reply;
    });
    makeSession();
    // asked tells the test the response is being judged; release lets the judgement finish.
    std::atomic<bool> asked{false}, release{false};
    // The hook holds the delegate queue until release is set, or cancels after kWaitMs.
    recorder->disposition = [&] {
        asked = true;
        return QTest::qWaitFor([&] { return release.load(); }, kWaitMs)
                   ? URLSessionResponseDisposition::Allow
                   : URLSessionResponseDisposition::Cancel;
    };
    URLRequest request = requestFor(server.baseUrl() + "/");
    request.setTimeoutInterval(4294967.297);
    auto task = session->dataTaskWithRequest(request);
    task->resume();
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked.load(); }, kWaitMs));
    // The network thread runs on while the answer is held.
    ASSERT_TRUE(networkThreadCaughtUp());
    ASSERT_TRUE(networkThreadCaughtUp());
    // Allowed only after the network thread has been shown to run twice.
    release = true;
    ASSERT_TRUE(recorder->waitCompleted(task));
    EXPECT_FALSE(recorder->logOf(task).error.has_value());
    EXPECT_EQ(recorder->logOf(task).data, "arrived");
    EXPECT_TRUE(recorder->faults().isEmpty()) << recorder->faults().join(", ").toStdString();
}

TEST_F(URLSessionTest, EveryTlsConnectionIsJudgedByTheSessionAndThePoolCanBeDropped) {
    const auto ca = support::makeCertificateAuthority(QStringLiteral("Test CA"));
    const auto leaf =
        support::makeLeafCertificate(ca, QStringLiteral("localhost"), {"localhost"}, {"127.0.0.1"});
    // The server presents the leaf followed by the CA.
    LoopbackServer server(
        support::answerWith("secret page"),
        support::TlsIdentity{leaf.certificatePem + ca.certificatePem, leaf.keyPem});
    const QString url = server.baseUrl() + "/";

    // No delegate answer: the system's validation, which does not know the test CA.
    makeSession();
    auto untrusted = session->dataTaskWithRequest(requestFor(url));
    untrusted->resume();
    ASSERT_TRUE(recorder->waitCompleted(untrusted));
    ASSERT_TRUE(recorder->logOf(untrusted).error.has_value());
    EXPECT_EQ(recorder->logOf(untrusted).error->code(), -1202);
    // The refused TLS connection sends no HTTP request.
    EXPECT_TRUE(server.requests().empty());

    // The session-level event judges the chain; a pooled connection is not judged again.
    std::atomic<int> challenges{0};
    // Checked by the hook; the later hooks replace it without reading it.
    std::atomic<bool> accept{true};
    // The session-level challenge event takes the challenge.
    recorder->sessionLevelChallenge = true;
    recorder->challenge = [&](const URLAuthenticationChallenge& c,
                              URLSessionDelegate::ChallengeCompletionHandler handler) {
        ++challenges;
        // Accepting passes a credential built from the server's own chain.
        if (accept)
            handler(URLSessionAuthChallengeDisposition::UseCredential,
                    URLCredential::credentialForTrust(c.protectionSpace().serverTrustChain));
        else
            handler(URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge,
                    std::nullopt);
    };
    // Both tasks succeed; the second reuses the pooled connection.
    for (int i = 0; i < 2; ++i) {
        auto task = session->dataTaskWithRequest(requestFor(url));
        task->resume();
        ASSERT_TRUE(recorder->waitCompleted(task));
        EXPECT_FALSE(recorder->logOf(task).error.has_value())
            << recorder->logOf(task).error->description().toStdString();
        EXPECT_EQ(recorder->logOf(task).data, "secret page");
    }
    // One judgement for two tasks.
    EXPECT_EQ(challenges.load(), 1);
    // UseCredential without a credential is no acceptance of an unknown chain.
    session->resetConnectionPool();
    // After the pool reset the next connection is new and is judged again.
    recorder->challenge = [&](const URLAuthenticationChallenge&,
                              URLSessionDelegate::ChallengeCompletionHandler handler) {
        ++challenges;
        handler(URLSessionAuthChallengeDisposition::UseCredential, std::nullopt);
    };
    auto bare = session->dataTaskWithRequest(requestFor(url));
    bare->resume();
    ASSERT_TRUE(recorder->waitCompleted(bare));
    ASSERT_TRUE(recorder->logOf(bare).error.has_value());
    EXPECT_EQ(recorder->logOf(bare).error->code(), -1202);
    // The new connection was judged once more and refused with -1202.
    EXPECT_EQ(challenges.load(), 2);
    // After a policy change the pool is dropped: the next request is judged (and refused).
    accept = false;
    // Cancels every challenge.
    recorder->challenge = [&](const URLAuthenticationChallenge&,
                              URLSessionDelegate::ChallengeCompletionHandler handler) {
        ++challenges;
        handler(URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, std::nullopt);
    };
    // Dropping the pool forces a new connection for the next task.
    session->resetConnectionPool();
    auto refused = session->dataTaskWithRequest(requestFor(url));
    refused->resume();
    ASSERT_TRUE(recorder->waitCompleted(refused));
    ASSERT_TRUE(recorder->logOf(refused).error.has_value());
    // A cancelled challenge ends the task with -1012.
    EXPECT_EQ(recorder->logOf(refused).error->code(), -1012);
    EXPECT_EQ(challenges.load(), 3);
    // Only the two accepted tasks reached the server.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(recorder->faults().isEmpty()) << recorder->faults().join(", ").toStdString();
}

TEST_F(URLSessionTest, ChallengeHandlerDroppedUncalledCancelsTheChallenge) {
    // Without Authorization the server answers 401 with a Basic challenge; with it, it echoes the
    // header back.
    LoopbackServer server([](const HttpRequestRecord& r) {
        HttpReply reply;
        if (r.header("Authorization").isEmpty()) {
            reply.status = 401;
            reply.headers.append(
                {QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"lectures\"")});
        } else {
            reply.body = r.header("Authorization");
        }
        return reply;
    });
    makeSession();
    // The handler is dropped without being called.
    recorder->challenge = [](const URLAuthenticationChallenge&,
                             URLSessionDelegate::ChallengeCompletionHandler) {};
    auto dropped = session->dataTaskWithRequest(requestFor(server.baseUrl() + "/"));
    dropped->resume();
    ASSERT_TRUE(recorder->waitCompleted(dropped));
    ASSERT_TRUE(recorder->logOf(dropped).error.has_value());
    // A dropped handler ends the task as a cancelled challenge does, with -1012.
    EXPECT_EQ(recorder->logOf(dropped).error->code(), -1012);

    recorder->challenge = [](const URLAuthenticationChallenge&,
                             URLSessionDelegate::ChallengeCompletionHandler handler) {
        // Answering with a user and password lets the session retry with Basic credentials.
        handler(URLSessionAuthChallengeDisposition::UseCredential,
                URLCredential::credentialWithUser("ann", "pw", URLCredential::Persistence::None));
    };
    auto answered = session->dataTaskWithRequest(requestFor(server.baseUrl() + "/"));
    answered->resume();
    ASSERT_TRUE(recorder->waitCompleted(answered));
    // The server echoes "Basic " followed by base64 of ann:pw.
    EXPECT_EQ(recorder->logOf(answered).data, "Basic " + QByteArray("ann:pw").toBase64());
    EXPECT_EQ(recorder->flow(answered).first(), "challenge");
}

TEST(URLSessionConfigurationTest, KindsCopiesAndArchives) {
    // Only the background form carries an identifier.
    const auto identified =
        URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("lectures");
    EXPECT_EQ(identified.identifier(), QString("lectures"));
    EXPECT_FALSE(URLSessionConfiguration::defaultSessionConfiguration().identifier());
    EXPECT_EQ(URLSessionConfiguration::ephemeralSessionConfiguration().kind(),
              URLSessionConfiguration::Kind::Ephemeral);

    // The copy is changed without touching identified.
    auto configuration = identified;
    configuration.setHTTPAdditionalHeaders({{"X-Site", "QXDE"}, {"Accept-Language", "ko"}});
    configuration.setTimeoutIntervalForRequest(12.5);
    configuration.setHTTPShouldSetCookies(false);
    // An archive read back compares equal to what was archived.
    const QByteArray archive = configuration.archive();
    const auto back = URLSessionConfiguration::fromArchive(archive);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == configuration);
    EXPECT_FALSE(identified == configuration);  // a copy is independent

    // One byte of the archive is altered.
    QByteArray otherVersion = archive;
    otherVersion[7] = char(2);
    // Empty input, text, an archive one byte short or one byte long and the altered archive are
    // all refused.
    for (const QByteArray& bad : {QByteArray(), QByteArray("garbage"),
                                  archive.left(archive.size() - 1), archive + "x", otherVersion})
        EXPECT_FALSE(URLSessionConfiguration::fromArchive(bad).has_value());
}

TEST(URLSessionConfigurationTest, SessionKeepsItsConfigurationAndAddsItsHeaders) {
    // The server echoes X-Site and Accept, joined by "|".
    LoopbackServer server([](const HttpRequestRecord& r) {
        HttpReply reply;
        reply.body = r.header("X-Site") + "|" + r.header("Accept");
        return reply;
    });
    auto configuration =
        URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("id");
    // Headers the session adds to its requests.
    configuration.setHTTPAdditionalHeaders({{"X-Site", "QXDE"}, {"Accept", "text/plain"}});
    auto recorder = std::make_shared<Recorder>();
    auto session = URLSession::sessionWithConfiguration(configuration, recorder, nullptr);
    EXPECT_EQ(session->configuration().identifier(), QString("id"));
    // The session's own delegate queue runs one operation at a time.
    EXPECT_EQ(session->delegateQueue()->maxConcurrentOperationCount(), 1);
    URLRequest request(QUrl(server.baseUrl() + "/"));
    // The request's own Accept wins over the configuration's.
    request.setValue("application/json", "Accept");
    auto task = session->dataTaskWithRequest(request);
    task->resume();
    ASSERT_TRUE(recorder->waitCompleted(task));
    EXPECT_EQ(recorder->logOf(task).data, "QXDE|application/json");
    // This test has no fixture, so it invalidates and waits for the delegate to be released
    // itself.
    session->finishTasksAndInvalidate();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !session->delegate(); }, kWaitMs));
}

TEST(HTTPURLResponseLengthTest, ContentLengthIsDigitsOnly) {
    // Each text and its expected length, -1 meaning refused.
    struct Case {
        const char* text;
        qint64 length;
    };
    // Surrounding spaces are allowed; signs, decimals, hex, lists, exponents, trailing letters and
    // non-ASCII digits are refused. Eighteen nines fit in qint64, nineteen overflow it and are
    // refused.
    for (const Case& c :
         {Case{"0", 0}, Case{"1000", 1000}, Case{" 42 ", 42},
          Case{"999999999999999999", 999999999999999999LL}, Case{"", -1}, Case{"+5", -1},
          Case{"-5", -1}, Case{"5.0", -1}, Case{"0x10", -1}, Case{"5, 5", -1}, Case{"1e3", -1},
          Case{"12abc", -1}, Case{"9999999999999999999", -1}, Case{"٣", -1}}) {
        EXPECT_EQ(HTTPURLResponse::parseContentLength(QString::fromUtf8(c.text)), c.length)
            << c.text;
        // The same text read from a Content-Length header gives the same result.
        const HTTPURLResponse response(QUrl("http://h/"), 200, {{"Content-Length", c.text}});
        EXPECT_EQ(response.expectedContentLength(), c.length) << c.text;
    }
}

TEST(HTTPURLResponseLengthTest, SuggestedFileNameIsASafeBaseName) {
    struct Case {
        const char* disposition;
        const char* url;
        const char* name;
    };
    // Paths and backslash separators reduce to the last part, a tab is removed, ".." falls back to
    // the URL's last part, and a URL without a usable last part gives "unknown".
    for (const Case& c : {Case{"attachment; filename=\"../../.bashrc\"", "http://h/x", ".bashrc"},
                          Case{"attachment; filename=\"..\"", "http://h/clip.mp4", "clip.mp4"},
                          Case{"attachment; filename=\"a\\\\..\\\\b.txt\"", "http://h/", "b.txt"},
                          Case{"attachment; filename=\"/etc/passwd\"", "http://h/", "passwd"},
                          Case{"attachment; filename=\"x\ty.mp4\"", "http://h/", "xy.mp4"},
                          Case{"", "http://h/dir/..", "unknown"}, Case{"", "http://h/", "unknown"},
                          Case{"", "http://h/a/b.mp4", "b.mp4"}}) {
        QList<QPair<QString, QString>> headers;
        // An empty disposition adds no header.
        if (*c.disposition)
            headers.append(
                {QStringLiteral("Content-Disposition"), QString::fromUtf8(c.disposition)});
        const HTTPURLResponse response(QUrl(c.url), 200, headers);
        EXPECT_EQ(response.suggestedFilename(), QString(c.name)) << c.disposition << c.url;
    }
    // A 300-character ASCII name is cut to 255.
    EXPECT_EQ(HTTPURLResponse::safeFileName(QString(300, 'a')).size(), 255);
    // Long names of multi-byte characters are cut on a character boundary.
    for (const QString& unit :
         {QString::fromUtf8("\xF0\x9F\x98\x80"), QString::fromUtf8("\xC3\xA9"),
          QString::fromUtf8("\xE2\x82\xAC"), QString::fromUtf8("a\xF0\x9F\x8E\xAC")}) {
        // Units of 4, 2, 3 and 1+4 UTF-8 bytes, each repeated far past 255 bytes.
        const QString name = unit.repeated(1000);
        const QString safe = HTTPURLResponse::safeFileName(name);
        const QByteArray bytes = safe.toUtf8();
        EXPECT_LE(bytes.size(), 255) << unit.toStdString();
        // A cut on a character boundary loses fewer than 5 bytes: four-byte characters stop at 63,
        // 252 bytes, since a 64th would make 256.
        EXPECT_GT(bytes.size(), 250) << unit.toStdString();
        EXPECT_EQ(QString::fromUtf8(bytes), safe) << unit.toStdString();  // no lone surrogate
        // The safe name is a prefix of the original, so nothing was changed, only cut.
        EXPECT_TRUE(name.startsWith(safe)) << unit.toStdString();
    }
}

}  // namespace
