#include "app/PlayerManagerEngine.h"

#include "platform/LogCategories.h"
#include "player/PlayerManager.h"

#include <QUrl>
#include <QtDebug>

PlayerManagerEngine::PlayerManagerEngine(PlayerManager& engine) : engine_(engine) {}

void PlayerManagerEngine::reloadPlayerWithUrlStr(const std::optional<QString>& urlString) {
    if (!urlString) {
        qCInfo(zuvoApp).noquote() << "Player: no lecture to load";
        return;
    }
    // The stream URL without user information, query or fragment (a query may carry a token);
    // the media credential is added by the engine and never logged.
    qCInfo(zuvoApp).noquote() << "Player: load"
                              << QUrl(*urlString)
                                     .adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery |
                                               QUrl::RemoveFragment)
                                     .toString();
    engine_.reloadPlayerWithUrlStr(*urlString);
}

void PlayerManagerEngine::changeCurrentTime(float seconds) {
    engine_.changeCurrentTime(seconds);
}

void PlayerManagerEngine::play() {
    engine_.play();
}
