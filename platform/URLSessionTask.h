#pragma once

#include "platform/Error.h"
#include "platform/HTTPURLResponse.h"
#include "platform/URLRequest.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>

class URLSession;

// One transfer of a URLSession, in the manner of NSURLSessionTask. Tasks are made by the
// session's factories only, suspended (state Suspended), and start with resume().
//
// resume() and suspend() are not virtual: each posts its notification to the default
// NotificationCenter (object: the task) on the calling thread before it returns, only on a
// real change of state, then runs the task's own hook:
// - resume() of a Suspended task (new or suspended) -> Running, posts ResumeNotification;
//   resume() of a Running, Canceling or Completed task does nothing;
// - suspend() of a Running task -> Suspended, posts SuspendNotification; otherwise nothing.
// cancel() of a task that has not completed -> Canceling; the task then completes with
// NSURLErrorDomain -999 (its delegate learns of it on the delegate queue), once.
// A data or upload task suspended in flight goes on receiving (within the answer cap) but its
// events wait for resume(), and so does its completion; a download drops its connection and
// continues where it stopped (see URLSessionDownloadTask).
//
// Threads: every method may be called from any thread. The getters read a consistent
// snapshot under the task's own leaf lock. Ownership: std::shared_ptr; the session keeps
// each task until it has completed.
class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
public:
    enum class State { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };
    enum class Kind { Data, Upload, Download };

    // NSURLSessionTransferSizeUnknown.
    static constexpr qint64 TransferSizeUnknown = -1;
    static inline const QString ResumeNotification =
        QStringLiteral("com.brivaloe.networking.nsurlsessiontask.resume");
    static inline const QString SuspendNotification =
        QStringLiteral("com.brivaloe.networking.nsurlsessiontask.suspend");

    // Made by URLSession only (the key cannot be made elsewhere).
    class Key {
        friend class URLSession;
        Key() = default;
    };
    URLSessionTask(Key, Kind kind, quint64 identifier, const URLRequest& request);
    virtual ~URLSessionTask();
    URLSessionTask(const URLSessionTask&) = delete;
    URLSessionTask& operator=(const URLSessionTask&) = delete;

    Kind kind() const { return kind_; }
    // Unique within the session, from 1.
    quint64 taskIdentifier() const { return identifier_; }
    QString taskDescription() const;
    void setTaskDescription(const QString& description);
    State state() const;

    // The request the task was made with; for a download made from resume data, the request
    // rebuilt from it.
    URLRequest originalRequest() const;
    // The request being (or last) sent, after redirects.
    URLRequest currentRequest() const;
    // The last answer head received (the final one after redirects), nullopt before.
    std::optional<HTTPURLResponse> response() const;
    // Set when the task completed with an error (cancelled: -999).
    std::optional<Error> error() const;

    // Body bytes: expected to send (the body size; for a stream its strict "Content-Length"
    // or TransferSizeUnknown; 0 without a body), sent so far, received so far (for a
    // download resumed at an offset: the offset counts), expected to receive (the answer's
    // strict Content-Length plus the resumed offset, or TransferSizeUnknown).
    qint64 countOfBytesExpectedToSend() const;
    qint64 countOfBytesSent() const;
    qint64 countOfBytesReceived() const;
    qint64 countOfBytesExpectedToReceive() const;

    void resume();
    void suspend();
    void cancel();

protected:
    // The task's own hooks, run after the state change (and its notification).
    virtual void resumeHook();
    virtual void suspendHook();
    virtual void cancelHook();

private:
    friend class URLSession;
    friend class URLSessionDownloadTask;
    struct Transfer;  // the session's per-task transfer state (URLSession.cpp)

    // True once the task's completion event has run on the delegate queue.
    bool completionDelivered() const;
    // Moves the task from `from` to `to`; false, changing nothing, when it is not in `from`.
    bool switchState(State from, State to);

    const Kind kind_;
    const quint64 identifier_;
    mutable std::mutex mutex_;  // leaf lock: guards the fields below, held for reads/writes only
    std::weak_ptr<URLSession> session_;
    std::shared_ptr<Transfer> transfer_;
    QString description_;
    State state_ = State::Suspended;
    URLRequest originalRequest_;
    URLRequest currentRequest_;
    std::optional<HTTPURLResponse> response_;
    std::optional<Error> error_;
    qint64 expectedToSend_ = 0;
    qint64 sent_ = 0;
    qint64 received_ = 0;
    qint64 expectedToReceive_ = TransferSizeUnknown;
};
