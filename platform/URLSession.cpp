/*
 * Creates data, upload and download tasks and runs each through a Transfer that drives a
 * URLConnection on the network thread. The Transfer reports to the delegate through one
 * per-session event queue. Session fields sit behind a leaf mutex. enqueue adds events and a
 * single drain on the delegate queue runs them one at a time, dropping any event for a task whose
 * completion has already been delivered. Questions to the delegate (challenges, redirects,
 * responses, body streams) go through askAsync, which comes back on the network thread with the
 * answer, or with nullopt when the time-out passes or the handler is dropped. Downloads write to a
 * mkstemp file in a private per-user folder and continue with Range and If-Range, from a suspend
 * or from encoded resume data. Invalidation waits until the task list is empty, then posts
 * did-become-invalid and lets go of the delegate and the connection pool.
 */
#include "platform/URLSession.h"

#include "platform/NetworkThread.h"
#include "platform/URLConnection.h"
#include "platform/URLSessionResumeData.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>

// Binds the session's public resume data version to the encoder's, so changing one without the
// other fails to compile.
static_assert(URLSession::ResumeDataVersion == URLSessionResumeData::Version);

namespace {

using Event = URLSessionDelegate::Event;

// Header names that resume data strips (compared case-insensitively) and that every download start
// clears and sets again.
const QString kRangeField = QStringLiteral("Range");
const QString kIfRangeField = QStringLiteral("If-Range");

// Why a request cannot make a task, if it cannot.
std::optional<Error> checkRequest(const URLRequest& request) {
    const QUrl& url = request.url();
    // An empty or unparsable URL is refused before the scheme is looked at.
    if (url.isEmpty() || !url.isValid())
        return URLConnection::makeError(-1000, url, QStringLiteral("bad URL"));
    if (!URLConnection::isLoadableScheme(url))
        return URLConnection::makeError(-1002, url, QStringLiteral("unsupported URL"));
    // A URL whose scheme loads still needs a host; without one it gets the same bad URL error as
    // an invalid URL.
    if (url.host().isEmpty())
        return URLConnection::makeError(-1000, url, QStringLiteral("bad URL"));
    return std::nullopt;
}

// A folder that is ours alone: a real directory (no symbolic link on its last step), owned
// by this user, mode 0700 (set again when it is ours but wider).
bool isPrivateFolder(const QString& path) {
    // encodeName gives the file system's byte form that the POSIX calls below take.
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    // lstat rather than stat: a symbolic link at the last step is examined as a link, not
    // followed, and then fails S_ISDIR.
    if (::lstat(native.constData(), &info) != 0) {
        // Only a missing path is created. Any other lstat failure is refused, and so is a failing
        // mkdir (for example, when the path appeared in between); the folder is not checked again
        // in that case.
        if (errno != ENOENT || ::mkdir(native.constData(), 0700) != 0) return false;
        // Checks what exists now instead of assuming what mkdir made.
        if (::lstat(native.constData(), &info) != 0) return false;
    }
    // The real user id must own it; a directory of another user is refused even if its mode is
    // 0700.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return false;
    // Only the permission bits are compared. Example: our folder at 0755 is set to 0700 and
    // accepted; if that chmod fails, the folder is refused.
    if ((info.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0) return false;
    return true;
}

// A regular file (not a link) inside `folder` named by a plain base name, of at least
// `minimumSize` bytes.
bool isPartialFile(const QString& path, qint64 minimumSize) {
    struct stat info {};
    // lstat, so a link to a file is seen as a link and fails S_ISREG.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
    // The size test checks that the file still holds the bytes the resume data counts: offset 5000
    // with a 4000-byte file is refused.
    return S_ISREG(info.st_mode) && info.st_uid == ::getuid() && info.st_size >= minimumSize;
}

// A new empty file named "download-XXXXXX" in the download folder, made by mkstemp: its
// descriptor (the caller's to close) with its name in `path`, or -1.
int makeDownloadFile(const QString& folder, QByteArray& path) {
    // mkstemp rewrites the six X's in place, so `path` must be a writable buffer whose data() it
    // edits. It creates the file exclusively, so an existing name is never reused.
    path = QFile::encodeName(folder + QStringLiteral("/download-XXXXXX"));
    return ::mkstemp(path.data());
}

// The bytes a streamed body announces: the request's strict Content-Length, or -1
// (TransferSizeUnknown).
qint64 streamedBodyLength(const URLRequest& request) {
    // A missing header reaches the parser as an empty QString.
    return HTTPURLResponse::parseContentLength(
        request.valueForHTTPHeaderField(QStringLiteral("Content-Length")).value_or(QString()));
}

// "bytes START-END/TOTAL" (TOTAL may be "*"): START and TOTAL (or -1), digits only.
std::optional<std::pair<qint64, qint64>> parseContentRange(const QString& value) {
    // Static, so it is compiled once. At most 18 digits keeps every number below qint64's 19-digit
    // limit, so toLongLong cannot overflow.
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*bytes\\s+([0-9]{1,18})-([0-9]{1,18})/([0-9]{1,18}|\\*)\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(value);
    if (!match.hasMatch()) return std::nullopt;
    const qint64 start = match.captured(1).toLongLong();
    const qint64 end = match.captured(2).toLongLong();
    const qint64 total =
        match.captured(3) == QLatin1String("*") ? -1 : match.captured(3).toLongLong();
    if (end < start || (total >= 0 && end >= total)) return std::nullopt;
    return std::pair{start, total};
}

// Process-wide and atomic, so sessions made on any thread get distinct pool key bases.
std::atomic<quint64>& sessionCounter() {
    static std::atomic<quint64> counter{0};
    return counter;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Session state and its event channel.

struct URLSession::State {
    // A delegate callback and the task it concerns, so drain can drop it once that task's
    // completion has been delivered.
    struct QueuedEvent {
        std::function<void()> run;
        std::shared_ptr<URLSessionTask> task;  // null for session events
    };

    // Each method copies what it needs under this lock and calls enqueue, delegates or the pool
    // only after releasing it.
    mutable std::mutex mutex;  // leaf lock: held for reads and writes of the fields only
    URLSessionConfiguration configuration;
    std::shared_ptr<URLSessionDelegate> delegate;
    // Leaves through taskCompleted, which runs inside the completion event. becomeInvalidIfDone
    // waits for this list to be empty.
    QList<std::shared_ptr<URLSessionTask>> tasks;  // not yet completed, in creation order
    quint64 nextIdentifier = 1;
    // Set once by either invalidate call; makeTask then refuses new tasks.
    bool invalidated = false;
    // Keeps the did-become-invalid event to a single posting, whether it is reached from
    // invalidation or from the last taskCompleted.
    bool invalidPosted = false;
    QString poolKeyBase;
    // Raised by resetConnectionPool, so connections started afterwards use a fresh pool while the
    // old one is dropped.
    int poolGeneration = 0;
    std::deque<QueuedEvent> events;
    // True from the moment a drain is scheduled until that drain finds the deque empty, so at most
    // one drain is queued or running.
    bool draining = false;

    // Example: base "URLSession.3" with generation 0 gives "URLSession.3.0"; after one reset it
    // gives "URLSession.3.1".
    QString poolKey() const {
        return poolKeyBase + QLatin1Char('.') + QString::number(poolGeneration);
    }
};

URLSession::URLSession(const URLSessionConfiguration& configuration,
                       std::shared_ptr<URLSessionDelegate> delegate,
                       std::shared_ptr<OperationQueue> delegateQueue)
    : delegateQueue_(std::move(delegateQueue)), state_(std::make_unique<State>()) {
    state_->configuration = configuration;
    state_->delegate = std::move(delegate);
    // The counter is incremented before use, so the first session's base ends in 1.
    state_->poolKeyBase = QStringLiteral("URLSession.%1").arg(++sessionCounter());
}

URLSession::~URLSession() {
    // Drops the current generation's pool; resetConnectionPool already dropped the earlier ones.
    URLConnection::dropConnectionPool(state_->poolKey());
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(
    const URLSessionConfiguration& configuration, std::shared_ptr<URLSessionDelegate> delegate,
    std::shared_ptr<OperationQueue> delegateQueue) {
    // Without a queue the session makes its own, one operation wide. enqueue keeps events in order
    // on a wider queue too.
    if (!delegateQueue) {
        delegateQueue = std::make_shared<OperationQueue>();
        delegateQueue->setMaxConcurrentOperationCount(1);
        delegateQueue->setName(QStringLiteral("URLSession delegate queue"));
    }
    // The session must be owned by a shared_ptr because enqueue, becomeInvalidIfDone,
    // getTasksWithCompletionHandler and makeTask call shared_from_this.
    return std::shared_ptr<URLSession>(
        new URLSession(configuration, std::move(delegate), std::move(delegateQueue)));
}

URLSessionConfiguration URLSession::configuration() const {
    std::lock_guard lock(state_->mutex);
    // A copy taken under the lock; later changes do not reach the caller's value.
    return state_->configuration;
}

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
    std::lock_guard lock(state_->mutex);
    return state_->delegate;
}

bool URLSession::isInvalidated() const {
    std::lock_guard lock(state_->mutex);
    return state_->invalidated;
}

QList<std::shared_ptr<URLSessionTask>> URLSession::allTasks() const {
    std::lock_guard lock(state_->mutex);
    // A snapshot: tasks completing afterwards stay in the returned list.
    return state_->tasks;
}

QString URLSession::poolKey() const {
    std::lock_guard lock(state_->mutex);
    return state_->poolKey();
}

void URLSession::resetConnectionPool() {
    QString old;
    {
        std::lock_guard lock(state_->mutex);
        // The old key is read and the generation raised in one locked step, so any later poolKey()
        // read gives the new key. The old pool is dropped outside the lock.
        old = state_->poolKey();
        ++state_->poolGeneration;
    }
    URLConnection::dropConnectionPool(old);
}

// Queues an event for the delegate queue. One drain runs at a time, so events run one at a
// time and in the order they were queued, whatever the queue's width.
void URLSession::enqueue(std::function<void()> run, std::shared_ptr<URLSessionTask> task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->events.push_back({std::move(run), std::move(task)});
        // A drain already scheduled will take this event. drain clears `draining` only under this
        // same lock and only after finding the deque empty, so no event is left behind.
        if (state_->draining) return;
        state_->draining = true;
    }
    // The operation holds the session strongly until the drain returns.
    auto self = shared_from_this();
    delegateQueue_->addOperationWithBlock([self] { self->drain(); });
}

void URLSession::drain() {
    // Each event is popped under the lock and run outside it. An event that enqueues more does not
    // deadlock, and the new events run in this same drain.
    for (;;) {
        State::QueuedEvent event;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->events.empty()) {
                state_->draining = false;
                return;
            }
            event = std::move(state_->events.front());
            state_->events.pop_front();
        }
        // Nothing about a task after its completion event.
        if (event.task && event.task->completionDelivered()) continue;
        // Events queued while this runs are taken on later passes of the loop.
        event.run();
    }
}

void URLSession::getTasksWithCompletionHandler(TasksHandler handler) {
    // A null handler queues nothing.
    if (!handler) return;
    // Weak, so the queued event does not keep the session alive; if the session is gone by then,
    // the handler gets three empty lists.
    std::weak_ptr<URLSession> weak = shared_from_this();
    enqueue(
        [weak, handler] {
            QList<std::shared_ptr<URLSessionDataTask>> data;
            QList<std::shared_ptr<URLSessionUploadTask>> upload;
            QList<std::shared_ptr<URLSessionDownloadTask>> download;
            if (auto self = weak.lock()) {
                // The list is read when the event runs, not when it was asked for. It includes
                // tasks made in between and leaves out those whose completion event already
                // removed them.
                for (const auto& task : self->allTasks()) {
                    // The casts rely on kind() matching the concrete type makeTask created.
                    switch (task->kind()) {
                        case URLSessionTask::Kind::Data:
                            data.append(std::static_pointer_cast<URLSessionDataTask>(task));
                            break;
                        case URLSessionTask::Kind::Upload:
                            upload.append(std::static_pointer_cast<URLSessionUploadTask>(task));
                            break;
                        case URLSessionTask::Kind::Download:
                            download.append(std::static_pointer_cast<URLSessionDownloadTask>(task));
                            break;
                    }
                }
            }
            handler(data, upload, download);
        },
        nullptr);
}

void URLSession::invalidateAndCancel() {
    QList<std::shared_ptr<URLSessionTask>> tasks;
    {
        std::lock_guard lock(state_->mutex);
        // A second call does nothing, including after finishTasksAndInvalidate.
        if (state_->invalidated) return;
        state_->invalidated = true;
        // Tasks are cancelled from a copy, outside the lock. They leave the list only when their
        // completion events run, so the invalid event usually comes from the last taskCompleted,
        // not from the call below.
        tasks = state_->tasks;
    }
    for (const auto& task : tasks) task->cancel();
    becomeInvalidIfDone();
}

void URLSession::finishTasksAndInvalidate() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->invalidated) return;
        state_->invalidated = true;
    }
    // With no tasks left, the invalid event is queued now; otherwise the last taskCompleted queues
    // it.
    becomeInvalidIfDone();
}

// Once invalidated and without tasks: the did-become-invalid event, then the delegate and the
// connection pool are let go.
void URLSession::becomeInvalidIfDone() {
    std::shared_ptr<URLSessionDelegate> delegate;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->invalidated || !state_->tasks.isEmpty() || state_->invalidPosted) return;
        state_->invalidPosted = true;
        delegate = state_->delegate;
    }
    // The event holds the session strongly until it has run.
    auto self = shared_from_this();
    enqueue(
        [self, delegate] {
            // Uses the delegate copied above, which is still set here although the state's copy is
            // reset just after.
            if (delegate && delegate->implementsEvent(Event::DidBecomeInvalid))
                delegate->URLSessionDidBecomeInvalidWithError(self, std::nullopt);
            QString key;
            {
                std::lock_guard lock(self->state_->mutex);
                // From here delegate() returns null, so every Transfer's delegateFor finds no
                // delegate.
                self->state_->delegate.reset();
                key = self->state_->poolKey();
            }
            // The destructor drops this same key again later.
            URLConnection::dropConnectionPool(key);
        },
        nullptr);
}

std::optional<QString> URLSession::downloadDirectory() {
    // The name carries the real user id, so users sharing a temp folder get separate folders.
    const QString name = QStringLiteral("zuvoplayer-downloads-%1").arg(::getuid());
    QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    // An unset or relative XDG_CACHE_HOME falls back to ~/.cache.
    if (cache.isEmpty() || !QDir::isAbsolutePath(cache)) cache = QDir::homePath() + "/.cache";
    // The cache base is tried first, then the temp folder. Each base must exist, and the first
    // folder that passes isPrivateFolder is used: with no ~/.cache, the temp folder is used.
    for (const QString& base : {cache, QDir::tempPath()}) {
        if (base.isEmpty() || !QDir(base).exists()) continue;
        const QString folder = QDir(base).absoluteFilePath(name);
        if (isPrivateFolder(folder)) return folder;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The transfer of one task. Its fields are touched on the network thread only, except those
// under `mutex`.

struct URLSessionTask::Transfer : std::enable_shared_from_this<URLSessionTask::Transfer> {
    // How prepared() attaches the body: none added, bytes, a file opened anew for each send, or a
    // stream.
    enum class Body { None, Data, File, Stream };

    // Forwards the connection's questions and reports to the transfer.
    struct Relay : URLConnectionDelegate {
        // Weak, so the connection holding the relay does not keep the transfer alive; once the
        // transfer is gone, each question is answered here.
        std::weak_ptr<Transfer> transfer;

        void connectionWillSendRequestForAuthenticationChallengeWithAnswer(
            URLConnection&, const URLAuthenticationChallenge& challenge,
            ChallengeAnswer answer) override {
            if (auto t = transfer.lock()) {
                t->onChallenge(challenge, std::move(answer));
                return;
            }
            // With no transfer left, the challenge is cancelled so the connection is not left
            // waiting for an answer.
            URLAuthenticationChallenge cancelled = challenge;
            cancelled.cancel();
            answer(cancelled);
        }
        std::optional<URLRequest> connectionWillSendRequest(
            URLConnection&, const URLRequest& request,
            const std::optional<HTTPURLResponse>&) override {
            // Only the first request comes here: redirects are asked through
            // connectionWillSendRequestWithAnswer.
            if (auto t = transfer.lock()) return t->onWillSend(request);
            return std::nullopt;
        }
        void connectionWillSendRequestWithAnswer(URLConnection&, const URLRequest& request,
                                                 const HTTPURLResponse& redirectResponse,
                                                 RequestAnswer answer) override {
            if (auto t = transfer.lock())
                t->onRedirect(request, redirectResponse, std::move(answer));
            else
                answer(std::nullopt);
        }
        void connectionDidSendBodyData(URLConnection&, qint64 bytesWritten, qint64 total,
                                       qint64 expected) override {
            if (auto t = transfer.lock()) t->onSent(bytesWritten, total, expected);
        }
        void connectionDidReceiveResponse(URLConnection&,
                                          const HTTPURLResponse& response) override {
            if (auto t = transfer.lock()) t->onResponse(response);
        }
        void connectionDidReceiveData(URLConnection&, const QByteArray& data) override {
            if (auto t = transfer.lock()) t->onData(data);
        }
        void connectionDidFinishLoading(URLConnection&) override {
            if (auto t = transfer.lock()) t->onFinished();
        }
        void connectionDidFailWithError(URLConnection&, const Error& error) override {
            if (auto t = transfer.lock()) t->complete(error);
        }
    };

    // Weak, since the task owns the transfer through transfer_ and a strong pointer back would
    // form a cycle.
    std::weak_ptr<URLSessionTask> weakTask;
    std::shared_ptr<URLSession> session;  // held until the completion event has run
    Body body = Body::None;
    QByteArray bodyData;
    QString bodyFile;

    std::shared_ptr<URLConnection> connection;
    // A body stream the delegate gave before the request that sends it (at the start, or for
    // a redirect that keeps the body): taken by the next send.
    bool streamProvided = false;
    std::shared_ptr<InputStream> providedStream;
    URLRequest::BodyStreamFactory bodySource;  // where the last send's body came from
    bool started = false;
    bool completed = false;
    bool holding = false;  // a data task suspended in flight: its events wait for resume()
    std::deque<std::function<void()>> held;
    std::optional<std::optional<Error>> deferredEnd;  // the end of a task suspended in flight
    QByteArray cacheData;  // kept only for a delegate that asks about caching
    // Set only for a 200 response when the delegate implements will-cache; onData then copies the
    // body into cacheData.
    bool keepForCache = false;

    // Downloads.
    QString path;  // the partial file; empty until made
    std::unique_ptr<QFile> file;
    // Together with requestedOffset. Example: after a suspend at 4096 bytes, the next start sets
    // requestedOffset to 4096 and sends "bytes=4096-".
    qint64 written = 0;          // bytes in the file
    qint64 requestedOffset = 0;  // the offset asked for with Range by the current connection
    // Taken from the Content-Range total, or from offset plus length, else unknown.
    qint64 expectedTotal = URLSessionTask::TransferSizeUnknown;
    // Replaced by each response. Used for If-Range on the next start and stored in resume data.
    QString entityTag, lastModified;
    // Makes the first response of a task made from resume data report did-resume, even when the
    // offset is 0 and no Range was sent.
    bool resumedFromData = false;

    // Any thread.
    std::mutex mutex;  // leaf lock
    // Set by cancelByProducingResumeData on the caller's thread and swapped out by cancel on the
    // network thread, hence the lock.
    std::optional<URLSessionDownloadTask::ResumeDataHandler> resumeDataHandler;
    // Written on the delegate queue by the completion event and read by drain on any thread.
    std::atomic<bool> completionDelivered{false};

    // Null once the task object has been released; every handler checks it.
    std::shared_ptr<URLSessionTask> task() const { return weakTask.lock(); }

    std::shared_ptr<URLSessionDelegate> delegateFor(Event event) const {
        // Null after invalidation releases the delegate, or once the completion event has reset
        // `session`.
        auto d = session ? session->delegate() : nullptr;
        return d && d->implementsEvent(event) ? d : nullptr;
    }

    // Queues a task event; while the task is suspended in flight it waits for the resume.
    void post(std::function<void()> run, bool mayHold = true) {
        // Held events are replayed in their order by reconcile on resume, or by end. Questions,
        // resume data answers and the completion pass mayHold false so they go out even while
        // events are held.
        if (mayHold && holding) {
            held.push_back(std::move(run));
            return;
        }
        // Passing the task lets drain drop the event once completion has been delivered. With
        // `session` already reset, nothing is queued.
        if (session) session->enqueue(std::move(run), task());
    }

    // Asks the delegate on its queue without waiting: `then` runs once on the network thread
    // with the answer, or with nullopt when every copy of the handler is dropped uncalled or
    // the request's time-out passes first. `then` is not run once the transfer is gone.
    template <typename Answer>
    void askAsync(std::function<void(std::function<void(Answer)>)> invoke,
                  std::function<void(Transfer&, std::optional<Answer>)> then) {
        // The shared state of one question. `done` lets the first of answer, dropped handler or
        // time-out win.
        struct Slot : std::enable_shared_from_this<Slot> {
            std::atomic<bool> done{false};
            std::weak_ptr<Transfer> transfer;
            std::function<void(Transfer&, std::optional<Answer>)> then;
            QPointer<QTimer> timer;  // network thread only; stopped once the question settles
            void settle(std::optional<Answer> answer) {
                // exchange makes settle idempotent across threads. A handler called and then
                // destroyed settles only with the answer; the destructor's later nullopt returns
                // here.
                if (done.exchange(true)) return;
                // Moved out, so the slot no longer holds the callback's captures.
                auto next = std::move(then);
                // Moves to the network thread, where the transfer's fields and the timer live.
                NetworkThread::perform(
                    [slot = this->shared_from_this(), next, answer = std::move(answer)] {
                        if (slot->timer) {
                            slot->timer->stop();
                            slot->timer->deleteLater();  // may be the one timing out now
                        }
                        if (auto self = slot->transfer.lock()) next(*self, answer);
                    });
            }
        };
        // Settles without an answer when every copy of the handler is gone uncalled.
        struct Responder {
            std::shared_ptr<Slot> slot;
            explicit Responder(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
            // Not copyable, so exactly one destructor runs: when the last copy of `handler`, which
            // shares this Responder, is destroyed.
            Responder(const Responder&) = delete;
            Responder& operator=(const Responder&) = delete;
            // After a real answer this returns at once, because `done` is already set.
            ~Responder() { slot->settle(std::nullopt); }
        };
        auto slot = std::make_shared<Slot>();
        slot->transfer = weak_from_this();
        slot->then = std::move(then);
        // Every copy of `handler` shares this one Responder, so dropping them all settles the
        // question once.
        auto responder = std::make_shared<Responder>(slot);
        std::function<void(Answer)> handler = [responder](Answer answer) {
            responder->slot->settle(std::move(answer));
        };
        auto t = task();
        // With no task, 60 seconds. The negated test also catches NaN: a zero, negative or NaN
        // interval becomes 60 seconds.
        double seconds = t ? t->currentRequest().timeoutInterval() : 60.0;
        if (!(seconds > 0)) seconds = 60.0;
        // QTimer counts in int milliseconds: a longer time-out is cut to the longest it takes.
        if (QObject* context = NetworkThread::context()) {
            auto* timer = new QTimer(context);  // owned by the context, deleted once settled
            timer->setSingleShot(true);
            // Example: a 3,000,000-second time-out is 3e9 ms, above 2147483647, so it is cut to
            // about 24.8 days.
            timer->setInterval(
                int(qMin(seconds * 1000.0, double(std::numeric_limits<int>::max()))));
            // The timer is the connection's context, so deleting the timer also disconnects this
            // lambda.
            QObject::connect(timer, &QTimer::timeout, timer,
                             [slot] { slot->settle(std::nullopt); });
            slot->timer = timer;
            timer->start();
        }
        // Not held, so the question reaches the delegate queue even while a suspended data task
        // holds its other events.
        post([invoke, handler]() mutable { invoke(std::move(handler)); }, false);
    }

    // --- state changes (network thread) ---

    // Brings the transfer in line with the task's state.
    void reconcile() {
        auto t = task();
        if (!t) return;
        const URLSessionTask::State state = t->state();
        if (completed) {
            // A completed task whose end was deferred ends when it runs again. While it stays
            // suspended, nothing happens.
            if (deferredEnd && state == URLSessionTask::State::Running) end(*t, *deferredEnd);
            return;
        }
        if (state == URLSessionTask::State::Running) {
            if (holding) {
                holding = false;
                // Held events are queued in their order, behind anything already queued, before
                // anything starts.
                while (!held.empty()) {
                    post(std::move(held.front()), false);
                    held.pop_front();
                }
            }
            // A download starts again after a suspend, because suspending dropped its connection.
            // Other kinds start only once.
            if (!started || (t->kind() == Kind::Download && !connection)) start(*t);
        } else if (state == URLSessionTask::State::Suspended && started && connection) {
            if (t->kind() == Kind::Download) {
                // What was written stays; resume() asks for the rest.
                connection->cancel();
                connection.reset();
                if (file) file->flush();
            } else {
                // Data and upload tasks keep their connection running; its events pile up in
                // `held` until resume.
                holding = true;
            }
        }
    }

    void cancel() {
        auto t = task();
        if (!t) return;
        std::optional<URLSessionDownloadTask::ResumeDataHandler> handler;
        {
            std::lock_guard lock(mutex);
            // Swapped out under the lock, so the handler is answered at most once.
            handler.swap(resumeDataHandler);
        }
        if (completed) {
            // A data task suspended in flight and already ended is finished now, with its held
            // events.
            if (deferredEnd) end(*t, *deferredEnd);
            // Asked for while the task was completing: nothing left to resume.
            if (handler && session) {
                auto h = std::move(*handler);
                session->enqueue([h] { h(std::nullopt); }, nullptr);
            }
            return;
        }
        std::optional<QByteArray> resumeData;
        // Resume data is built before the connection goes, while file and path still exist.
        if (handler) resumeData = makeResumeData(*t);
        if (connection) connection->cancel();
        connection.reset();
        Error error =
            URLConnection::makeError(-999, t->originalRequest().url(), QStringLiteral("cancelled"));
        if (resumeData) {
            QVariantMap info = error.userInfo();
            // The error carries the resume data in its userInfo under ResumeDataErrorKey.
            info.insert(URLSessionDownloadTask::ResumeDataErrorKey, *resumeData);
            error = Error(error.domain(), error.code(), info);
            // Closing the file and clearing the path keep complete() from removing the partial
            // file.
            file.reset();
            path.clear();  // kept for the resume
        }
        if (handler) {
            auto h = std::move(*handler);
            // Posted before complete(), so the handler runs before the completion event.
            post([h, resumeData] { h(resumeData); }, false);
        }
        complete(error);
    }

    std::optional<QByteArray> makeResumeData(URLSessionTask& t) {
        const URLRequest request = t.originalRequest();
        // Only a GET download with its file in use can be resumed.
        if (path.isEmpty() || !file || request.HTTPMethod().toUpper() != QLatin1String("GET"))
            return std::nullopt;
        const auto response = t.response();
        // Only after a 200 or 206 response; otherwise nullopt, and the file is removed by
        // complete().
        if (!response || (response->statusCode() != 200 && response->statusCode() != 206))
            return std::nullopt;
        // Flushed, so the bytes on disk reach `written`.
        file->flush();
        URLSessionResumeData data;
        // Only the base name; downloadTaskWithResumeData looks it up in the current download
        // folder.
        data.file = QFileInfo(path).fileName();
        // The current request's URL, so a resume goes to where the redirects led.
        data.url = t.currentRequest().url();
        data.offset = written;
        data.entityTag = entityTag;
        data.lastModified = lastModified;
        // Range and If-Range are left out because startConnection sets them afresh from the
        // offset.
        for (const auto& field : request.allHTTPHeaderFields())
            if (field.first.compare(kRangeField, Qt::CaseInsensitive) != 0 &&
                field.first.compare(kIfRangeField, Qt::CaseInsensitive) != 0)
                data.headers.append(field);
        return data.encode();
    }

    URLRequest prepared(const URLRequest& request) const {
        URLRequest r = request;
        const URLSessionConfiguration configuration = session->configuration();
        // Session headers only fill fields the request lacks; the request's own values win.
        for (const auto& [name, value] : configuration.HTTPAdditionalHeaders())
            if (!r.valueForHTTPHeaderField(name)) r.setValue(value, name);
        // A request timeout of exactly 60 gives way to the session's. Example: session 30 makes a
        // 60-second request 30, and a 45-second request stays 45.
        if (r.timeoutInterval() == 60.0 && configuration.timeoutIntervalForRequest() > 0)
            r.setTimeoutInterval(configuration.timeoutIntervalForRequest());
        // An ephemeral session never handles cookies, whatever HTTPShouldSetCookies says.
        if (configuration.kind() == URLSessionConfiguration::Kind::Ephemeral ||
            !configuration.HTTPShouldSetCookies())
            r.setHTTPShouldHandleCookies(false);
        if (configuration.HTTPShouldUsePipelining()) r.setHTTPShouldUsePipelining(true);
        switch (body) {
            case Body::None:
                break;
            case Body::Data:
                r.setHTTPBody(bodyData);
                break;
            case Body::File: {
                const QString file = bodyFile;
                // Each call opens the file again, so every send (after a redirect or a challenge)
                // reads it from the start; null when it cannot be opened.
                r.setHTTPBodyStream([file]() -> std::unique_ptr<QIODevice> {
                    auto device = std::make_unique<QFile>(file);
                    if (!device->open(QIODevice::ReadOnly)) return nullptr;
                    return device;
                });
                break;
            }
            case Body::Stream: {
                // The request's own stream first; the delegate's when asked again or when
                // there is none.
                std::weak_ptr<Transfer> weak =
                    std::const_pointer_cast<Transfer>(shared_from_this());
                const URLRequest::BodyStreamFactory own = request.HTTPBodyStream();
                r.setHTTPBodyStream([weak, own]() -> std::unique_ptr<QIODevice> {
                    auto self = weak.lock();
                    if (!self) return nullptr;
                    return self->nextBodyStream(own);
                });
                break;
            }
        }
        return r;
    }

    // The body of the next send: the stream the delegate gave for it, else the source of the
    // send before (a request sent again after a challenge answered late), else the request's
    // own.
    std::unique_ptr<QIODevice> nextBodyStream(const URLRequest::BodyStreamFactory& own) {
        // A stream the delegate gave is used once and becomes bodySource, so a later send without
        // a new stream makes its device from it again.
        if (streamProvided) {
            streamProvided = false;
            const auto stream = std::move(providedStream);
            bodySource = [stream]() -> std::unique_ptr<QIODevice> {
                return stream ? stream->makeDevice() : nullptr;
            };
        } else if (!bodySource) {
            // The first send without a provided stream uses the request's own factory, and keeps
            // it for later sends.
            bodySource = own;
        }
        return bodySource ? bodySource() : nullptr;
    }

    // Asks the delegate for a new body stream without waiting, then runs `next` with it in
    // place for the next send (a missing stream fails that send with -1021).
    void askForBodyStream(std::function<void(Transfer&)> next) {
        auto delegate = delegateFor(Event::TaskNeedNewBodyStream);
        // Without the delegate, `next` runs at once with nothing provided.
        if (!delegate) {
            next(*this);
            return;
        }
        auto s = session;
        auto t = task();
        askAsync<std::shared_ptr<InputStream>>(
            [delegate, s, t](std::function<void(std::shared_ptr<InputStream>)> handler) {
                delegate->URLSessionTaskNeedNewBodyStream(s, t, std::move(handler));
            },
            [next](Transfer& self, std::optional<std::shared_ptr<InputStream>> stream) {
                if (self.completed) return;
                self.streamProvided = true;
                // No answer (time-out or a dropped handler) still counts as provided, with a null
                // stream, so the next send has no body.
                self.providedStream = stream ? *stream : nullptr;
                next(self);
            });
    }

    void start(URLSessionTask& t) {
        // Set before waiting for the stream, so a resume in the meantime does not start a second
        // time.
        started = true;
        // A streamed upload without a stream of its own asks the delegate for one first.
        if (body == Body::Stream && !t.currentRequest().HTTPBodyStream() && !streamProvided &&
            delegateFor(Event::TaskNeedNewBodyStream)) {
            askForBodyStream([](Transfer& self) {
                if (auto task = self.task()) self.startConnection(*task);
            });
            return;
        }
        startConnection(t);
    }

    void startConnection(URLSessionTask& t) {
        URLRequest request = prepared(t.currentRequest());
        if (t.kind() == Kind::Download) {
            // openFile has already completed the task when it fails.
            if (!openFile(t)) return;
            // The file holds the body as sent, so that a Range continues it byte for byte.
            if (!request.valueForHTTPHeaderField(QStringLiteral("Accept-Encoding")))
                request.setValue(QStringLiteral("identity"), QStringLiteral("Accept-Encoding"));
            // Cleared first, so only the ranges set here go out, never the caller's own.
            request.setValue({}, kRangeField);
            request.setValue({}, kIfRangeField);
            // Remembered so onDownloadResponse can check the server's Content-Range start against
            // it.
            requestedOffset = written;
            if (written > 0) {
                // Example: 4096 bytes written gives "Range: bytes=4096-".
                request.setValue(QStringLiteral("bytes=%1-").arg(written), kRangeField);
                // A weak ETag is not used for If-Range; Last-Modified is used instead. With
                // neither, the Range goes out without If-Range.
                if (!entityTag.isEmpty() && !entityTag.startsWith(QLatin1String("W/")))
                    request.setValue(entityTag, kIfRangeField);
                else if (!lastModified.isEmpty())
                    request.setValue(lastModified, kIfRangeField);
            }
        }
        auto relay = std::make_shared<Relay>();
        relay->transfer = shared_from_this();
        connection = URLConnection::initWithRequest(request, relay, false);
        // Read at every start, so after resetConnectionPool new connections use the new pool.
        connection->setConnectionPoolKey(session->poolKey());
        const double resource = session->configuration().timeoutIntervalForResource();
        if (resource > 0)
            connection->setLoadTimeLimit(
                std::chrono::milliseconds(qint64(qMin(resource * 1000.0, 9.0e15))));
        connection->start();
    }

    // The partial file, made with mkstemp in the private folder on the first start, opened
    // again (never through a link) for a resume. False after completing with the failure.
    bool openFile(URLSessionTask& t) {
        // A download suspended in flight keeps its file open (it was only flushed), so a resume
        // writes on in it.
        if (file) return true;
        const QUrl url = t.originalRequest().url();
        if (path.isEmpty()) {
            const auto folder = URLSession::downloadDirectory();
            if (!folder) {
                complete(
                    URLConnection::makeError(-3000, url, QStringLiteral("no download folder")));
                return false;
            }
            QByteArray name;
            const int fd = makeDownloadFile(*folder, name);
            if (fd < 0) {
                complete(
                    URLConnection::makeError(-3000, url, QStringLiteral("cannot create the file")));
                return false;
            }
            path = QFile::decodeName(name);
            file = std::make_unique<QFile>();
            if (!file->open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
                ::close(fd);
                file.reset();
                complete(
                    URLConnection::makeError(-3000, url, QStringLiteral("cannot create the file")));
                return false;
            }
            // A new file starts empty, with no bytes counted.
            written = 0;
            return true;
        }
        // The resume case: O_NOFOLLOW refuses a link put in the file's place, and fstat checks the
        // opened descriptor itself.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        struct stat info {};
        // Refused when the file is not regular or is shorter than counted. Example: 5000 bytes
        // counted in a 3000-byte file.
        if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < written) {
            if (fd >= 0) ::close(fd);
            path.clear();  // not ours to remove
            complete(URLConnection::makeError(-1100, url,
                                              QStringLiteral("the partial download is gone")));
            return false;
        }
        file = std::make_unique<QFile>();
        // resize drops bytes beyond `written` (a 6000-byte file with 5000 counted is cut to 5000),
        // and seek puts new writes right after them.
        if (!file->open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle) ||
            !file->resize(written) || !file->seek(written)) {
            file.reset();
            complete(URLConnection::makeError(-3001, url,
                                              QStringLiteral("cannot open the partial download")));
            return false;
        }
        return true;
    }

    // --- connection events (network thread) ---

    // A challenge, answered on the delegate queue without holding the network thread (the
    // connection sends its request again once the answer is in).
    void onChallenge(const URLAuthenticationChallenge& challenge,
                     URLConnectionDelegate::ChallengeAnswer answer) {
        URLAuthenticationChallenge answered = challenge;
        // A challenge for a completed task is cancelled at once.
        if (completed) {
            answered.cancel();
            answer(answered);
            return;
        }
        // Server trust goes to the session-level delegate when it implements the event. Every
        // other challenge, and trust without that event, goes to the task-level one.
        const bool trust = challenge.protectionSpace().authenticationMethod ==
                           URLProtectionSpace::AuthenticationMethodServerTrust;
        auto sessionDelegate = trust ? delegateFor(Event::DidReceiveChallenge) : nullptr;
        auto taskDelegate = sessionDelegate ? nullptr : delegateFor(Event::TaskDidReceiveChallenge);
        // With neither implemented, default handling is answered at once, without a trip to the
        // delegate queue.
        if (!sessionDelegate && !taskDelegate) {
            answered.performDefaultHandling();
            answer(answered);
            return;
        }
        using Answer = std::pair<URLSessionAuthChallengeDisposition, std::optional<URLCredential>>;
        auto s = session;
        auto t = task();
        askAsync<Answer>(
            [=](std::function<void(Answer)> reply) {
                // Joins the delegate's two arguments into the one answer that askAsync carries.
                auto handler = [reply](URLSessionAuthChallengeDisposition disposition,
                                       std::optional<URLCredential> credential) {
                    reply({disposition, std::move(credential)});
                };
                if (sessionDelegate)
                    sessionDelegate->URLSessionDidReceiveChallenge(s, challenge, handler);
                else
                    taskDelegate->URLSessionTaskDidReceiveChallenge(s, t, challenge, handler);
            },
            [challenge, trust, answer](Transfer& self, std::optional<Answer> reply) {
                URLAuthenticationChallenge answered = challenge;
                // No reply (a time-out or a dropped handler) cancels the challenge.
                if (self.completed || !reply)
                    answered.cancel();
                else
                    applyChallengeAnswer(answered, trust, reply->first, reply->second);
                answer(answered);
            });
    }

    static void applyChallengeAnswer(URLAuthenticationChallenge& challenge, bool trust,
                                     URLSessionAuthChallengeDisposition disposition,
                                     const std::optional<URLCredential>& credential) {
        switch (disposition) {
            case URLSessionAuthChallengeDisposition::UseCredential:
                // For server trust, only a trust credential is used; anything else falls back to
                // default handling.
                if (trust) {
                    // Only an acceptance of this very chain skips the system's validation.
                    if (credential && credential->isTrustCredential())
                        challenge.useCredential(*credential);
                    else
                        challenge.performDefaultHandling();
                } else if (credential && !credential->isTrustCredential()) {
                    challenge.useCredential(*credential);
                } else {
                    challenge.continueWithoutCredential();
                }
                return;
            case URLSessionAuthChallengeDisposition::PerformDefaultHandling:
                challenge.performDefaultHandling();
                return;
            case URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge:
                challenge.cancel();
                return;
            case URLSessionAuthChallengeDisposition::RejectProtectionSpace:
                // Rejecting the protection space cancels server trust, and continues without a
                // credential for other methods.
                if (trust)
                    challenge.cancel();
                else
                    challenge.continueWithoutCredential();
                return;
        }
        // Reached only for a disposition outside the listed cases.
        challenge.cancel();
    }

    // A redirect, answered later: the delegate's answer (on its queue), then a new body stream
    // when the body goes on to the next request, then the connection goes on.
    void onRedirect(const URLRequest& request, const HTTPURLResponse& response,
                    URLConnectionDelegate::RequestAnswer answer) {
        auto t = task();
        // Gone or completed: the redirect is answered with nullopt at once.
        if (!t || completed) {
            answer(std::nullopt);
            return;
        }
        // Checks the delegate's request, gets a new body stream if needed, then records the
        // request and answers the connection.
        auto proceed = [answer](Transfer& self, std::optional<URLRequest> next) {
            auto task = self.task();
            if (!task || self.completed) return;
            // The delegate's request goes out as it stands, but only to http(s).
            if (next)
                if (const auto refused = checkRequest(*next)) {
                    self.complete(*refused);
                    return;
                }
            auto go = [answer, next](Transfer& self) {
                auto task = self.task();
                if (!task || self.completed) return;
                if (next) {
                    // Recorded under the task mutex before the connection is answered, so
                    // currentRequest() already shows the redirect target.
                    std::lock_guard lock(task->mutex_);
                    task->currentRequest_ = *next;
                }
                answer(next);
            };
            // A streamed body cannot be read twice, so a redirect that keeps the stream asks the
            // delegate for a new one first.
            if (next && next->HTTPBodyStream() && self.body == Body::Stream) {
                self.askForBodyStream(go);
                return;
            }
            go(self);
        };
        auto delegate = delegateFor(Event::TaskWillPerformHTTPRedirection);
        if (!delegate) {
            // Without the delegate, the proposed request is followed.
            proceed(*this, request);
            return;
        }
        auto s = session;
        askAsync<std::optional<URLRequest>>(
            [=](std::function<void(std::optional<URLRequest>)> reply) {
                delegate->URLSessionTaskWillPerformHTTPRedirection(s, t, response, request, reply);
            },
            [proceed](Transfer& self, std::optional<std::optional<URLRequest>> next) {
                // No answer in time is treated like a nullopt answer.
                proceed(self, next ? *next : std::nullopt);
            });
    }

    // The first request (redirects come through onRedirect): recorded as the current one.
    std::optional<URLRequest> onWillSend(const URLRequest& request) {
        auto t = task();
        if (!t || completed) return std::nullopt;
        std::lock_guard lock(t->mutex_);
        // Only the first request arrives here; recorded as the task's current request.
        t->currentRequest_ = request;
        return request;
    }

    void onSent(qint64 bytes, qint64 total, qint64 expected) {
        auto t = task();
        if (!t || completed) return;
        {
            std::lock_guard lock(t->mutex_);
            t->sent_ = total;
            // A known size is kept. Example: 1000 at creation stays 1000 when the connection
            // reports -1; -1 at creation is replaced by the first non-negative report.
            if (t->expectedToSend_ < 0 && expected >= 0) t->expectedToSend_ = expected;
            expected = t->expectedToSend_;
        }
        if (auto delegate = delegateFor(Event::TaskDidSendBodyData)) {
            auto s = session;
            // The event carries the values as read under the lock.
            post([=] { delegate->URLSessionTaskDidSendBodyData(s, t, bytes, total, expected); });
        }
    }

    Error tooLarge(const QUrl& url) const {
        return URLConnection::makeError(
            -1103, url, QStringLiteral("The answer is larger than the accepted size."));
    }

    void onResponse(const HTTPURLResponse& response) {
        auto t = task();
        if (!t || completed) return;
        const qint64 length = response.expectedContentLength();
        if (t->kind() == Kind::Download) {
            onDownloadResponse(*t, response);
            return;
        }
        {
            std::lock_guard lock(t->mutex_);
            t->response_ = response;
            // Recorded before the limit check, so a task that fails for size still shows the
            // response.
            t->expectedToReceive_ = length;
        }
        // A declared length above the limit fails before any body arrives. An unknown length (-1)
        // passes here, and onData checks the running count.
        if (length > URLSession::MaximumDataTaskResponseLength) {
            fail(tooLarge(response.URL()));
            return;
        }
        auto dataTask = std::static_pointer_cast<URLSessionDataTask>(t);
        if (auto delegate = delegateFor(Event::DataTaskDidReceiveResponse)) {
            // The body waits unread for the answer; the network thread does not.
            if (connection) connection->suspendDelivery();
            auto s = session;
            askAsync<URLSessionResponseDisposition>(
                [=](std::function<void(URLSessionResponseDisposition)> reply) {
                    delegate->URLSessionDataTaskDidReceiveResponse(s, dataTask, response, reply);
                },
                [response](Transfer& self, std::optional<URLSessionResponseDisposition> answer) {
                    if (self.completed) return;
                    // Anything but Allow, including no answer, ends the task with -999 cancelled.
                    if (!answer || *answer != URLSessionResponseDisposition::Allow) {
                        self.fail(URLConnection::makeError(-999, response.URL(),
                                                           QStringLiteral("cancelled")));
                        return;
                    }
                    // Decided once the delegate has allowed the response, before delivery resumes.
                    self.keepForCache = response.statusCode() == 200 &&
                                        self.delegateFor(Event::DataTaskWillCacheResponse);
                    if (self.connection) self.connection->resumeDelivery();
                });
            return;
        }
        // Without the delegate, decided at once.
        keepForCache = response.statusCode() == 200 &&
                       delegateFor(Event::DataTaskWillCacheResponse) != nullptr;
    }

    void onDownloadResponse(URLSessionTask& t, const HTTPURLResponse& response) {
        qint64 length = response.expectedContentLength();
        qint64 offset = 0;
        // Only a 206 answer to a Range request continues the file, and its Content-Range must
        // start at the requested offset. Asking from 4096 and getting "bytes 0-..." fails.
        if (requestedOffset > 0 && response.statusCode() == 206) {
            const auto range =
                parseContentRange(response.valueForHTTPHeaderField(QStringLiteral("Content-Range"))
                                      .value_or(QString()));
            if (!range || range->first != requestedOffset) {
                fail(URLConnection::makeError(
                    -1011, response.URL(),
                    QStringLiteral("The server sent another part than asked.")));
                return;
            }
            offset = requestedOffset;
            // Example: "bytes 4096-9999/10000" gives total 10000. With "*" and Content-Length 5904
            // it gives 4096+5904=10000; with neither, -1.
            expectedTotal =
                range->second >= 0 ? range->second : (length >= 0 ? offset + length : -1);
        } else {
            // A whole answer (the server ignored the Range, or none was asked): from the start.
            if (written > 0 && (!file->resize(0) || !file->seek(0))) {
                fail(URLConnection::makeError(-3003, response.URL(),
                                              QStringLiteral("cannot write the file")));
                return;
            }
            written = 0;
            expectedTotal = length;
        }
        // A missing header leaves the field empty, so the next If-Range falls back or is left out.
        entityTag = response.valueForHTTPHeaderField(QStringLiteral("ETag")).value_or(QString());
        lastModified =
            response.valueForHTTPHeaderField(QStringLiteral("Last-Modified")).value_or(QString());
        {
            std::lock_guard lock(t.mutex_);
            t.response_ = response;
            t.expectedToReceive_ = expectedTotal;
            // received_ starts at the bytes kept, such as 4096 on a continued download.
            t.received_ = written;
        }
        if (requestedOffset > 0 || resumedFromData) {
            // Reports the offset actually kept: 0 when the server sent the whole body again.
            resumedFromData = false;
            if (auto delegate = delegateFor(Event::DownloadTaskDidResume)) {
                auto s = session;
                auto d = std::static_pointer_cast<URLSessionDownloadTask>(task());
                const qint64 total = expectedTotal;
                post([=] {
                    delegate->URLSessionDownloadTaskDidResumeAtOffset(s, d, offset, total);
                });
            }
        }
    }

    void onData(const QByteArray& data) {
        auto t = task();
        if (!t || completed) return;
        if (t->kind() == Kind::Download) {
            // A short write fails the task with -3003.
            if (file->write(data) != data.size()) {
                fail(URLConnection::makeError(-3003, t->currentRequest().url(),
                                              QStringLiteral("cannot write the file")));
                return;
            }
            written += data.size();
            {
                std::lock_guard lock(t->mutex_);
                t->received_ = written;
            }
            if (auto delegate = delegateFor(Event::DownloadTaskDidWriteData)) {
                auto s = session;
                auto d = std::static_pointer_cast<URLSessionDownloadTask>(t);
                // Copied now, so each event carries its chunk size, the running total and the
                // expected total at that moment.
                const qint64 bytes = data.size(), total = written, expected = expectedTotal;
                post([=] {
                    delegate->URLSessionDownloadTaskDidWriteData(s, d, bytes, total, expected);
                });
            }
            return;
        }
        qint64 received = 0;
        {
            std::lock_guard lock(t->mutex_);
            // A running count, so a body without Content-Length is still stopped at the limit.
            received = t->received_ += data.size();
        }
        if (received > URLSession::MaximumDataTaskResponseLength) {
            fail(tooLarge(t->currentRequest().url()));
            return;
        }
        // Copied only when the cache question will be asked.
        if (keepForCache) cacheData += data;
        if (auto delegate = delegateFor(Event::DataTaskDidReceiveData)) {
            auto s = session;
            auto d = std::static_pointer_cast<URLSessionDataTask>(t);
            post([=] { delegate->URLSessionDataTaskDidReceiveData(s, d, data); });
        }
    }

    void onFinished() {
        auto t = task();
        if (!t || completed) return;
        // Reset first, so fail and complete below do not cancel a finished connection.
        connection.reset();
        if (t->kind() == Kind::Download) {
            if (!file->flush()) {
                fail(URLConnection::makeError(-3003, t->currentRequest().url(),
                                              QStringLiteral("cannot write the file")));
                return;
            }
            file.reset();
            const QString location = path;
            // Cleared, so complete() below leaves the file for the finish event.
            path.clear();
            auto delegate = delegateFor(Event::DownloadTaskDidFinishDownloading);
            auto s = session;
            auto d = std::static_pointer_cast<URLSessionDownloadTask>(t);
            // The file goes once the event has returned: the delegate moves it there.
            post([=] {
                if (delegate)
                    delegate->URLSessionDownloadTaskDidFinishDownloadingToURL(
                        s, d, QUrl::fromLocalFile(location));
                // Removed even when no delegate implements the event.
                QFile::remove(location);
            });
        } else if (keepForCache) {
            if (auto delegate = delegateFor(Event::DataTaskWillCacheResponse)) {
                auto s = session;
                auto d = std::static_pointer_cast<URLSessionDataTask>(t);
                // keepForCache is only set in onResponse after the response was recorded, so
                // response() is present here.
                CachedURLResponse proposed{*t->response(), cacheData,
                                           CachedURLResponse::StoragePolicy::Allowed};
                // The copied body goes to the event; the transfer keeps none of it.
                cacheData.clear();
                // Nothing is stored, whatever the answer.
                post([=] {
                    delegate->URLSessionDataTaskWillCacheResponse(
                        s, d, proposed, [](std::optional<CachedURLResponse>) {});
                });
            }
        }
        complete(std::nullopt);
    }

    // Ends the connection, then completes.
    void fail(const Error& error) {
        if (connection) connection->cancel();
        connection.reset();
        complete(error);
    }

    // The task's end: state Completed, the completion event last. A data task suspended in
    // flight ends when it is resumed (or cancelled), after the events it holds.
    void complete(std::optional<Error> error) {
        // The first end wins; later errors and successes are ignored.
        if (completed) return;
        completed = true;
        if (connection) connection->cancel();
        connection.reset();
        file.reset();
        // Any partial file still named in `path` is removed. Resume data and the finish path clear
        // `path` first to keep their file.
        if (!path.isEmpty()) QFile::remove(path);
        path.clear();
        auto t = task();
        if (!t) return;
        // Deferred only while events are held and the task is still suspended. reconcile or cancel
        // finishes it later.
        if (holding && t->state() == URLSessionTask::State::Suspended) {
            deferredEnd = error;
            return;
        }
        end(*t, std::move(error));
    }

    void end(URLSessionTask& task, std::optional<Error> error) {
        deferredEnd.reset();
        {
            std::lock_guard lock(task.mutex_);
            // A task cancelled while the transfer ended another way still ends as cancelled.
            if (task.state_ == URLSessionTask::State::Canceling &&
                (!error || error->code() != -999))
                error = URLConnection::makeError(-999, task.originalRequest_.url(),
                                                 QStringLiteral("cancelled"));
            // Completed and the error are set under the task mutex before the completion event is
            // posted, so the delegate always sees them.
            task.state_ = URLSessionTask::State::Completed;
            task.error_ = error;
        }
        holding = false;
        // Held events go out before the completion event, in their order.
        while (!held.empty()) {
            post(std::move(held.front()), false);
            held.pop_front();
        }
        auto s = session;
        auto t = task.shared_from_this();
        auto delegate = delegateFor(Event::TaskDidComplete);
        auto self = shared_from_this();
        post(
            [=] {
                if (delegate) delegate->URLSessionTaskDidCompleteWithError(s, t, error);
                // Set after the delegate returns. Later events for this task are then dropped by
                // drain, while those queued before it have already run.
                self->completionDelivered = true;
                // Takes the task out of the list, which may trigger the session's invalid event.
                s->taskCompleted(t);
                // The transfer's fields belong to the network thread.
                NetworkThread::perform([self] { self->session.reset(); });
            },
            false);
    }
};

bool URLSessionTask::completionDelivered() const {
    // A copy first, so the check works on one pointer.
    auto transfer = transfer_;
    // False for a task that has no transfer.
    return transfer && transfer->completionDelivered;
}

void URLSession::taskCompleted(const std::shared_ptr<URLSessionTask>& task) {
    {
        std::lock_guard lock(state_->mutex);
        // Compares pointers, so only this task object is removed.
        state_->tasks.removeOne(task);
    }
    becomeInvalidIfDone();
}

// ---------------------------------------------------------------------------------------------
// Task hooks.

void URLSessionTask::resumeHook() {
    // Both hooks only ask for reconcile, which reads the task's state when it runs. A quick resume
    // and suspend end at the latest state.
    if (auto transfer = transfer_) NetworkThread::perform([transfer] { transfer->reconcile(); });
}

void URLSessionTask::suspendHook() {
    if (auto transfer = transfer_) NetworkThread::perform([transfer] { transfer->reconcile(); });
}

void URLSessionTask::cancelHook() {
    auto transfer = transfer_;
    if (!transfer) return;
    if (!NetworkThread::perform([transfer] { transfer->cancel(); })) {
        // The network thread is gone (the program is ending): nothing runs there any more.
        std::lock_guard lock(mutex_);
        // Set directly; no completion event follows.
        state_ = State::Completed;
    }
}

void URLSessionDownloadTask::cancelByProducingResumeData(ResumeDataHandler handler) {
    const State current = state();
    auto transfer = transfer_;
    // Already ending, or no transfer: the handler gets nullopt on the queue. If the session is
    // gone, the handler is never called.
    if (current == State::Canceling || current == State::Completed || !transfer) {
        if (handler) {
            if (auto session = session_.lock())
                session->enqueue([handler] { handler(std::nullopt); }, nullptr);
        }
        return;
    }
    {
        std::lock_guard lock(transfer->mutex);
        // A null handler becomes a no-op, so cancel still builds resume data, keeps the file and
        // puts the data in the error.
        transfer->resumeDataHandler = handler ? handler : [](const std::optional<QByteArray>&) {};
    }
    // The handler is stored before cancelling, so the transfer's cancel path finds it.
    cancel();
}

// ---------------------------------------------------------------------------------------------
// Factories.

template <typename TaskType>
std::shared_ptr<TaskType> URLSession::makeTask(const URLRequest& request, Error* error,
                                               const std::function<void(URLSessionTask&)>& setUp) {
    auto refuse = [&](const Error& reason) -> std::shared_ptr<TaskType> {
        if (error) *error = reason;
        return nullptr;
    };
    // The URL is checked before the lock, so a bad request uses no identifier.
    if (const auto refused = checkRequest(request)) return refuse(*refused);
    quint64 identifier = 0;
    {
        std::lock_guard lock(state_->mutex);
        // Checked here and again after setUp, since the session may be invalidated in between. A
        // task refused the second time was never listed, though its identifier is used up.
        if (state_->invalidated)
            return refuse(URLConnection::makeError(-999, request.url(),
                                                   QStringLiteral("the session is invalid")));
        // Identifiers start at 1 and grow per session; numbers of refused tasks are skipped.
        identifier = state_->nextIdentifier++;
    }
    auto task = std::make_shared<TaskType>(URLSessionTask::Key(), request, identifier);
    auto transfer = std::make_shared<URLSessionTask::Transfer>();
    transfer->weakTask = task;
    // The transfer holds the session strongly until the completion event runs; the task's own link
    // to it is the one locked later in cancelByProducingResumeData.
    transfer->session = shared_from_this();
    task->session_ = shared_from_this();
    task->transfer_ = transfer;
    {
        std::lock_guard lock(task->mutex_);
        // A streamed body's size is its Content-Length or -1; otherwise the body's size, 0 when
        // there is none.
        if (request.HTTPBodyStream())
            task->expectedToSend_ = streamedBodyLength(request);
        else
            task->expectedToSend_ = request.HTTPBody().size();
    }
    // setUp runs before the task is listed, so allTasks never shows a half-made task.
    if (setUp) setUp(*task);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->invalidated)
            return refuse(URLConnection::makeError(-999, request.url(),
                                                   QStringLiteral("the session is invalid")));
        state_->tasks.append(task);
    }
    return task;
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(const URLRequest& request,
                                                                    Error* error) {
    return makeTask<URLSessionDataTask>(request, error, [&](URLSessionTask& task) {
        // With a plain HTTPBody the body stays None, and prepared() keeps the request's own body.
        if (request.HTTPBodyStream()) task.transfer_->body = URLSessionTask::Transfer::Body::Stream;
    });
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequestFromFile(
    const URLRequest& request, const QUrl& fileURL, Error* error) {
    // A non-local URL gives an empty path, which is refused below.
    const QString file = fileURL.isLocalFile() ? fileURL.toLocalFile() : QString();
    QFile probe(file);
    // The probe only checks that the file is readable and gets its size; each send opens the file
    // again.
    if (file.isEmpty() || !QFileInfo(file).isFile() || !probe.open(QIODevice::ReadOnly)) {
        if (error)
            *error = URLConnection::makeError(-1100, fileURL,
                                              QStringLiteral("The file cannot be read."));
        return nullptr;
    }
    const qint64 size = probe.size();
    return makeTask<URLSessionUploadTask>(request, error, [&](URLSessionTask& task) {
        task.transfer_->body = URLSessionTask::Transfer::Body::File;
        task.transfer_->bodyFile = file;
        std::lock_guard lock(task.mutex_);
        // The size at creation is what the task expects to send, even if the file changes later.
        task.expectedToSend_ = size;
    });
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequestFromData(
    const URLRequest& request, const QByteArray& body, Error* error) {
    return makeTask<URLSessionUploadTask>(request, error, [&](URLSessionTask& task) {
        task.transfer_->body = URLSessionTask::Transfer::Body::Data;
        // Set on each send by prepared(), replacing any body the request carries.
        task.transfer_->bodyData = body;
        std::lock_guard lock(task.mutex_);
        task.expectedToSend_ = body.size();
    });
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithStreamedRequest(
    const URLRequest& request, Error* error) {
    return makeTask<URLSessionUploadTask>(request, error, [&](URLSessionTask& task) {
        task.transfer_->body = URLSessionTask::Transfer::Body::Stream;
        std::lock_guard lock(task.mutex_);
        task.expectedToSend_ = streamedBodyLength(request);
    });
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithRequest(
    const URLRequest& request, Error* error) {
    // A plain download needs no setUp: its file is made on the first start.
    return makeTask<URLSessionDownloadTask>(request, error, {});
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithResumeData(
    const QByteArray& resumeData, Error* error) {
    const auto refuse = [&](const QString& why) -> std::shared_ptr<URLSessionDownloadTask> {
        // Every refusal here has code -3001 and an empty URL.
        if (error) *error = URLConnection::makeError(-3001, QUrl(), why);
        return nullptr;
    };
    const auto data = URLSessionResumeData::decode(resumeData);
    if (!data) return refuse(QStringLiteral("The resume data is not valid."));
    const auto folder = downloadDirectory();
    if (!folder) return refuse(QStringLiteral("There is no download folder."));
    // Only the base name comes from the data, so the file is looked for in the current download
    // folder.
    const QString path = *folder + QLatin1Char('/') + data->file;
    if (!isPartialFile(path, data->offset))
        return refuse(QStringLiteral("The partial download is gone."));
    // The task takes the file under a new name, so resume data serves one task only: two
    // tasks never write one file.
    QByteArray claimed;
    // A fresh mkstemp name is reserved and then replaced by the rename. The old name is gone
    // afterwards, so the same data cannot make a second task.
    const int fd = makeDownloadFile(*folder, claimed);
    if (fd < 0) return refuse(QStringLiteral("The partial download cannot be taken over."));
    ::close(fd);
    if (::rename(QFile::encodeName(path).constData(), claimed.constData()) != 0) {
        ::unlink(claimed.constData());
        return refuse(QStringLiteral("The partial download is gone."));
    }
    const QString claimedPath = QFile::decodeName(claimed);
    // Rebuilt from the URL and the saved headers; other request settings take their defaults.
    URLRequest request(data->url);
    request.setAllHTTPHeaderFields(data->headers);
    auto task = makeTask<URLSessionDownloadTask>(request, error, [&](URLSessionTask& task) {
        auto& transfer = *task.transfer_;
        transfer.path = claimedPath;
        // written and received_ start at the saved offset, so the first start sends Range from it.
        transfer.written = data->offset;
        transfer.entityTag = data->entityTag;
        transfer.lastModified = data->lastModified;
        transfer.resumedFromData = true;
        std::lock_guard lock(task.mutex_);
        task.received_ = data->offset;
    });
    // When makeTask refuses (bad URL or an invalid session), the taken-over file is removed and
    // the resume data is of no more use.
    if (!task) QFile::remove(claimedPath);
    return task;
}
