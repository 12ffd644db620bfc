#pragma once

#include "app/LaunchRequests.h"

#include <QVariantMap>

// The program's request clients behind the session record's hooks: SiteListManager for the
// site set-up, CourseListManager and LectureListManager for the course and the lecture list,
// and PlayLogClient for the play-log preparation and the bookmarks.
//
// No state. Thread: the GUI thread.
class SessionRequests final : public LaunchRequests {
public:
    // Puts the program's request clients in place on SiteManager::instance(), replacing what
    // was there. Call before the first launch URL is handled.
    static void install();

    void getSite(const QVariantMap& queryDict) override;
    void getCourse(const QVariantMap& parameters) override;
    void getLecture(const QVariantMap& parameters) override;
};
