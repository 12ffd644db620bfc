#pragma once

#include "platform/URLSessionTask.h"

#include <QByteArray>

#include <functional>
#include <optional>

// A task whose answer body is written, as it arrives, to a temporary file (mode 0600, made
// with mkstemp in the session's private 0700 download folder, URLSession::downloadDirectory()).
// When the body is complete the delegate's did-finish-downloading event gets the file's URL;
// the file is removed once that event returns, so the delegate moves it there.
//
// suspend() keeps what was written; resume() continues with a Range request from there
// (If-Range with the answer's ETag or Last-Modified); a server that answers 200 instead of
// 206 starts the file over, one that sends another part than asked fails the task with -1011.
// Unless the request names its own Accept-Encoding, a download asks for "identity", so the
// file holds the body as sent and a Range continues it byte for byte.
class URLSessionDownloadTask : public URLSessionTask {
public:
    using ResumeDataHandler = std::function<void(const std::optional<QByteArray>& resumeData)>;

    URLSessionDownloadTask(Key key, const URLRequest& request, quint64 identifier);

    // Cancels the task keeping its partial file, and calls `handler` once, on the session's
    // delegate queue, before the task's completion event: with resume data (see
    // URLSession::downloadTaskWithResumeData) when a GET had begun to write its file, with
    // nullopt when nothing can be resumed (the task had not received an answer, completed,
    // or was no GET). The completion's -999 error carries the same bytes under
    // ResumeDataErrorKey.
    void cancelByProducingResumeData(ResumeDataHandler handler);

    static inline const QString ResumeDataErrorKey =
        QStringLiteral("NSURLSessionDownloadTaskResumeData");
};
