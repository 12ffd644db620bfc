#pragma once

#include "platform/HTTPURLResponse.h"

#include <QByteArray>

// A response and its body as a cache would keep them. Plain value.
struct CachedURLResponse {
    enum class StoragePolicy { Allowed = 0, AllowedInMemoryOnly = 1, NotAllowed = 2 };

    HTTPURLResponse response;
    QByteArray data;
    StoragePolicy storagePolicy = StoragePolicy::Allowed;
};
