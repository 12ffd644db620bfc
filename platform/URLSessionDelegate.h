#pragma once

#include "platform/CachedURLResponse.h"
#include "platform/Error.h"
#include "platform/HTTPURLResponse.h"
#include "platform/InputStream.h"
#include "platform/URLAuthenticationChallenge.h"
#include "platform/URLCredential.h"
#include "platform/URLRequest.h"

#include <QByteArray>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class URLSession;
class URLSessionTask;
class URLSessionDataTask;
class URLSessionDownloadTask;

// Answers to an authentication challenge (NSURLSessionAuthChallengeDisposition).
enum class URLSessionAuthChallengeDisposition {
    UseCredential = 0,
    PerformDefaultHandling = 1,
    CancelAuthenticationChallenge = 2,
    RejectProtectionSpace = 3,
};

// Answers to a data task's response (NSURLSessionResponseDisposition).
enum class URLSessionResponseDisposition { Cancel = 0, Allow = 1 };

// The events of a URLSession, in the manner of NSURLSession's session, task, data-task and
// download-task delegate protocols.
//
// Every event is called on the session's delegate queue, one at a time, in the order the
// events happened; a task's did-complete event is its last (nothing about a task comes after
// it), and the did-become-invalid event is the session's last.
//
// Events with a completion handler: call the handler once, from any thread, now or later;
// the transfer waits for it (a handler dropped without a call counts as: cancel the
// challenge, stop at the redirect answer, no body stream, cancel the task). The session waits
// no longer than the request's time-out, then takes the same answer. Only that transfer
// waits: the network thread, the session's other transfers and every other session and
// connection go on meanwhile (a response's body stays unread until its answer; a challenge's
// exchange is dropped and the request goes again once the answer is in, see Challenges).
//
// implementsEvent() is the session's question "does the delegate respond to this event?":
// for an event answered false the session does not call the delegate and applies the default
// behaviour itself (for the events with a handler the defaults below, which are also what the
// base implementations answer). The base answers true for every event.
//
// Defaults: session challenge -> not asked, the challenge goes to the task-level event;
// task challenge -> PerformDefaultHandling (server trust: the system's validation for the
// host); redirection -> follow the proposed request; new body stream -> a fresh stream from
// the request's own body; response -> Allow; cache -> nothing is stored (this session keeps
// no response cache, whatever the answer).
//
// Challenges: a server-trust challenge comes once for each new TLS connection of the session,
// before any request byte is sent, to the session-level event when implemented, else to the
// task-level one; HTTP challenges (401) go to the task-level event. UseCredential without a
// credential for a server trust is taken as PerformDefaultHandling; RejectProtectionSpace as
// Cancel for a server trust and as continuing without credential for HTTP.
// A challenge the delegate answers (the event is implemented) is always answered later, and
// that has a cost for the load: for a server trust the new TLS connection is dropped before
// any request byte goes out on it, for an HTTP challenge the exchange is dropped after its
// 401 answer; once the answer is in the request is sent again and the stored answer replies
// to the same challenge without asking. So each such challenge costs its load one more TLS
// handshake (server trust) or one more request and 401 answer (HTTP).
class URLSessionDelegate {
public:
    enum class Event {
        DidBecomeInvalid,
        DidReceiveChallenge,
        TaskDidReceiveChallenge,
        TaskWillPerformHTTPRedirection,
        TaskNeedNewBodyStream,
        TaskDidSendBodyData,
        TaskDidComplete,
        DataTaskDidReceiveResponse,
        DataTaskDidReceiveData,
        DataTaskWillCacheResponse,
        DownloadTaskDidFinishDownloading,
        DownloadTaskDidWriteData,
        DownloadTaskDidResume,
    };

    using ChallengeCompletionHandler = std::function<void(
        URLSessionAuthChallengeDisposition disposition, std::optional<URLCredential> credential)>;
    using RedirectCompletionHandler = std::function<void(std::optional<URLRequest> request)>;
    using BodyStreamCompletionHandler = std::function<void(std::shared_ptr<InputStream> stream)>;
    using ResponseCompletionHandler =
        std::function<void(URLSessionResponseDisposition disposition)>;
    using CacheCompletionHandler =
        std::function<void(std::optional<CachedURLResponse> cachedResponse)>;

    virtual ~URLSessionDelegate() = default;

    virtual bool implementsEvent(Event event) const {
        (void)event;
        return true;
    }

    // Session events. `error` is nullopt after finishTasksAndInvalidate/invalidateAndCancel.
    virtual void URLSessionDidBecomeInvalidWithError(const std::shared_ptr<URLSession>& session,
                                                     const std::optional<Error>& error);
    virtual void URLSessionDidReceiveChallenge(const std::shared_ptr<URLSession>& session,
                                               const URLAuthenticationChallenge& challenge,
                                               ChallengeCompletionHandler completionHandler);

    // Task events.
    virtual void URLSessionTaskDidReceiveChallenge(const std::shared_ptr<URLSession>& session,
                                                   const std::shared_ptr<URLSessionTask>& task,
                                                   const URLAuthenticationChallenge& challenge,
                                                   ChallengeCompletionHandler completionHandler);
    // `request` is the proposed next request; answer it (or another one) to follow, nullopt to
    // take `response` (the redirect answer) as the task's answer.
    virtual void URLSessionTaskWillPerformHTTPRedirection(
        const std::shared_ptr<URLSession>& session, const std::shared_ptr<URLSessionTask>& task,
        const HTTPURLResponse& response, const URLRequest& request,
        RedirectCompletionHandler completionHandler);
    // Asked when a streamed upload needs its body again (a redirect keeping the body, an
    // HTTP challenge) or has no body stream of its own. nullptr fails the task with -1021.
    virtual void URLSessionTaskNeedNewBodyStream(const std::shared_ptr<URLSession>& session,
                                                 const std::shared_ptr<URLSessionTask>& task,
                                                 BodyStreamCompletionHandler completionHandler);
    virtual void URLSessionTaskDidSendBodyData(const std::shared_ptr<URLSession>& session,
                                               const std::shared_ptr<URLSessionTask>& task,
                                               qint64 bytesSent, qint64 totalBytesSent,
                                               qint64 totalBytesExpectedToSend);
    // `error` is nullopt on success (an HTTP status is an answer, not an error).
    virtual void URLSessionTaskDidCompleteWithError(const std::shared_ptr<URLSession>& session,
                                                    const std::shared_ptr<URLSessionTask>& task,
                                                    const std::optional<Error>& error);

    // Data-task events (upload tasks are data tasks).
    virtual void URLSessionDataTaskDidReceiveResponse(
        const std::shared_ptr<URLSession>& session,
        const std::shared_ptr<URLSessionDataTask>& dataTask, const HTTPURLResponse& response,
        ResponseCompletionHandler completionHandler);
    virtual void URLSessionDataTaskDidReceiveData(
        const std::shared_ptr<URLSession>& session,
        const std::shared_ptr<URLSessionDataTask>& dataTask, const QByteArray& data);
    // Asked after a data task's last byte of a 200 answer, before its completion.
    virtual void URLSessionDataTaskWillCacheResponse(
        const std::shared_ptr<URLSession>& session,
        const std::shared_ptr<URLSessionDataTask>& dataTask,
        const CachedURLResponse& proposedResponse, CacheCompletionHandler completionHandler);

    // Download-task events. `location` is the temporary file's URL (a local file URL); the
    // file is removed when this event returns.
    virtual void URLSessionDownloadTaskDidFinishDownloadingToURL(
        const std::shared_ptr<URLSession>& session,
        const std::shared_ptr<URLSessionDownloadTask>& downloadTask, const QUrl& location);
    virtual void URLSessionDownloadTaskDidWriteData(
        const std::shared_ptr<URLSession>& session,
        const std::shared_ptr<URLSessionDownloadTask>& downloadTask, qint64 bytesWritten,
        qint64 totalBytesWritten, qint64 totalBytesExpectedToWrite);
    // A download continues at `fileOffset` (resume data, or a resume after suspend; 0 when the
    // server sent the whole answer again); `expectedTotalBytes` or TransferSizeUnknown.
    virtual void URLSessionDownloadTaskDidResumeAtOffset(
        const std::shared_ptr<URLSession>& session,
        const std::shared_ptr<URLSessionDownloadTask>& downloadTask, qint64 fileOffset,
        qint64 expectedTotalBytes);
};
