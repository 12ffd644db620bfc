#pragma once

#include "platform/URLSessionTask.h"

// A task whose answer body reaches the delegate as data (URLSessionDelegate's data-task
// events), at most URLSession::MaximumDataTaskResponseLength bytes of it. See URLSessionTask.
class URLSessionDataTask : public URLSessionTask {
public:
    URLSessionDataTask(Key key, const URLRequest& request, quint64 identifier);

protected:
    URLSessionDataTask(Key key, Kind kind, const URLRequest& request, quint64 identifier);
};
