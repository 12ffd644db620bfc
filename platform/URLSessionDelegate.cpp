/*
 * Base implementations of the delegate events. The events that only report do nothing. Each event
 * with a completion handler answers at once with a fixed choice: default handling for challenges,
 * the proposed request for redirects, no body stream, Allow for responses, and the proposed
 * response for caching. Every handler is tested before the call, so an empty std::function is
 * skipped rather than invoked.
 */
#include "platform/URLSessionDelegate.h"

void URLSessionDelegate::URLSessionDidBecomeInvalidWithError(const std::shared_ptr<URLSession>&,
                                                             const std::optional<Error>&) {}

void URLSessionDelegate::URLSessionDidReceiveChallenge(
    const std::shared_ptr<URLSession>&, const URLAuthenticationChallenge&,
    ChallengeCompletionHandler completionHandler) {
    // Calling an empty std::function would throw std::bad_function_call, so an empty handler gets
    // no answer at all.
    if (completionHandler)
        completionHandler(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
}

void URLSessionDelegate::URLSessionTaskDidReceiveChallenge(
    const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionTask>&,
    const URLAuthenticationChallenge&, ChallengeCompletionHandler completionHandler) {
    // Same answer as the session-level event: no credential, and the system's own handling of the
    // challenge.
    if (completionHandler)
        completionHandler(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
}

void URLSessionDelegate::URLSessionTaskWillPerformHTTPRedirection(
    const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionTask>&,
    const HTTPURLResponse&, const URLRequest& request,
    RedirectCompletionHandler completionHandler) {
    // Answering the proposed request unchanged means the redirect is followed. Answering nullopt
    // would instead stop at the redirect answer.
    if (completionHandler) completionHandler(request);
}

void URLSessionDelegate::URLSessionTaskNeedNewBodyStream(
    const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionTask>& task,
    BodyStreamCompletionHandler completionHandler) {
    (void)task;
    // Answering nullptr gives no stream, and per this event's contract the task then fails with
    // -1021. A delegate whose uploads must resend a streamed body overrides this.
    if (completionHandler) completionHandler(nullptr);
}

void URLSessionDelegate::URLSessionTaskDidSendBodyData(const std::shared_ptr<URLSession>&,
                                                       const std::shared_ptr<URLSessionTask>&,
                                                       qint64, qint64, qint64) {}

void URLSessionDelegate::URLSessionTaskDidCompleteWithError(const std::shared_ptr<URLSession>&,
                                                            const std::shared_ptr<URLSessionTask>&,
                                                            const std::optional<Error>&) {}

void URLSessionDelegate::URLSessionDataTaskDidReceiveResponse(
    const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDataTask>&,
    const HTTPURLResponse&, ResponseCompletionHandler completionHandler) {
    // Allow lets the body go on to the data-received events.
    if (completionHandler) completionHandler(URLSessionResponseDisposition::Allow);
}

void URLSessionDelegate::URLSessionDataTaskDidReceiveData(
    const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDataTask>&,
    const QByteArray&) {}

void URLSessionDelegate::URLSessionDataTaskWillCacheResponse(
    const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDataTask>&,
    const CachedURLResponse& proposedResponse, CacheCompletionHandler completionHandler) {
    // The proposal is handed back unchanged. The session keeps no response cache, so nothing is
    // stored either way.
    if (completionHandler) completionHandler(proposedResponse);
}

void URLSessionDelegate::URLSessionDownloadTaskDidFinishDownloadingToURL(
    const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDownloadTask>&,
    const QUrl&) {}

void URLSessionDelegate::URLSessionDownloadTaskDidWriteData(
    const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDownloadTask>&, qint64,
    qint64, qint64) {}

void URLSessionDelegate::URLSessionDownloadTaskDidResumeAtOffset(
    const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDownloadTask>&, qint64,
    qint64) {}
