/*
 * Routes the session record's launch requests to fresh request clients, keeping each launch's
 * set-up, course and lecture requests in one transport scope. getSite() comes first: it cancels
 * the previous scope and creates the one that getCourse() and getLecture() use while their call
 * runs. end() cancels a live scope only once and logs how many requests it cut off.
 */
#include "app/SessionRequests.h"

#include "app/CourseListManager.h"
#include "app/LectureListManager.h"
#include "app/PlayLogClient.h"
#include "app/SiteListManager.h"
#include "app/SiteManager.h"
#include "platform/LogCategories.h"

#include <QCoreApplication>
#include <QtDebug>

#include <memory>

void SessionRequests::install() {
    SiteManager* session = SiteManager::instance();
    auto requests = std::make_shared<SessionRequests>();
    session->setLaunchRequests(requests);
    session->setPlayLogRequests(PlayLogClient::shared());
    if (QCoreApplication* application = QCoreApplication::instance()) {
        // A weak reference, so the quit handler does not keep this object alive; once the session
        // record drops it, quitting does nothing.
        const std::weak_ptr<SessionRequests> weak = requests;
        QObject::connect(application, &QCoreApplication::aboutToQuit, application, [weak] {
            if (const std::shared_ptr<SessionRequests> current = weak.lock()) current->endLaunch();
        });
    }
}

void SessionRequests::getSite(const QVariantMap& queryDict) {
    end(QStringLiteral("superseded"));
    launch_ = std::make_shared<PayloadTransport::Scope>();
    SiteListManager().getSite(queryDict, launch_);
}

void SessionRequests::getCourse(const QVariantMap& parameters) {
    const PayloadTransport::InScope in(launch_);
    CourseListManager().getCourse(parameters);
}

void SessionRequests::getLecture(const QVariantMap& parameters) {
    const PayloadTransport::InScope in(launch_);
    LectureListManager().getLecture(parameters);
}

void SessionRequests::endLaunch() {
    end(QStringLiteral("quitting"));
}

void SessionRequests::end(const QString& why) {
    // Nothing to do before the first getSite() or when this scope was already cancelled, so each
    // scope is ended and logged at most once.
    if (!launch_ || launch_->isCancelled()) return;
    const int cancelled = launch_->cancel();
    qCDebug(zuvoApp).noquote() << QStringLiteral(
                                      "Launch requests ended (%1): %2 still out cancelled")
                                      .arg(why)
                                      .arg(cancelled);
}
