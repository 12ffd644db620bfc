/*
 * Constructs a download task by forwarding its request and identifier to URLSessionTask with kind
 * Download.
 */
#include "platform/URLSessionDownloadTask.h"

#include "platform/URLSession.h"

URLSessionDownloadTask::URLSessionDownloadTask(Key key, const URLRequest& request,
                                               quint64 identifier)
    : URLSessionTask(key, Kind::Download, identifier, request) {}
