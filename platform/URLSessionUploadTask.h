#pragma once

#include "platform/URLSessionDataTask.h"

// A data task whose request body comes from data, a file or the request's body stream (see
// URLSession's upload factories). Its answer reaches the delegate like a data task's.
class URLSessionUploadTask : public URLSessionDataTask {
public:
    URLSessionUploadTask(Key key, const URLRequest& request, quint64 identifier);
};
