#include "app/SessionRequests.h"

#include "app/CourseListManager.h"
#include "app/LectureListManager.h"
#include "app/PlayLogClient.h"
#include "app/SiteListManager.h"
#include "app/SiteManager.h"

#include <memory>

void SessionRequests::install() {
    SiteManager* session = SiteManager::instance();
    session->setLaunchRequests(std::make_shared<SessionRequests>());
    session->setPlayLogRequests(PlayLogClient::shared());
}

void SessionRequests::getSite(const QVariantMap& queryDict) {
    SiteListManager().getSite(queryDict);
}

void SessionRequests::getCourse(const QVariantMap& parameters) {
    CourseListManager().getCourse(parameters);
}

void SessionRequests::getLecture(const QVariantMap& parameters) {
    LectureListManager().getLecture(parameters);
}
