#include "app/PlayLogRequests.h"

#include <QDebug>

namespace {

class LoggingPlayLogRequests final : public PlayLogRequests {
public:
    void sendPrepareLog(const QVariantMap& launchParameters) override {
        qInfo().noquote() << "Play-log preparation not sent (no play-log client) for lecture"
                          << launchParameters.value(QStringLiteral("lectureId")).toString();
    }
    void bookMark(float time, const QString& type) override {
        qInfo().noquote() << "Bookmark" << type << "at" << time << "not sent (no play-log client)";
    }
};

}  // namespace

std::shared_ptr<PlayLogRequests> PlayLogRequests::loggingOnly() {
    return std::make_shared<LoggingPlayLogRequests>();
}
