/*
 * Builds an upload task as a data task of kind Upload.
 */
#include "platform/URLSessionUploadTask.h"

URLSessionUploadTask::URLSessionUploadTask(Key key, const URLRequest& request, quint64 identifier)
    : URLSessionDataTask(key, Kind::Upload, request, identifier) {}
