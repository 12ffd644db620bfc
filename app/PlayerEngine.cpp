/*
 * Supplies a player engine that plays nothing and only logs each call, and the URL trimming that
 * engines use before logging a lecture URL.
 */
#include "app/PlayerEngine.h"

#include "platform/LogCategories.h"

#include <QDebug>
#include <QUrl>

namespace {

class LoggingPlayerEngine final : public PlayerEngine {
public:
    // The URL goes through urlForLog, so its query and user information never reach the log.
    void reloadPlayerWithUrlStr(const std::optional<QString>& urlString) override {
        qCDebug(zuvoApp).noquote()
            << "Player: load" << (urlString ? urlForLog(*urlString) : QStringLiteral("(none)"));
    }
    void changeCurrentTime(float seconds) override {
        qCDebug(zuvoApp).noquote() << "Player: seek to" << seconds;
    }
    void play() override { qCDebug(zuvoApp).noquote() << "Player: play"; }
};

}  // namespace

std::shared_ptr<PlayerEngine> PlayerEngine::loggingOnly() {
    return std::make_shared<LoggingPlayerEngine>();
}

QString PlayerEngine::urlForLog(const QString& urlString) {
    return QUrl(urlString)
        .adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString();
}
