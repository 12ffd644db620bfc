/*
 * Two constructors that forward to URLSessionTask, which stores the kind, identifier and request.
 */
#include "platform/URLSessionDataTask.h"

URLSessionDataTask::URLSessionDataTask(Key key, const URLRequest& request, quint64 identifier)
    : URLSessionTask(key, Kind::Data, identifier, request) {}

// Lets a subclass pass its own kind.
URLSessionDataTask::URLSessionDataTask(Key key, Kind kind, const URLRequest& request,
                                       quint64 identifier)
    : URLSessionTask(key, kind, identifier, request) {}
