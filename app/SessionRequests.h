#pragma once

#include "app/LaunchRequests.h"
#include "app/PayloadTransport.h"

#include <QString>
#include <QVariantMap>

#include <memory>

// The program's request clients behind the session record's hooks: SiteListManager for the
// site set-up, CourseListManager and LectureListManager for the course and the lecture list,
// and PlayLogClient for the play-log preparation and the bookmarks.
//
// The set-up, course and lecture requests of one launch share a transport scope
// (PayloadTransport::Scope). A new launch's set-up ends the scope of the launch it replaces,
// and the program's quitting ends the current one: what such a launch still has out is
// cancelled (its blocking set-up call included) and nothing of it follows, so no launch waits
// for an older launch's requests and quitting waits for none. The play logs and bookmarks are
// not part of it.
//
// Thread: the GUI thread.
class SessionRequests final : public LaunchRequests {
public:
    // Puts the program's request clients in place on SiteManager::instance(), replacing what
    // was there, and ends the current launch's requests when the application is about to quit.
    // Call before the first launch URL is handled.
    static void install();

    void getSite(const QVariantMap& queryDict) override;
    void getCourse(const QVariantMap& parameters) override;
    void getLecture(const QVariantMap& parameters) override;

    // Ends the requests of the current launch (none after it until the next getSite()).
    void endLaunch();

private:
    void end(const QString& why);

    std::shared_ptr<PayloadTransport::Scope> launch_;
};
