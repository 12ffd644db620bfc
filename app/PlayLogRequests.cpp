/*
 * Supplies the fallback PlayLogRequests, which only logs each request, and the default per-launch
 * preparation, which ignores the generation and sends as for the current launch.
 */
#include "app/PlayLogRequests.h"

#include "platform/LogCategories.h"

#include <QDebug>

namespace {

// Calls neither SiteManager hook, so nothing is ever reported back for these requests.
class LoggingPlayLogRequests final : public PlayLogRequests {
public:
    void sendPrepareLog(const QVariantMap& launchParameters) override {
        qCDebug(zuvoApp).noquote()
            << "Play-log preparation not sent (no play-log client) for lecture"
            << launchParameters.value(QStringLiteral("lectureId")).toString();
    }
    void bookMark(float time, const QString& type) override {
        qCDebug(zuvoApp).noquote()
            << "Bookmark" << type << "at" << time << "not sent (no play-log client)";
    }
};

}  // namespace

void PlayLogRequests::sendPrepareLogForLaunch(const QVariantMap& launchParameters, quint64) {
    sendPrepareLog(launchParameters);
}

std::shared_ptr<PlayLogRequests> PlayLogRequests::loggingOnly() {
    return std::make_shared<LoggingPlayLogRequests>();
}
