/*
 * Drives BVURLSessionManager through real transfers against LoopbackServer instances, plain and
 * TLS, and checks what reaches the completion handlers, the notifications, the progress objects
 * and the event blocks. Each test builds a manager with init() or from a configuration, holds a
 * SessionGuard for its scope, and makes tasks through the manager's factories, which hand them
 * back suspended so the test resumes them itself. CompletionRecorder and NotificationRecorder
 * gather outcomes that arrive on other queues, and the tests wait on them with time limits before
 * asserting. Table-driven cases share one server or manager across a loop, so recorders are made
 * afresh in each pass.
 */
#include "http/BVURLSessionManager.h"

#include "SessionTestSupport.h"
#include "http/BVHTTPRequestOperation.h"
#include "http/BVJSONResponseSerializer.h"
#include "platform/InputStream.h"
#include "platform/URLSessionDataTask.h"
#include "platform/URLSessionDownloadTask.h"
#include "platform/URLSessionUploadTask.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/NotificationRecorder.h"
#include "tests/support/TestCertificates.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

using support::HttpReply;
using support::HttpRequestRecord;
using support::LoopbackServer;
using support::patternBytes;
using support::typedReply;

namespace {

// Builds a request for the URL string with nothing else set; callers change the returned copy,
// such as its method or headers, without touching any other request.
URLRequest requestFor(const QString& url) {
    return URLRequest(QUrl(url));
}

// Gives the whole content of the file, or an empty array when it cannot be opened, so a missing
// destination compares unequal to any non-empty expected body instead of throwing.
QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

}  // namespace

// A data task from start to end: the handler on the main queue with the decoded answer, then
// the finish notification with its user information; the progress of a data task stays 0/0,
// and the task's delegate goes with its completion.
TEST(BVURLSessionManagerTest, DataTaskCompletesThenPostsTheFinishNotification) {
    // Every request gets the same JSON body, which the manager's default serializer decodes into a
    // map holding the list [1, 2].
    LoopbackServer server([](const HttpRequestRecord&) { return typedReply("{\"a\":[1,2]}"); });
    // A manager from init() keeps the default JSON response serializer; the copy test below finds
    // that class name on a manager whose serializer was never set.
    auto manager = BVURLSessionManager::init();
    SessionGuard guard(manager);
    support::NotificationRecorder notifications({BVNetworkingTaskDidCompleteNotification});
    CompletionRecorder completion;
    // Set inside the handler: true when the recorder had seen no finish notification yet, which is
    // how the test proves the handler ran before the notification was posted.
    std::atomic<bool> handlerBeforeNotification{false};
    auto task = manager->dataTaskWithRequest(
        requestFor(server.baseUrl() + "/d"),
        [&, inner = completion.handler()](const std::optional<HTTPURLResponse>& response,
                                          const QVariant& object,
                                          const std::optional<Error>& error) {
            // An empty seen() list at this point means the finish notification for this task has
            // not been delivered yet.
            handlerBeforeNotification = notifications.seen().isEmpty();
            inner(response, object, error);
        });
    ASSERT_NE(task, nullptr);
    // Factories never start the task, so nothing reaches the server until resume() below.
    EXPECT_EQ(task->state(), URLSessionTask::State::Suspended);  // never resumed by a factory
    // Each task made by the manager carries the manager's own task description, the same string
    // the description test expects as the manager's address printed with %p.
    EXPECT_EQ(task->taskDescription(), manager->taskDescriptionForSessionTasks());
    // The progress is fetched before resuming; for a data task the download and upload progress
    // lookups hand back one and the same object.
    const auto progress = manager->downloadProgressForTask(task);
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(manager->uploadProgressForTask(task), progress);
    task->resume();

    // Waits until the finish notification for this very task pointer arrives, so every check below
    // reads a completed outcome.
    ASSERT_TRUE(notifications.waitFor(BVNetworkingTaskDidCompleteNotification, task.get()));
    const TaskOutcome outcome = completion.outcome();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.onMain);
    EXPECT_TRUE(handlerBeforeNotification);
    EXPECT_FALSE(outcome.error.has_value());
    ASSERT_TRUE(outcome.response.has_value());
    EXPECT_EQ(outcome.response->statusCode(), 200);
    // The JSON array decodes into a QVariantList of integers, which compares equal to the list
    // built here.
    EXPECT_EQ(outcome.responseObject.toMap().value("a"), QVariant(QVariantList{1, 2}));

    const auto seen = notifications.first(BVNetworkingTaskDidCompleteNotification, task.get());
    EXPECT_TRUE(seen->onMain);
    const QVariantMap& info = seen->userInfo;
    // The serializer in the user information is compared by pointer, so it must be the manager's
    // own instance, not a copy.
    EXPECT_EQ(info.value(BVNetworkingTaskDidCompleteResponseSerializerKey)
                  .value<std::shared_ptr<BVHTTPResponseSerializer>>(),
              manager->responseSerializer());
    // The raw body is handed over unchanged, byte for byte as the server sent it.
    EXPECT_EQ(info.value(BVNetworkingTaskDidCompleteResponseDataKey).toByteArray(),
              "{\"a\":[1,2]}");
    EXPECT_EQ(info.value(BVNetworkingTaskDidCompleteSerializedResponseKey), outcome.responseObject);
    // A successful data task puts neither an error nor an asset path into the user information.
    EXPECT_FALSE(info.contains(BVNetworkingTaskDidCompleteErrorKey));
    EXPECT_FALSE(info.contains(BVNetworkingTaskDidCompleteAssetPathKey));

    // Even after the body arrived, a data task's progress keeps total and completed at zero.
    EXPECT_EQ(progress->totalUnitCount(), 0);
    EXPECT_EQ(progress->completedUnitCount(), 0);
    // Completion drops the per-task delegate, so the manager keeps no entry for this task
    // afterwards.
    EXPECT_EQ(manager->delegateForTask(task), nullptr);
}

// The finish notification's user information for the other outcomes: an empty body still
// gives an empty data object; a refused answer puts the serializer's error there; a transport
// error puts the task's error there and runs no serializer.
TEST(BVURLSessionManagerTest, FinishNotificationCarriesDataAndErrorsAsTheOutcomeGoes) {
    // Routes by target: a 204 with an empty body, a 404 with JSON, and for any other target a
    // reply that drops the connection without answering, which gives the task a transport error.
    LoopbackServer server([](const HttpRequestRecord& r) {
        if (r.target == "/empty") return typedReply("", "text/plain", 204);
        if (r.target == "/missing") return typedReply("{}", "application/json", 404);
        HttpReply dropped;
        dropped.dropConnection = true;
        return dropped;
    });
    // One row per outcome: the path to fetch, whether the data key must be present, the error
    // domain expected if any, and whether a serialized object must be present.
    struct Case {
        const char* path;
        bool hasData;
        std::optional<QString> errorDomain;
        bool hasObject;
    };
    // The plain serializer hands every body back, refused or not.
    const QList<Case> cases = {
        {"/empty", true, std::nullopt, true},
        {"/missing", true, QStringLiteral("com.brivaloe.error.serialization.response"), true},
        {"/dropped", true, QStringLiteral("NSURLErrorDomain"), false},
    };
    // One manager serves all three rows; only the recorders are made again for each row.
    auto manager = BVURLSessionManager::init();
    SessionGuard guard(manager);
    // The plain serializer keeps the 404 case meaningful: it still hands the body back while
    // refusing the status, so both an object and a serialization error appear.
    manager->setResponseSerializer(BVHTTPResponseSerializer::serializer());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A fresh recorder for each row so first() can only find this row's notification.
        support::NotificationRecorder notifications({BVNetworkingTaskDidCompleteNotification});
        CompletionRecorder completion;
        auto task = manager->dataTaskWithRequest(requestFor(server.baseUrl() + c.path),
                                                 completion.handler());
        ASSERT_NE(task, nullptr);
        task->resume();
        // The finish notification, not the handler, is awaited; the handler's outcome is read
        // afterwards.
        ASSERT_TRUE(notifications.waitFor(BVNetworkingTaskDidCompleteNotification, task.get()));
        const QVariantMap info =
            notifications.first(BVNetworkingTaskDidCompleteNotification, task.get())->userInfo;
        EXPECT_TRUE(info.contains(BVNetworkingTaskDidCompleteResponseSerializerKey));
        // Every row expects the data key, including the dropped connection, where no body arrived
        // at all.
        EXPECT_EQ(info.contains(BVNetworkingTaskDidCompleteResponseDataKey), c.hasData);
        if (c.hasData) {
            // Checked as a QByteArray type, so an empty body must still be stored as an empty byte
            // array and not as an invalid QVariant.
            EXPECT_EQ(info.value(BVNetworkingTaskDidCompleteResponseDataKey).metaType(),
                      QMetaType::fromType<QByteArray>());
        }
        // Only the dropped connection lacks a serialized object, since no serializer runs after a
        // transport error.
        EXPECT_EQ(info.contains(BVNetworkingTaskDidCompleteSerializedResponseKey), c.hasObject);
        const TaskOutcome outcome = completion.outcome();
        EXPECT_EQ(outcome.calls, 1);
        if (c.errorDomain) {
            ASSERT_TRUE(outcome.error.has_value());
            // The refused 404 reports the serializer's domain; the dropped connection reports the
            // platform's URL error domain.
            EXPECT_EQ(outcome.error->domain(), *c.errorDomain);
            // The notification's error must equal the error the completion handler received.
            EXPECT_EQ(info.value(BVNetworkingTaskDidCompleteErrorKey).value<Error>(),
                      *outcome.error);
        } else {
            EXPECT_FALSE(outcome.error.has_value());
            EXPECT_FALSE(info.contains(BVNetworkingTaskDidCompleteErrorKey));
        }
    }
}

// Uploads: the progress total at registration is the body size, or the request's strict
// "Content-Length" when the size is unknown, else -1; while sending, the progress and the
// send block follow the bytes, with the same replaced total.
TEST(BVURLSessionManagerTest, UploadProgressTotalsAndSendEvents) {
    // Every request, whatever its body, gets an empty JSON object back.
    LoopbackServer server([](const HttpRequestRecord&) { return typedReply("{}"); });
    auto manager = BVURLSessionManager::init();
    SessionGuard guard(manager);
    // A 200000-byte patterned body, the size the progress total and the send block must report.
    const QByteArray body = patternBytes(200000);
    // The mutex guards the list and counter because the send block may be called from another
    // thread than the test's.
    std::mutex mutex;
    QList<qint64> blockTotals;
    qint64 lastSent = 0;
    // Records each expected total and keeps the latest total sent, so the test can check both
    // every reported total and the final byte count.
    manager->setTaskDidSendBodyDataBlock(
        [&](const auto&, const auto&, qint64, qint64 totalSent, qint64 totalExpected) {
            std::lock_guard lock(mutex);
            blockTotals.append(totalExpected);
            lastSent = totalSent;
        });

    // From data: the total is the body's size from the start.
    {
        std::shared_ptr<Progress> progress;
        CompletionRecorder completion;
        // The request is built by a lambda called in place, giving a POST request as a temporary
        // argument; the progress out-parameter is filled during the call.
        auto task = manager->uploadTaskWithRequestFromData(
            [&] {
                auto r = requestFor(server.baseUrl() + "/up");
                r.setHTTPMethod("POST");
                return r;
            }(),
            body, &progress, completion.handler());
        ASSERT_NE(task, nullptr);
        ASSERT_NE(progress, nullptr);
        // The out-parameter holds the same progress object the manager registered for the task.
        EXPECT_EQ(progress, manager->uploadProgressForTask(task));
        // The total is already 200000 at registration, before any byte has been sent.
        EXPECT_EQ(progress->totalUnitCount(), body.size());
        task->resume();
        // Waits for the handler before reading the recorded totals, so the send events have all
        // been delivered.
        ASSERT_TRUE(completion.wait());
        EXPECT_FALSE(completion.outcome().error.has_value());
        EXPECT_EQ(progress->totalUnitCount(), body.size());
        EXPECT_EQ(progress->completedUnitCount(), body.size());
        std::lock_guard lock(mutex);
        EXPECT_EQ(lastSent, body.size());
        ASSERT_FALSE(blockTotals.isEmpty());
        // Every send callback reported 200000 as the expected total, never a different or unknown
        // value.
        for (qint64 total : blockTotals) EXPECT_EQ(total, body.size());
    }
    // The server must have recorded the upload, and its recorded body must equal the sent bytes.
    ASSERT_TRUE(server.waitForRequests(1, 60000));
    EXPECT_EQ(server.requests().front().body, body);

    // Streamed: the total comes from a strict "Content-Length" header, else it is unknown.
    struct Case {
        std::optional<QString> contentLength;
        qint64 total;
    };
    // Worked cases: "1000" gives 1000; no header, "1e3", "-5" and "10, 10" are not one plain
    // non-negative decimal, so each gives -1.
    const QList<Case> cases = {{QStringLiteral("1000"), 1000},
                               {std::nullopt, -1},
                               {QStringLiteral("1e3"), -1},
                               {QStringLiteral("-5"), -1},
                               {QStringLiteral("10, 10"), -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentLength.value_or("(none)").toStdString());
        URLRequest request = requestFor(server.baseUrl() + "/stream");
        request.setHTTPMethod("POST");
        // The body comes from a factory that makes a fresh open QBuffer of 1000 'x' bytes, so its
        // size is not known when the task is registered.
        request.setHTTPBodyStream([] {
            auto buffer = std::make_unique<QBuffer>();
            buffer->setData(QByteArray(1000, 'x'));
            buffer->open(QIODevice::ReadOnly);
            return buffer;
        });
        // The header is set only for rows that have one; the row without a value checks the
        // missing-header case.
        if (c.contentLength) request.setValue(*c.contentLength, "Content-Length");
        std::shared_ptr<Progress> progress;
        // A streamed upload accepts a null completion handler; only the progress total matters
        // here.
        auto task = manager->uploadTaskWithStreamedRequest(request, &progress, nullptr);
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(progress->totalUnitCount(), c.total);
        // Cancelled at once, since only the total fixed at registration is under test.
        task->cancel();
    }
}

// The upload progress's cancellation handler cancels the task, which completes once with
// -999 and loses its delegate.
TEST(BVURLSessionManagerTest, CancellingTheUploadProgressCancelsTheTaskOnce) {
    // The answer stays held: the task is cancelled while it waits for it.
    HttpReply held = typedReply("{}");
    // The gate is never opened in this test, so the server holds its answer and the task is still
    // waiting when it is cancelled.
    held.gate = std::make_shared<support::ReplyGate>();
    LoopbackServer server([held](const HttpRequestRecord&) { return held; });
    auto manager = BVURLSessionManager::init();
    SessionGuard guard(manager);
    std::atomic<int> completions{0};
    // Counts calls of the manager-wide completion block, to prove a single completion despite
    // three cancels.
    manager->setTaskDidCompleteBlock(
        [&](const auto&, const auto&, const std::optional<Error>&) { ++completions; });
    std::shared_ptr<Progress> progress;
    CompletionRecorder completion;
    URLRequest request = requestFor(server.baseUrl() + "/up");
    request.setHTTPMethod("PUT");
    auto task =
        manager->uploadTaskWithRequestFromData(request, "abc", &progress, completion.handler());
    ASSERT_NE(task, nullptr);
    task->resume();
    // Waits until the request reached the server, so the task is in flight when the cancels
    // arrive.
    ASSERT_TRUE(server.waitForRequests(1, 60000));
    // Two cancels through the progress's cancellation handler and one on the task itself must
    // still end in one completion.
    progress->cancel();
    progress->cancel();
    task->cancel();
    ASSERT_TRUE(completion.wait());
    // The completion block may run after the handler, so it is awaited separately before the
    // counts are compared.
    ASSERT_TRUE(QTest::qWaitFor([&] { return completions.load() > 0; }, 20000));
    // A second completion would have been queued by now.
    ASSERT_TRUE(queuesCaughtUp(manager));
    const TaskOutcome outcome = completion.outcome();
    EXPECT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.error.has_value());
    // -999 is the code a cancel gives throughout these tests.
    EXPECT_EQ(outcome.error->code(), -999);
    EXPECT_EQ(completions.load(), 1);
    EXPECT_EQ(manager->delegateForTask(task), nullptr);
    // The cancelled task ends Completed, not Cancelling or Suspended.
    EXPECT_EQ(task->state(), URLSessionTask::State::Completed);
}

// A download to a destination: the file lands byte-exact, the response object and the
// "assetpath" are the destination, the progress ends at the size, and the write block sees
// the bytes grow.
TEST(BVURLSessionManagerTest, DownloadMovesTheFileToItsDestination) {
    // 3145745 bytes, large enough that the write block is called several times before the download
    // ends.
    const QByteArray body = patternBytes(3 * 1024 * 1024 + 17);
    LoopbackServer server(
        [body](const HttpRequestRecord&) { return typedReply(body, "application/octet-stream"); });
    // The temporary folder removes itself and the destination when the test returns.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    auto manager = BVURLSessionManager::init();
    SessionGuard guard(manager);
    std::atomic<qint64> written{0};
    // Keeps only the latest total written, which must end at the body's size.
    manager->setDownloadTaskDidWriteDataBlock(
        [&](const auto&, const auto&, qint64, qint64 total, qint64) { written = total; });
    support::NotificationRecorder notifications({BVNetworkingTaskDidCompleteNotification});
    // The destination is a local file URL inside the temporary folder.
    const QUrl destination = QUrl::fromLocalFile(folder.filePath("lecture.bin"));
    std::shared_ptr<Progress> progress;
    CompletionRecorder completion;
    std::optional<int> statusSeen;
    auto task = manager->downloadTaskWithRequest(
        requestFor(server.baseUrl() + "/file"), &progress,
        [&](const QUrl& temporary, const std::optional<HTTPURLResponse>& response) {
            EXPECT_TRUE(temporary.isLocalFile());
            if (response) statusSeen = response->statusCode();
            return destination;
        },
        completion.handler());
    ASSERT_NE(task, nullptr);
    task->resume();
    ASSERT_TRUE(notifications.waitFor(BVNetworkingTaskDidCompleteNotification, task.get()));
    const TaskOutcome outcome = completion.outcome();
    // The streamed description is only evaluated when the assertion fails, when the error is known
    // to be present.
    ASSERT_FALSE(outcome.error.has_value()) << outcome.error->description().toStdString();
    // For a download the response object is the destination URL, not the body.
    EXPECT_EQ(outcome.responseObject.toUrl(), destination);
    EXPECT_EQ(statusSeen, 200);
    // The moved file must hold all 3145745 bytes unchanged.
    EXPECT_EQ(readFile(destination.toLocalFile()), body);
    EXPECT_EQ(progress->totalUnitCount(), body.size());
    EXPECT_EQ(progress->completedUnitCount(), body.size());
    EXPECT_EQ(written.load(), body.size());
    const QVariantMap info =
        notifications.first(BVNetworkingTaskDidCompleteNotification, task.get())->userInfo;
    EXPECT_EQ(info.value(BVNetworkingTaskDidCompleteAssetPathKey).toUrl(), destination);
    // A download hands no raw data to the notification; the file takes its place under the asset
    // path key.
    EXPECT_FALSE(info.contains(BVNetworkingTaskDidCompleteResponseDataKey));
    EXPECT_EQ(info.value(BVNetworkingTaskDidCompleteSerializedResponseKey).toUrl(), destination);
}

// A download cancelled with resume data continues through the manager from where it stopped:
// the resume block gets the offset, the progress starts there, and the file is byte-exact.
TEST(BVURLSessionManagerTest, DownloadContinuesFromResumeDataByteExact) {
    const QByteArray body = patternBytes(2 * 1024 * 1024 + 5);
    // Every reply carries an ETag; a "bytes=N-" Range header gets a 206 with the body from N and a
    // matching Content-Range, any other request gets the full reply with a stall.
    LoopbackServer server([body](const HttpRequestRecord& r) {
        HttpReply answer = typedReply(body, "application/octet-stream");
        answer.headers.append(qMakePair(QByteArray("ETag"), QByteArray("\"v1\"")));
        const QByteArray range = r.header("Range");
        if (range.startsWith("bytes=") && range.endsWith("-")) {
            // Worked example for the resumed request: "bytes=1048578-" has 14 characters, and
            // mid(6, 7) takes "1048578", dropping the prefix and the trailing dash.
            const qint64 from = range.mid(6, range.size() - 7).toLongLong();
            answer.status = 206;
            answer.body = body.mid(from);
            // For that start the header reads "bytes 1048578-2097156/2097157": first byte, last
            // byte and the full size of 2097157.
            answer.headers.append(
                qMakePair(QByteArray("Content-Range"), "bytes " + QByteArray::number(from) + "-" +
                                                           QByteArray::number(body.size() - 1) +
                                                           "/" + QByteArray::number(body.size())));
        } else {
            answer.stallMs = 20000;  // the first half, then a long wait
        }
        return answer;
    });
    QTemporaryDir folder;
    auto manager = BVURLSessionManager::init();
    SessionGuard guard(manager);
    std::atomic<qint64> written{0};
    std::atomic<qint64> resumedAt{-1};
    manager->setDownloadTaskDidWriteDataBlock(
        [&](const auto&, const auto&, qint64, qint64 total, qint64) { written = total; });
    manager->setDownloadTaskDidResumeBlock(
        [&](const auto&, const auto&, qint64 offset, qint64) { resumedAt = offset; });
    CompletionRecorder first;
    // No progress out-parameter and no destination block for the first task: it is only there to
    // be cancelled midway.
    auto task = manager->downloadTaskWithRequest(requestFor(server.baseUrl() + "/big"), nullptr,
                                                 nullptr, first.handler());
    task->resume();
    // Waits until at least 1048578 bytes, half of the 2097157, were written, so the resume data
    // points past the start.
    ASSERT_TRUE(QTest::qWaitFor([&] { return written.load() >= body.size() / 2; }, 20000));
    std::optional<QByteArray> resumeData;
    std::atomic<bool> produced{false};
    // The callback stores the resume data and raises a flag, both checked once the first handler
    // has run.
    task->cancelByProducingResumeData([&](const std::optional<QByteArray>& data) {
        resumeData = data;
        produced = true;
    });
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(produced.load());
    ASSERT_TRUE(resumeData.has_value());
    // The first task's handler sees the cancel code, not a success with a partial file.
    EXPECT_EQ(first.outcome().error->code(), -999);

    const QUrl destination = QUrl::fromLocalFile(folder.filePath("resumed.bin"));
    std::shared_ptr<Progress> progress;
    CompletionRecorder second;
    // The second task is made from the resume data alone, with a destination block and its own
    // progress.
    auto resumed = manager->downloadTaskWithResumeData(
        *resumeData, &progress, [destination](const QUrl&, const auto&) { return destination; },
        second.handler());
    ASSERT_NE(resumed, nullptr);
    resumed->resume();
    ASSERT_TRUE(second.wait());
    ASSERT_FALSE(second.outcome().error.has_value())
        << second.outcome().error->description().toStdString();
    EXPECT_EQ(second.outcome().responseObject.toUrl(), destination);
    EXPECT_EQ(readFile(destination.toLocalFile()), body);
    // The resume block got an offset of 1048578, the same offset the ranged request asks for
    // below.
    EXPECT_EQ(resumedAt.load(), body.size() / 2);
    // The progress ends at the full size, not at the 1048579 bytes fetched by the second request.
    EXPECT_EQ(progress->completedUnitCount(), body.size());
    EXPECT_EQ(progress->totalUnitCount(), body.size());
    const auto requests = server.requests();
    // Exactly two requests: the first full one and the single ranged one.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests.back().header("Range"),
              "bytes=" + QByteArray::number(body.size() / 2) + "-");
}

// Who decides a download's destination: the manager's block when it gives one, else the
// task's block; with neither the file is not kept and the response object is what the
// serializer makes of an empty body.
TEST(BVURLSessionManagerTest, ManagerBlockThenTaskBlockDecideTheDestination) {
    LoopbackServer server(
        [](const HttpRequestRecord&) { return typedReply("payload", "application/octet-stream"); });
    QTemporaryDir folder;
    auto manager = BVURLSessionManager::init();
    SessionGuard guard(manager);
    // The plain serializer makes the case with no destination give back the raw, empty body rather
    // than a JSON error.
    manager->setResponseSerializer(BVHTTPResponseSerializer::serializer());
    const QUrl managerTarget = QUrl::fromLocalFile(folder.filePath("manager.bin"));
    const QUrl taskTarget = QUrl::fromLocalFile(folder.filePath("task.bin"));
    // The manager block reads this flag on each call, so one block serves all three rows.
    std::atomic<bool> managerGives{true};
    // Returns the manager target or an empty URL; an empty URL lets the task's own block decide.
    manager->setDownloadTaskDidFinishDownloadingBlock([&](const auto&, const auto&, const QUrl&) {
        return managerGives ? managerTarget : QUrl();
    });
    struct Case {
        bool managerGives;
        bool taskBlock;
        QUrl expected;
    };
    // Manager gives a target, so it wins over the task block; manager gives none, so the task
    // block decides; neither gives one, so there is no destination.
    const QList<Case> cases = {
        {true, true, managerTarget}, {false, true, taskTarget}, {false, false, QUrl()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.toString().toStdString());
        // Both targets are removed first, because a move never replaces a file and an earlier
        // row's file would fail this one.
        QFile::remove(managerTarget.toLocalFile());
        QFile::remove(taskTarget.toLocalFile());
        managerGives = c.managerGives;
        CompletionRecorder completion;
        // Left empty for the row without a task block; the factory gets a null destination then.
        BVURLSessionManager::Destination destination;
        if (c.taskBlock) destination = [&](const QUrl&, const auto&) { return taskTarget; };
        auto task = manager->downloadTaskWithRequest(requestFor(server.baseUrl() + "/f"), nullptr,
                                                     destination, completion.handler());
        task->resume();
        ASSERT_TRUE(completion.wait());
        const TaskOutcome outcome = completion.outcome();
        EXPECT_FALSE(outcome.error.has_value());
        if (c.expected.isEmpty()) {
            // With no destination the response object is the empty byte array the serializer
            // gives, and neither target file exists.
            EXPECT_EQ(outcome.responseObject.toByteArray(), QByteArray());
            EXPECT_FALSE(QFile::exists(managerTarget.toLocalFile()));
            EXPECT_FALSE(QFile::exists(taskTarget.toLocalFile()));
        } else {
            EXPECT_EQ(outcome.responseObject.toUrl(), c.expected);
            EXPECT_EQ(readFile(c.expected.toLocalFile()), "payload");
        }
    }
}

// A download whose file cannot be moved fails with the move's error, after the file-manager
// notification; a destination is never reached through a symbolic link and never replaces a
// file.
TEST(BVURLSessionManagerTest, DownloadThatCannotBeMovedFailsAndNeverFollowsALink) {
    LoopbackServer server(
        [](const HttpRequestRecord&) { return typedReply("secret", "application/octet-stream"); });
    // Two folders: links in the first point into the second, which must stay empty if no move
    // follows a link.
    QTemporaryDir folder, elsewhere;
    ASSERT_TRUE(folder.isValid() && elsewhere.isValid());
    ASSERT_TRUE(QDir(folder.path()).mkdir("real"));
    // "linked" is a symbolic link to the other folder, so a destination under it passes through a
    // link on the way.
    ASSERT_EQ(::symlink(elsewhere.path().toLocal8Bit().constData(),
                        folder.filePath("linked").toLocal8Bit().constData()),
              0);
    // "real/dangling.bin" is a link to a file that does not exist, so the destination itself is a
    // link.
    ASSERT_EQ(::symlink(elsewhere.filePath("target.bin").toLocal8Bit().constData(),
                        folder.filePath("real/dangling.bin").toLocal8Bit().constData()),
              0);
    {
        // A file with "old" in it, which must survive an attempted move onto it.
        QFile existing(folder.filePath("real/existing.bin"));
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("old");
    }
    struct Case {
        const char* path;
        qint64 code;
    };
    // Each row names a destination and the error code its move must give, as the row comments say.
    const QList<Case> cases = {
        {"real/existing.bin", 516},  // an existing file is kept
        {"linked/target.bin", 512},  // a linked folder on the way
        {"real/dangling.bin", 516},  // a link at the destination itself
        {"missing/target.bin", 4},   // no such folder
    };
    auto manager = BVURLSessionManager::init();
    SessionGuard guard(manager);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        support::NotificationRecorder notifications(
            {BVURLSessionDownloadTaskDidFailToMoveFileNotification,
             BVNetworkingTaskDidCompleteNotification});
        const QUrl destination = QUrl::fromLocalFile(folder.filePath(c.path));
        CompletionRecorder completion;
        auto task = manager->downloadTaskWithRequest(
            requestFor(server.baseUrl() + "/f"), nullptr,
            [destination](const QUrl&, const auto&) { return destination; }, completion.handler());
        task->resume();
        // The completion notification comes last for the task, so waiting for it means both
        // notifications are in.
        ASSERT_TRUE(notifications.waitFor(BVNetworkingTaskDidCompleteNotification, task.get()));
        const TaskOutcome outcome = completion.outcome();
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(outcome.error->domain(), "NSCocoaErrorDomain");
        EXPECT_EQ(outcome.error->code(), c.code);
        // No response object after a failed move, not even the destination URL.
        EXPECT_FALSE(outcome.responseObject.isValid());
        const auto moveFailure =
            notifications.first(BVURLSessionDownloadTaskDidFailToMoveFileNotification, task.get());
        ASSERT_TRUE(moveFailure.has_value());
        // The move-failure notification is posted off the main queue, unlike the finish
        // notification.
        EXPECT_FALSE(moveFailure->onMain);  // on the delegate queue
        // Its user information is the move error's own user information.
        EXPECT_EQ(moveFailure->userInfo, outcome.error->userInfo());
        // Exactly these two notifications for this task and in this order: move failure first,
        // then completion.
        EXPECT_EQ(notifications.namesFor(task.get()),
                  QStringList({BVURLSessionDownloadTaskDidFailToMoveFileNotification,
                               BVNetworkingTaskDidCompleteNotification}));
        const QVariantMap info =
            notifications.first(BVNetworkingTaskDidCompleteNotification, task.get())->userInfo;
        // The finish notification still names the destination as the asset path and carries the
        // move error.
        EXPECT_EQ(info.value(BVNetworkingTaskDidCompleteAssetPathKey).toUrl(), destination);
        EXPECT_EQ(info.value(BVNetworkingTaskDidCompleteErrorKey).value<Error>(), *outcome.error);
    }
    // The existing file still holds "old", and nothing was written into the linked folder.
    EXPECT_EQ(readFile(folder.filePath("real/existing.bin")), "old");
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
}

// The move on its own: across file systems too (a copy then), never over a file, never
// through a link; a URL that is no local file is refused.
TEST(BVURLSessionManagerTest, MoveItemRenamesOrCopiesWithoutFollowingLinks) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Writes the bytes to the same source path each time, truncating any earlier content, and
    // gives the path back.
    const auto makeSource = [&](const QByteArray& bytes) {
        const QString path = folder.filePath("source.tmp");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return path;
    };
    QString source = makeSource("one");
    // A move within one folder succeeds and gives no error.
    EXPECT_EQ(BVURLSessionManagerTaskDelegate::moveItem(
                  source, QUrl::fromLocalFile(folder.filePath("moved.bin"))),
              std::nullopt);
    EXPECT_EQ(readFile(folder.filePath("moved.bin")), "one");
    EXPECT_FALSE(QFile::exists(source));

    // The second source is moved onto the file the first move made, which must be refused.
    source = makeSource("two");
    const auto exists = BVURLSessionManagerTaskDelegate::moveItem(
        source, QUrl::fromLocalFile(folder.filePath("moved.bin")));
    ASSERT_TRUE(exists.has_value());
    EXPECT_EQ(exists->code(), 516);
    // The underlying error carries the system's EEXIST, and the user information names the source
    // path.
    EXPECT_EQ(exists->underlyingError()->code(), EEXIST);
    EXPECT_EQ(exists->userInfo().value("NSSourceFilePathErrorKey").toString(), source);
    EXPECT_EQ(readFile(folder.filePath("moved.bin")), "one");
    // On refusal both files stay: the target keeps "one" and the source is still there.
    EXPECT_TRUE(QFile::exists(source));

    // A URL that is no local file is refused with its own code before any file is touched.
    const auto notLocal =
        BVURLSessionManagerTaskDelegate::moveItem(source, QUrl("http://127.0.0.1/x"));
    ASSERT_TRUE(notLocal.has_value());
    EXPECT_EQ(notLocal->code(), 518);

    // /dev/shm is another file system than the temporary folder on most machines; where it is
    // the same, the rename road is taken and the outcome is the same.
    QTemporaryDir shm(QStringLiteral("/dev/shm/bvmove-XXXXXX"));
    // When no such folder can be made, the move across file systems is not tried.
    if (shm.isValid()) {
        const QString target = shm.filePath("across.bin");
        EXPECT_EQ(BVURLSessionManagerTaskDelegate::moveItem(source, QUrl::fromLocalFile(target)),
                  std::nullopt);
        EXPECT_EQ(readFile(target), "two");
        EXPECT_FALSE(QFile::exists(source));
        // lstat rather than stat, so a link at the target would not pass as a regular file.
        struct stat info {};
        ASSERT_EQ(::lstat(QFile::encodeName(target).constData(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
    }
}

// Resume and suspend notifications: the session task's own, then the manager's on the main
// queue, only on a real change; a task made on the session directly gets only its own.
TEST(BVURLSessionManagerTest, ResumeAndSuspendAreRelayedForOwnTasksOnly) {
    // The answers stay held until the notifications are checked, so the tasks are still running.
    const auto gate = std::make_shared<support::ReplyGate>();
    // Every reply waits at the shared gate, opened only near the end, so both tasks stay running
    // through the resume and suspend calls.
    HttpReply held = typedReply("{}");
    held.gate = gate;
    LoopbackServer server([held](const HttpRequestRecord&) { return held; });
    auto manager = BVURLSessionManager::init();
    SessionGuard guard(manager);
    // Listens for the session task's own resume and suspend notifications and for the manager's
    // relayed ones.
    support::NotificationRecorder notifications(
        {URLSessionTask::ResumeNotification, URLSessionTask::SuspendNotification,
         BVNetworkingTaskDidResumeNotification, BVNetworkingTaskDidSuspendNotification});
    auto own = manager->dataTaskWithRequest(requestFor(server.baseUrl() + "/a"), nullptr);
    // Made on the session directly, so the manager never registered it.
    auto foreign = manager->session()->dataTaskWithRequest(requestFor(server.baseUrl() + "/b"));
    ASSERT_NE(own, nullptr);
    ASSERT_NE(foreign, nullptr);
    // Each task gets resume, resume, suspend, suspend, resume: three real changes and two calls
    // that change nothing.
    for (const auto& task : {std::static_pointer_cast<URLSessionTask>(own),
                             std::static_pointer_cast<URLSessionTask>(foreign)}) {
        task->resume();
        task->resume();  // already running: nothing
        task->suspend();
        task->suspend();  // already suspended: nothing
        task->resume();
    }
    // The manager relays on the main queue: wait for its last relay, then for what was queued
    // with it.
    for (const auto& task : {std::static_pointer_cast<URLSessionTask>(own),
                             std::static_pointer_cast<URLSessionTask>(foreign)}) {
        // The own task expects 6 names, three of its own and three relayed; the foreign task
        // expects its own three only.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return notifications.namesFor(task.get()).size() >= (task == own ? 6 : 3); },
            20000));
    }
    // Lets the queues drain so any extra relay queued with the last one would show up below.
    ASSERT_TRUE(queuesCaughtUp(manager));
    QStringList ownNames = notifications.namesFor(own.get());
    // The manager's posts come later, on the main queue; compare per kind and in order.
    QStringList platformOwn, relayedOwn;
    // Names containing "nsurlsessiontask" are the task's own; the rest are the manager's, which
    // arrive later and may interleave with them.
    for (const QString& name : ownNames)
        (name.contains("nsurlsessiontask") ? platformOwn : relayedOwn).append(name);
    EXPECT_EQ(platformOwn,
              QStringList({URLSessionTask::ResumeNotification, URLSessionTask::SuspendNotification,
                           URLSessionTask::ResumeNotification}));
    EXPECT_EQ(relayedOwn, QStringList({BVNetworkingTaskDidResumeNotification,
                                       BVNetworkingTaskDidSuspendNotification,
                                       BVNetworkingTaskDidResumeNotification}));
    // Every notification of the manager's task kind is checked to have been posted on the main
    // queue.
    for (const auto& n : notifications.seen()) {
        if (n.name.startsWith("com.brivaloe.networking.task")) {
            EXPECT_TRUE(n.onMain);
        }
    }
    // The foreign task gets exactly its own three notifications and no relay.
    EXPECT_EQ(notifications.namesFor(foreign.get()),
              QStringList({URLSessionTask::ResumeNotification, URLSessionTask::SuspendNotification,
                           URLSessionTask::ResumeNotification}));

    // The foreign task's completion reaches only the task-complete block.
    support::NotificationRecorder finished({BVNetworkingTaskDidCompleteNotification});
    std::atomic<bool> foreignCompleted{false};
    // Replaces the completion block to spot the foreign task's completion, which reaches the
    // manager through the session.
    manager->setTaskDidCompleteBlock([&](const auto&, const auto& task, const auto&) {
        if (task.get() == foreign.get()) foreignCompleted = true;
    });
    // Opening the gate lets both held answers through, so both tasks complete.
    gate->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return foreignCompleted.load(); }, 20000));
    ASSERT_TRUE(queuesCaughtUp(manager));
    // No finish notification was posted for the foreign task, although the completion block saw
    // it.
    EXPECT_FALSE(finished.first(BVNetworkingTaskDidCompleteNotification, foreign.get()));
}

// A factory that gets no task from the session registers nothing, returns null and reports the
// session's error to the completion handler, after returning, on the completion queue.
TEST(BVURLSessionManagerTest, FactoryWithoutTaskReportsTheErrorAndRegistersNothing) {
    auto manager = BVURLSessionManager::init();
    SessionGuard guard(manager);
    QTemporaryDir folder;
    struct Case {
        const char* name;
        // Each row makes its task through a factory call with the recorder's handler passed in.
        std::function<std::shared_ptr<URLSessionTask>(BVURLSessionManager::CompletionHandler)> make;
        qint64 code;
    };
    // Three ways the session yields no task: a scheme it does not support, an upload file that
    // does not exist, and resume data it cannot read.
    const QList<Case> cases = {
        {"unsupported scheme",
         [&](auto h) { return manager->dataTaskWithRequest(requestFor("ftp://127.0.0.1/x"), h); },
         -1002},
        {"missing upload file",
         [&](auto h) {
             return manager->uploadTaskWithRequestFromFile(
                 requestFor("http://127.0.0.1:9/x"),
                 QUrl::fromLocalFile(folder.filePath("none.bin")), nullptr, h);
         },
         -1100},
        {"garbage resume data",
         [&](auto h) {
             // Bytes that are no resume data; the expected code is read from the session itself on
             // the same bytes, not fixed here.
             return manager->downloadTaskWithResumeData("garbage", nullptr, nullptr, h);
         },
         [&] {
             Error refused;
             // Asks the session directly with an error out-parameter and keeps the code it fills
             // in.
             manager->session()->downloadTaskWithResumeData("garbage", &refused);
             return refused.code();
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CompletionRecorder completion;
        const auto task = c.make(completion.handler());
        // No task comes back when the session refuses.
        EXPECT_EQ(task, nullptr);
        // The handler has not run when the factory returns; it is queued for later.
        EXPECT_EQ(completion.outcome().calls, 0);  // never inside the call
        ASSERT_TRUE(completion.wait());
        const TaskOutcome outcome = completion.outcome();
        EXPECT_EQ(outcome.calls, 1);
        // The default completion queue is the main queue.
        EXPECT_TRUE(outcome.onMain);
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(outcome.error->domain(), "NSURLErrorDomain");
        EXPECT_EQ(outcome.error->code(), c.code);
        // Nothing was registered for the refused task, so the manager lists no tasks.
        EXPECT_TRUE(manager->tasks().isEmpty());
    }
}

namespace {

// Counts the session's file-upload attempts.
class CountingManager : public BVURLSessionManager {
public:
    // Builds through the protected constructor and calls setUp on the new manager before handing
    // it out.
    static std::shared_ptr<CountingManager> make(const URLSessionConfiguration& configuration) {
        std::shared_ptr<CountingManager> manager(new CountingManager(configuration));
        manager->setUp();
        return manager;
    }
    // Atomic, since it is read on the test thread after the factory has returned.
    std::atomic<int> attempts{0};

protected:
    explicit CountingManager(const URLSessionConfiguration& configuration)
        : BVURLSessionManager(configuration) {}
    // Counts every time the manager asks for a file-upload task, then hands the call on unchanged.
    std::shared_ptr<URLSessionUploadTask> sessionUploadTaskFromFile(const URLRequest& request,
                                                                    const QUrl& fileURL,
                                                                    Error* error) override {
        ++attempts;
        return BVURLSessionManager::sessionUploadTaskFromFile(request, fileURL, error);
    }
};

}  // namespace

// A file upload that the session keeps refusing is tried 4 times on an identified session
// with the retry flag, once without the flag or without an identifier.
TEST(BVURLSessionManagerTest, FileUploadRetriesOnlyForIdentifiedSessionsWithTheFlag) {
    struct Case {
        bool identified;
        bool flag;
        int attempts;
    };
    // An identified session with the flag set tries 4 times; dropping the flag or the identifier
    // leaves a single try.
    const QList<Case> cases = {{true, true, 4}, {true, false, 1}, {false, true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.identified << c.flag);
        // A background configuration with an identifier, or the default configuration without one.
        auto manager = CountingManager::make(
            c.identified ? URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(
                               "com.example.uploads")
                         : URLSessionConfiguration::defaultSessionConfiguration());
        SessionGuard guard(manager);
        manager->setAttemptsToRecreateUploadTasksForBackgroundSessions(c.flag);
        CompletionRecorder completion;
        // The file does not exist, so every attempt is refused and the factory gives back no task.
        EXPECT_EQ(manager->uploadTaskWithRequestFromFile(requestFor("http://127.0.0.1:9/x"),
                                                         QUrl::fromLocalFile("/nonexistent/f"),
                                                         nullptr, completion.handler()),
                  nullptr);
        // The count is complete on return, since all attempts happen inside the factory call.
        EXPECT_EQ(manager->attempts.load(), c.attempts);
        // Waits for the queued handler so the refusal is delivered before this row's manager is
        // released.
        ASSERT_TRUE(completion.wait());
    }
}

// The task lists read the session's live tasks, by kind, at once, also from inside an event
// block on the delegate queue; a manager without tasks lists none.
TEST(BVURLSessionManagerTest, TaskListsAnswerAtOnceAlsoFromTheDelegateQueue) {
    LoopbackServer server([](const HttpRequestRecord&) { return typedReply("{\"x\":1}"); });
    auto manager = BVURLSessionManager::init();
    SessionGuard guard(manager);
    // A new manager lists no tasks before any factory was called.
    EXPECT_TRUE(manager->tasks().isEmpty());
    // Three tasks, one of each kind, none resumed; they stay live in the session until cancelled.
    auto download = manager->downloadTaskWithRequest(requestFor(server.baseUrl() + "/d"), nullptr,
                                                     nullptr, nullptr);
    auto upload = manager->uploadTaskWithRequestFromData(requestFor(server.baseUrl() + "/u"), "b",
                                                         nullptr, nullptr);
    auto data = manager->dataTaskWithRequest(requestFor(server.baseUrl() + "/t"), nullptr);
    ASSERT_TRUE(download && upload && data);
    // The list runs data, upload, download, not the order the tasks were made in.
    EXPECT_EQ(manager->tasks(), (QList<std::shared_ptr<URLSessionTask>>{data, upload, download}));
    EXPECT_EQ(manager->dataTasks(), (QList<std::shared_ptr<URLSessionTask>>{data}));
    EXPECT_EQ(manager->uploadTasks(), (QList<std::shared_ptr<URLSessionTask>>{upload}));
    EXPECT_EQ(manager->downloadTasks(), (QList<std::shared_ptr<URLSessionTask>>{download}));

    std::atomic<int> listedInBlock{-1};
    // Reads the task list from the data block, which runs on the delegate queue, to show the list
    // answers there without waiting.
    manager->setDataTaskDidReceiveDataBlock([&](const auto&, const auto&, const QByteArray&) {
        listedInBlock = int(manager->tasks().size());
    });
    CompletionRecorder completion;
    auto probe =
        manager->dataTaskWithRequest(requestFor(server.baseUrl() + "/p"), completion.handler());
    probe->resume();
    ASSERT_TRUE(completion.wait());
    // Four live tasks at that moment: the three never-resumed ones and the probe still receiving.
    EXPECT_EQ(listedInBlock.load(), 4);
    download->cancel();
    upload->cancel();
    data->cancel();
    // After the cancels the list empties once the session has finished with each task.
    EXPECT_TRUE(QTest::qWaitFor([&] { return manager->tasks().isEmpty(); }, 60000));
}

// Invalidation with tasks outstanding: cancelling completes each once with -999 before the
// session reports itself invalid; later factories fail; finishing lets running tasks end well.
TEST(BVURLSessionManagerTest, InvalidationWithTasksOutstanding) {
    // The answers stay held until the session is invalidated, so the tasks are still running
    // then; cancelled ones never get theirs.
    const auto gate = std::make_shared<support::ReplyGate>();
    // Every reply waits at the gate, which only the finish pass opens, after invalidation has
    // begun.
    HttpReply held = typedReply("{\"ok\":true}");
    held.gate = gate;
    LoopbackServer server([held](const HttpRequestRecord&) { return held; });
    // The cancel pass runs first and the finish pass second, on a fresh manager but the same
    // server.
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "finish");
        auto manager = BVURLSessionManager::init();
        SessionGuard guard(manager);
        support::NotificationRecorder notifications({BVURLSessionDidInvalidateNotification});
        std::atomic<int> invalidBlock{0};
        std::atomic<int> completedBeforeInvalid{0};
        QList<CompletionRecorder> completions;
        // The server's record keeps the earlier pass's requests, so the wait below counts from
        // here.
        const size_t before = server.requests().size();  // the earlier pass's
        for (int i = 0; i < 3; ++i) {
            completions.append(CompletionRecorder());
            // The wrapper only forwards to the recorder's handler, captured by value when the task
            // is made.
            auto task = manager->dataTaskWithRequest(
                requestFor(server.baseUrl() + "/slow"),
                [&, inner = completions.last().handler()](const auto& r, const auto& o,
                                                          const auto& e) { inner(r, o, e); });
            task->resume();
        }
        // Counts completions that arrive while the invalid block has not run yet.
        manager->setTaskDidCompleteBlock([&](const auto&, const auto&, const auto&) {
            if (invalidBlock == 0) ++completedBeforeInvalid;
        });
        manager->setSessionDidBecomeInvalidBlock([&](const auto&, const auto&) { ++invalidBlock; });
        // Waits for one request in the cancel pass and for all three in the finish pass before
        // invalidating.
        ASSERT_TRUE(server.waitForRequests(before + (cancel ? 1 : 3), 60000));
        manager->invalidateSessionCancelingTasks(cancel);
        // In the finish pass the gate opens after invalidation began, so the answers arrive while
        // the session is finishing.
        if (!cancel) gate->open();
        ASSERT_TRUE(
            notifications.waitFor(BVURLSessionDidInvalidateNotification, manager->session().get()));
        EXPECT_EQ(invalidBlock.load(), 1);
        // All three tasks completed before the invalid block ran, in both passes.
        EXPECT_EQ(completedBeforeInvalid.load(), 3);
        for (const auto& completion : completions) {
            ASSERT_TRUE(completion.wait());
            const TaskOutcome outcome = completion.outcome();
            EXPECT_EQ(outcome.calls, 1);
            if (cancel) {
                ASSERT_TRUE(outcome.error.has_value());
                // Cancelled tasks complete with the cancel code; finished ones get their decoded
                // answer.
                EXPECT_EQ(outcome.error->code(), -999);
            } else {
                EXPECT_FALSE(outcome.error.has_value());
                EXPECT_EQ(outcome.responseObject.toMap().value("ok"), true);
            }
        }
        // No task is left registered once the session is invalid.
        EXPECT_TRUE(manager->tasks().isEmpty());

        // A factory called after invalidation gives no task and reports the cancel code to its
        // handler.
        CompletionRecorder late;
        EXPECT_EQ(
            manager->dataTaskWithRequest(requestFor(server.baseUrl() + "/late"), late.handler()),
            nullptr);
        ASSERT_TRUE(late.wait());
        ASSERT_TRUE(late.outcome().error.has_value());
        EXPECT_EQ(late.outcome().error->code(), -999);
    }
}

// The four optional delegate operations are answered only while their block is set; the
// others always; unknown ones never.
TEST(BVURLSessionManagerTest, RespondsToTheOptionalOperationsOnlyWithTheirBlocks) {
    auto manager = BVURLSessionManager::init();
    SessionGuard guard(manager);
    // Selector strings for the four operations answered only while their block is set.
    const QString response = "URLSession:dataTask:didReceiveResponse:completionHandler:";
    const QString redirect =
        "URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:";
    const QString cache = "URLSession:dataTask:willCacheResponse:completionHandler:";
    const QString background = "URLSessionDidFinishEventsForBackgroundURLSession:";
    for (const QString& selector : {response, redirect, cache, background})
        EXPECT_FALSE(manager->respondsToSelector(selector)) << selector.toStdString();
    // implementsEvent agrees with respondsToSelector for the response operation.
    EXPECT_FALSE(manager->implementsEvent(URLSessionDelegate::Event::DataTaskDidReceiveResponse));
    // The completion operation is answered with no block set.
    EXPECT_TRUE(manager->respondsToSelector("URLSession:task:didCompleteWithError:"));
    EXPECT_FALSE(manager->respondsToSelector("URLSession:unknown:"));

    // Setting all four blocks makes all four selectors answered.
    manager->setDataTaskDidReceiveResponseBlock(
        [](const auto&, const auto&, const auto&) { return URLSessionResponseDisposition::Allow; });
    manager->setTaskWillPerformHTTPRedirectionBlock(
        [](const auto&, const auto&, const auto&, const URLRequest& r) { return r; });
    manager->setDataTaskWillCacheResponseBlock(
        [](const auto&, const auto&, const CachedURLResponse& c) { return c; });
    manager->setDidFinishEventsForBackgroundURLSessionBlock([](const auto&) {});
    for (const QString& selector : {response, redirect, cache, background})
        EXPECT_TRUE(manager->respondsToSelector(selector)) << selector.toStdString();
    EXPECT_TRUE(manager->implementsEvent(URLSessionDelegate::Event::DataTaskDidReceiveResponse));

    // Clearing one block with nullptr stops only its selector from being answered.
    manager->setDataTaskDidReceiveResponseBlock(nullptr);
    EXPECT_FALSE(manager->respondsToSelector(response));
}

// A redirect block that stops takes the redirect answer as the task's answer; the response
// block can cancel a task.
TEST(BVURLSessionManagerTest, RedirectAndResponseBlocksDecide) {
    // /from answers 302 pointing at /to; every other target gets an empty JSON object.
    LoopbackServer server([](const HttpRequestRecord& r) {
        if (r.target == "/from") {
            HttpReply moved = typedReply("", "text/plain", 302);
            moved.headers.append(qMakePair(QByteArray("Location"), QByteArray("/to")));
            return moved;
        }
        return typedReply("{}");
    });
    auto manager = BVURLSessionManager::init();
    SessionGuard guard(manager);
    // A redirect block that returns an empty request stops the redirect, so the 302 itself becomes
    // the task's answer.
    manager->setTaskWillPerformHTTPRedirectionBlock(
        [](const auto&, const auto&, const auto&, const URLRequest&) {
            return std::optional<URLRequest>();
        });
    CompletionRecorder stopped;
    manager->dataTaskWithRequest(requestFor(server.baseUrl() + "/from"), stopped.handler())
        ->resume();
    ASSERT_TRUE(stopped.wait());
    ASSERT_TRUE(stopped.outcome().response.has_value());
    EXPECT_EQ(stopped.outcome().response->statusCode(), 302);
    ASSERT_TRUE(stopped.outcome().error.has_value());  // 302 is not acceptable to the serializer
    // The serializer refuses the 302 with -1011, and the response still reaches the handler.
    EXPECT_EQ(stopped.outcome().error->code(), -1011);
    // Only /from was requested: the redirect target was never fetched.
    EXPECT_EQ(server.requests().size(), 1u);

    // A response block answering Cancel ends the task with the cancel code.
    manager->setDataTaskDidReceiveResponseBlock([](const auto&, const auto&, const auto&) {
        return URLSessionResponseDisposition::Cancel;
    });
    CompletionRecorder cancelled;
    manager->dataTaskWithRequest(requestFor(server.baseUrl() + "/to"), cancelled.handler())
        ->resume();
    ASSERT_TRUE(cancelled.wait());
    ASSERT_TRUE(cancelled.outcome().error.has_value());
    EXPECT_EQ(cancelled.outcome().error->code(), -999);
}

// Server trust: the session-level answer falls back to default handling when an accepted
// trust gives no credential, the task-level one answers "use credential" without one; a
// refused trust cancels.
TEST(BVURLSessionManagerTest, ChallengeAnswersOfBothLevels) {
    auto manager = BVURLSessionManager::init();
    SessionGuard guard(manager);
    // Invalid certificates allowed and no domain check, so the policy accepts the trust in the
    // challenge.
    auto permissive = BVSecurityPolicy::defaultPolicy();
    permissive->setAllowInvalidCertificates(true);
    permissive->setValidatesDomainName(false);
    URLProtectionSpace space;
    space.host = "127.0.0.1";
    space.authenticationMethod = URLProtectionSpace::AuthenticationMethodServerTrust;
    // A server-trust challenge for the loopback address with no real trust chain behind it.
    const URLAuthenticationChallenge challenge(space, 0);
    // Never resumed; it only serves as the task argument of the task-level challenge.
    auto task = manager->dataTaskWithRequest(requestFor("http://127.0.0.1:9/x"), nullptr);

    struct Answer {
        std::optional<URLSessionAuthChallengeDisposition> disposition;
        std::optional<URLCredential> credential;
    };
    // Calls the session-level or task-level challenge method and captures what its handler got;
    // the answer is read as soon as the call returns.
    const auto ask = [&](bool taskLevel) {
        Answer answer;
        auto handler = [&answer](URLSessionAuthChallengeDisposition d,
                                 std::optional<URLCredential> c) {
            answer.disposition = d;
            answer.credential = std::move(c);
        };
        if (taskLevel)
            manager->URLSessionTaskDidReceiveChallenge(manager->session(), task, challenge,
                                                       handler);
        else
            manager->URLSessionDidReceiveChallenge(manager->session(), challenge, handler);
        return answer;
    };
    manager->setSecurityPolicy(permissive);
    Answer session = ask(false), perTask = ask(true);
    // Accepted at session level with no credential gives default handling; at task level it gives
    // use credential, still without one.
    EXPECT_EQ(session.disposition, URLSessionAuthChallengeDisposition::PerformDefaultHandling);
    EXPECT_FALSE(session.credential.has_value());
    EXPECT_EQ(perTask.disposition, URLSessionAuthChallengeDisposition::UseCredential);
    EXPECT_FALSE(perTask.credential.has_value());

    // The default policy refuses this trust, and both levels then cancel the challenge.
    manager->setSecurityPolicy(BVSecurityPolicy::defaultPolicy());
    EXPECT_EQ(ask(false).disposition,
              URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge);
    EXPECT_EQ(ask(true).disposition,
              URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge);

    // A basic-auth challenge with no block set falls back to default handling at task level.
    URLProtectionSpace basic = space;
    basic.authenticationMethod = URLProtectionSpace::AuthenticationMethodHTTPBasic;
    Answer other;
    manager->URLSessionTaskDidReceiveChallenge(
        manager->session(), task, URLAuthenticationChallenge(basic, 0),
        [&](URLSessionAuthChallengeDisposition d, std::optional<URLCredential> c) {
            other.disposition = d;
            other.credential = std::move(c);
        });
    EXPECT_EQ(other.disposition, URLSessionAuthChallengeDisposition::PerformDefaultHandling);
    task->cancel();
}

// Every TLS connection of the session is judged by the manager's policy, and a new policy is
// never served by a connection judged under the former one.
TEST(BVURLSessionManagerTest, SecurityPolicyJudgesEveryConnectionAndAChangeDropsThePool) {
    // A self-signed certificate for the loopback address, which no system anchor knows.
    const auto self = support::makeSelfSignedCertificate("127.0.0.1", {}, {"127.0.0.1"});
    LoopbackServer server([](const HttpRequestRecord&) { return typedReply("{\"tls\":1}"); },
                          support::TlsIdentity{self.certificatePem, self.keyPem});
    auto manager = BVURLSessionManager::init();
    SessionGuard guard(manager);
    // One GET through the manager, waited for and returned as an outcome.
    const auto fetch = [&] {
        CompletionRecorder completion;
        auto task =
            manager->dataTaskWithRequest(requestFor(server.baseUrl() + "/s"), completion.handler());
        task->resume();
        EXPECT_TRUE(completion.wait());
        return completion.outcome();
    };
    // The default policy does not know this self-signed certificate.
    EXPECT_TRUE(fetch().error.has_value());

    // Pinned, the self-signed certificate passes although no system anchor knows it.
    auto pinned = BVSecurityPolicy::policyWithPinningMode(BVSSLPinningModeCertificate);
    pinned->setAllowInvalidCertificates(true);
    pinned->setPinnedCertificates({self.certificateDer});
    manager->setSecurityPolicy(pinned);
    const TaskOutcome accepted = fetch();
    ASSERT_FALSE(accepted.error.has_value()) << accepted.error->description().toStdString();
    EXPECT_EQ(accepted.responseObject.toMap().value("tls"), 1);
    // The connection count after the accepted fetch, to compare with after the policy change.
    const int connectionsBefore = server.connectionCount();

    // Switching back refuses, and the server saw a new connection, so the one judged under the
    // pinned policy was not reused.
    manager->setSecurityPolicy(BVSecurityPolicy::defaultPolicy());
    const TaskOutcome refused = fetch();
    EXPECT_TRUE(refused.error.has_value());
    EXPECT_GT(server.connectionCount(), connectionsBefore);
}

// A copy or an archive carries only the session's configuration.
TEST(BVURLSessionManagerTest, CopyAndArchiveCarryOnlyTheConfiguration) {
    // A background configuration with an added header, the only setting a copy or an archive must
    // carry.
    auto configuration =
        URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("com.example.bg");
    configuration.setHTTPAdditionalHeaders({{"X-Test", "1"}});
    auto manager = BVURLSessionManager::initWithSessionConfiguration(configuration);
    SessionGuard guard(manager);
    // Each setting below differs from its default, so a copy that kept any of them would fail the
    // checks.
    manager->setResponseSerializer(BVHTTPResponseSerializer::serializer());
    auto policy = BVSecurityPolicy::defaultPolicy();
    policy->setAllowInvalidCertificates(true);
    manager->setSecurityPolicy(policy);
    manager->setCompletionQueue(DispatchQueue::create("q"));
    manager->setCompletionGroup(DispatchGroup::create());
    manager->setAttemptsToRecreateUploadTasksForBackgroundSessions(true);
    manager->setDataTaskDidReceiveResponseBlock(
        [](const auto&, const auto&, const auto&) { return URLSessionResponseDisposition::Allow; });

    QVariantMap archive;
    // Archives into a map; decoding reads the configuration back under the key the last checks
    // use.
    manager->encodeWithCoder(archive);
    const auto copy = manager->copy();
    const auto decoded = BVURLSessionManager::initWithCoder(archive);
    ASSERT_NE(decoded, nullptr);
    SessionGuard copyGuard(copy), decodedGuard(decoded);
    // Both the copy and the decoded manager get their own session with the same configuration and
    // every other setting at its default.
    for (const auto& other : {copy, decoded}) {
        EXPECT_NE(other, manager);
        EXPECT_NE(other->session(), manager->session());
        EXPECT_EQ(other->session()->configuration(), configuration);
        EXPECT_EQ(other->responseSerializer()->className(), "BVJSONResponseSerializer");
        EXPECT_FALSE(other->securityPolicy()->allowInvalidCertificates());
        EXPECT_EQ(other->completionQueue(), nullptr);
        EXPECT_EQ(other->completionGroup(), nullptr);
        EXPECT_FALSE(other->attemptsToRecreateUploadTasksForBackgroundSessions());
        EXPECT_FALSE(
            other->respondsToSelector("URLSession:dataTask:didReceiveResponse:completionHandler:"));
    }
    // No configuration archived: the default one; a value that is no archive: refused.
    const auto empty = BVURLSessionManager::initWithCoder({});
    ASSERT_NE(empty, nullptr);
    SessionGuard emptyGuard(empty);
    EXPECT_EQ(empty->sessionConfiguration(),
              URLSessionConfiguration::defaultSessionConfiguration());
    // A value under the configuration key that is no archive, bytes or a number, gives no manager.
    EXPECT_EQ(BVURLSessionManager::initWithCoder({{"sessionConfiguration", QByteArray("junk")}}),
              nullptr);
    EXPECT_EQ(BVURLSessionManager::initWithCoder({{"sessionConfiguration", 5}}), nullptr);
}

// Completion handlers run on the manager's completion queue inside its group.
TEST(BVURLSessionManagerTest, CompletionQueueAndGroupAreHonoured) {
    LoopbackServer server([](const HttpRequestRecord&) { return typedReply("{}"); });
    auto manager = BVURLSessionManager::init();
    SessionGuard guard(manager);
    // A dispatch queue and group of the manager's; the handler must run on the queue while the
    // group counts it.
    const auto queue = DispatchQueue::create("completion");
    const auto group = DispatchGroup::create();
    manager->setCompletionQueue(queue);
    manager->setCompletionGroup(group);
    CompletionRecorder completion;
    std::atomic<bool> groupBusy{false};
    manager
        ->dataTaskWithRequest(
            requestFor(server.baseUrl() + "/g"),
            [&, inner = completion.handler()](const auto& r, const auto& o, const auto& e) {
                // The group still counts the handler that is running.
                groupBusy = !group->wait(0);
                inner(r, o, e);
            })
        ->resume();
    ASSERT_TRUE(server.waitForRequests(1, 60000));
    ASSERT_TRUE(completion.wait());
    EXPECT_EQ(completion.outcome().calls, 1);
    // With its own completion queue the handler runs off the main queue.
    EXPECT_FALSE(completion.outcome().onMain);
    EXPECT_TRUE(groupBusy.load());
    // The group empties once the handler has returned.
    EXPECT_TRUE(group->wait(60000));
}

// A data task that became a download task takes its delegate along.
TEST(BVURLSessionManagerTest, DataTaskBecomingADownloadTaskMovesItsDelegate) {
    auto manager = BVURLSessionManager::init();
    SessionGuard guard(manager);
    // The data task is registered by the manager; the download task is made on the session without
    // a delegate.
    auto data = manager->dataTaskWithRequest(requestFor("http://127.0.0.1:9/a"), nullptr);
    auto download = manager->session()->downloadTaskWithRequest(requestFor("http://127.0.0.1:9/b"));
    const auto delegate = manager->delegateForTask(data);
    ASSERT_NE(delegate, nullptr);
    std::atomic<int> calls{0};
    manager->setDataTaskDidBecomeDownloadTaskBlock(
        [&](const auto&, const auto&, const auto&) { ++calls; });
    // Called directly as the session would call it, with the data task and the download task it
    // became.
    manager->URLSessionDataTaskDidBecomeDownloadTask(manager->session(), data, download);
    // The delegate moved: the data task has none, and the download task has the very same object.
    EXPECT_EQ(manager->delegateForTask(data), nullptr);
    EXPECT_EQ(manager->delegateForTask(download), delegate);
    EXPECT_EQ(calls.load(), 1);
    data->cancel();
    download->cancel();
}

TEST(BVURLSessionManagerTest, DescriptionNamesTheManagerSessionAndQueue) {
    auto manager = BVURLSessionManager::init();
    SessionGuard guard(manager);
    // The description names the manager's and the session's addresses and the operation queue.
    EXPECT_TRUE(QRegularExpression(
                    "^<BVURLSessionManager: 0x[0-9a-f]+, session: <URLSession: 0x[0-9a-f]+>, "
                    "operationQueue: .+>$")
                    .match(manager->description())
                    .hasMatch())
        << manager->description().toStdString();
    // The task description is the manager's address printed with %p.
    EXPECT_EQ(manager->taskDescriptionForSessionTasks(),
              QString::asprintf("%p", static_cast<const void*>(manager.get())));
}

namespace {

// A door a delegate block waits at until the test opens it (bounded, so that a broken test
// ends instead of hanging).
class Door {
public:
    // Marks that a caller waits, wakes any watcher, then blocks up to 120 seconds until open() is
    // called; after the limit it returns even if the door stays shut.
    void waitHere() {
        std::unique_lock lock(mutex_);
        waiting_ = true;
        changed_.notify_all();
        // The predicate keeps a spurious wake-up from letting the caller through early.
        changed_.wait_for(lock, std::chrono::seconds(120), [&] { return open_; });
    }
    // Polled by the test to know the delegate block has reached the door.
    bool someoneWaits() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    // The flag is set under the lock and the wake-up sent after releasing it, so waiters find the
    // door open.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Set by the first waitHere and never reset; one door serves one held question.
    bool waiting_ = false;
    bool open_ = false;
};

}  // namespace

// While one manager's delegate holds a question of its session unanswered (a server-trust or
// an HTTP challenge, the answer to a response, to a redirect, or a new body stream), another
// manager's GET and a request operation run to their end: only the held transfer waits. Once
// answered, the held one completes as it should.
TEST(BVURLSessionManagerTest, ADelegateHoldingItsAnswerHoldsUpNoOtherTransfer) {
    // One handler for both servers: a 307 to /held, a 401 challenge on /auth without the right
    // credential, a large body, echo replies for the held targets, and a plain answer for anything
    // else.
    const auto handler = [](const HttpRequestRecord& r) {
        if (r.target == "/redirect") {
            HttpReply moved;
            moved.status = 307;
            moved.headers = {{"Location", "/held"}};
            return moved;
        }
        if (r.target == "/auth" &&
            r.header("Authorization") != "Basic " + QByteArray("user:secret").toBase64()) {
            HttpReply refused = typedReply("refused", "text/plain", 401);
            refused.headers.append(
                qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"zone\"")));
            return refused;
        }
        // Larger than what the loader reads ahead, so that the held body backs up to the server.
        if (r.target == "/held-big") return typedReply(patternBytes(3 << 20), "text/plain");
        if (r.target == "/held" || r.target == "/auth")
            return typedReply("held " + r.method + " " + r.body, "text/plain");
        return typedReply("answer for " + r.target, "text/plain");
    };
    LoopbackServer server(handler);
    const auto self = support::makeSelfSignedCertificate("127.0.0.1", {}, {"127.0.0.1"});
    // The same handler behind TLS, for the two server-trust rows.
    LoopbackServer tlsServer(handler, support::TlsIdentity{self.certificatePem, self.keyPem});
    enum class Question {
        ServerTrust,
        ServerTrustForUpload,
        Authentication,
        Response,
        Redirect,
        BodyStream
    };
    struct Case {
        const char* name;
        Question question;
    };
    const Case cases[] = {{"server trust", Question::ServerTrust},
                          {"server trust for a streamed upload", Question::ServerTrustForUpload},
                          {"HTTP challenge", Question::Authentication},
                          {"response", Question::Response},
                          {"redirect", Question::Redirect},
                          {"new body stream", Question::BodyStream}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto held = BVURLSessionManager::init();
        SessionGuard heldGuard(held);
        held->setResponseSerializer(BVHTTPResponseSerializer::serializer());
        // Shared into the blocks by value, so the door lives as long as the block that waits at
        // it.
        auto door = std::make_shared<Door>();
        std::shared_ptr<URLSessionTask> heldTask;
        CompletionRecorder heldCompletion;
        switch (c.question) {
            case Question::ServerTrust:
            case Question::ServerTrustForUpload:
                // The session-level challenge block waits at the door, then answers with a
                // credential for the server's trust chain.
                held->setSessionDidReceiveAuthenticationChallengeBlock(
                    [door](const auto&, const URLAuthenticationChallenge& challenge,
                           std::optional<URLCredential>* credential) {
                        door->waitHere();
                        *credential = URLCredential::credentialForTrust(
                            challenge.protectionSpace().serverTrustChain);
                        return URLSessionAuthChallengeDisposition::UseCredential;
                    });
                if (c.question == Question::ServerTrust) {
                    heldTask = held->dataTaskWithRequest(requestFor(tlsServer.baseUrl() + "/held"),
                                                         heldCompletion.handler());
                } else {
                    // The request's own body stream, made again for the request sent once the
                    // answer is in.
                    URLRequest upload = requestFor(tlsServer.baseUrl() + "/held");
                    upload.setHTTPMethod("POST");
                    // 8 is the length of "streamed", the body the stream gives.
                    upload.setValue("8", "Content-Length");
                    // The request's own stream factory, which makes a new device each time the
                    // body is needed.
                    upload.setHTTPBodyStream(
                        [] { return InputStream::inputStreamWithData("streamed")->makeDevice(); });
                    heldTask = held->uploadTaskWithStreamedRequest(upload, nullptr,
                                                                   heldCompletion.handler());
                }
                break;
            case Question::Authentication:
                // The task-level block waits, then gives the user and secret the /auth handler
                // checks.
                held->setTaskDidReceiveAuthenticationChallengeBlock(
                    [door](const auto&, const auto&, const URLAuthenticationChallenge&,
                           std::optional<URLCredential>* credential) {
                        door->waitHere();
                        *credential = URLCredential::credentialWithUser(
                            "user", "secret", URLCredential::Persistence::ForSession);
                        return URLSessionAuthChallengeDisposition::UseCredential;
                    });
                heldTask = held->dataTaskWithRequest(requestFor(server.baseUrl() + "/auth"),
                                                     heldCompletion.handler());
                break;
            case Question::Response:
                // The response block waits before allowing the large body through.
                held->setDataTaskDidReceiveResponseBlock(
                    [door](const auto&, const auto&, const HTTPURLResponse&) {
                        door->waitHere();
                        return URLSessionResponseDisposition::Allow;
                    });
                heldTask = held->dataTaskWithRequest(requestFor(server.baseUrl() + "/held-big"),
                                                     heldCompletion.handler());
                break;
            case Question::Redirect:
                // The redirect block waits, then follows the 307 with the request it was given.
                held->setTaskWillPerformHTTPRedirectionBlock(
                    [door](const auto&, const auto&, const HTTPURLResponse&,
                           const URLRequest& request) -> std::optional<URLRequest> {
                        door->waitHere();
                        return request;
                    });
                heldTask = held->dataTaskWithRequest(requestFor(server.baseUrl() + "/redirect"),
                                                     heldCompletion.handler());
                break;
            case Question::BodyStream: {
                // The request below sets no body stream of its own, so the body comes only from
                // this block.
                held->setTaskNeedNewBodyStreamBlock([door](const auto&, const auto&) {
                    door->waitHere();
                    return InputStream::inputStreamWithData("streamed");
                });
                URLRequest upload = requestFor(server.baseUrl() + "/held");
                upload.setHTTPMethod("POST");
                upload.setValue("8", "Content-Length");
                heldTask =
                    held->uploadTaskWithStreamedRequest(upload, nullptr, heldCompletion.handler());
                break;
            }
        }
        ASSERT_NE(heldTask, nullptr);
        heldTask->resume();
        // Waits until the delegate block sits at the door, so the held manager's question is open
        // before the other transfers start.
        ASSERT_TRUE(QTest::qWaitFor([&] { return door->someoneWaits(); }, 60000));

        // A second manager with its own session, whose GET must complete while the first is held.
        auto other = BVURLSessionManager::init();
        SessionGuard otherGuard(other);
        other->setResponseSerializer(BVHTTPResponseSerializer::serializer());
        CompletionRecorder otherCompletion;
        auto otherTask = other->dataTaskWithRequest(requestFor(server.baseUrl() + "/other"),
                                                    otherCompletion.handler());
        otherTask->resume();
        // A request operation must also reach its end while the door is shut.
        auto operation =
            BVHTTPRequestOperation::initWithRequest(requestFor(server.baseUrl() + "/operation"));
        std::atomic<bool> operationDone{false};
        operation->setCompletionBlockWithSuccess(
            [&](const auto&, const QVariant&) { operationDone = true; },
            [&](const auto&, const Error&) { operationDone = true; });
        operation->start();

        EXPECT_TRUE(otherCompletion.wait(60000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return operationDone.load(); }, 60000));
        // The held transfer has not completed while the others did.
        EXPECT_EQ(heldCompletion.outcome().calls, 0);  // still held
        EXPECT_EQ(otherCompletion.outcome().responseObject.toByteArray(), "answer for /other");
        EXPECT_EQ(operation->responseString(), "answer for /operation");

        // Opening the door lets the held block answer, and the held task goes on to its end.
        door->open();
        ASSERT_TRUE(heldCompletion.wait(60000));
        const TaskOutcome outcome = heldCompletion.outcome();
        EXPECT_FALSE(outcome.error.has_value());
        // Data tasks echo "held GET " with an empty body, both uploads echo their streamed body,
        // and the response row gets the full large body.
        QByteArray expected = "held GET ";
        if (c.question == Question::BodyStream || c.question == Question::ServerTrustForUpload)
            expected = "held POST streamed";
        if (c.question == Question::Response) expected = patternBytes(3 << 20);
        EXPECT_TRUE(outcome.responseObject.toByteArray() == expected);
    }
}
