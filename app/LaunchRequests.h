#pragma once

#include <QVariantMap>

// The requests the session record (SiteManager) starts for a launch: the site set-up, then the
// course and the lecture list. The program's are SessionRequests; tests may put their own in
// place.
//
// Thread: the GUI thread, for every call.
class LaunchRequests {
public:
    virtual ~LaunchRequests() = default;

    // The site set-up exchange for the launch parameters `queryDict` of the current launch.
    virtual void getSite(const QVariantMap& queryDict) = 0;
    // The course request and the lecture-list request for the launch parameters `parameters`.
    virtual void getCourse(const QVariantMap& parameters) = 0;
    virtual void getLecture(const QVariantMap& parameters) = 0;
};
