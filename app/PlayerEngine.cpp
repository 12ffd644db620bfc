#include "app/PlayerEngine.h"

#include "platform/LogCategories.h"

#include <QDebug>
#include <QUrl>

namespace {

class LoggingPlayerEngine final : public PlayerEngine {
public:
    void reloadPlayerWithUrlStr(const std::optional<QString>& urlString) override {
        // Without user information, query or fragment: a query may carry a token.
        const QUrl::FormattingOptions hidden =
            QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment;
        qCInfo(zuvoApp).noquote() << "Player: load"
                                  << (urlString ? QUrl(*urlString).adjusted(hidden).toString()
                                                : QStringLiteral("(none)"));
    }
    void changeCurrentTime(float seconds) override {
        qCInfo(zuvoApp).noquote() << "Player: seek to" << seconds;
    }
    void play() override { qCInfo(zuvoApp).noquote() << "Player: play"; }
};

}  // namespace

std::shared_ptr<PlayerEngine> PlayerEngine::loggingOnly() {
    return std::make_shared<LoggingPlayerEngine>();
}
