#include "app/PlayerManagerEngine.h"

#include "platform/LogCategories.h"
#include "player/PlayerManager.h"

#include <QtDebug>

PlayerManagerEngine::PlayerManagerEngine(PlayerManager& engine) : engine_(engine) {}

void PlayerManagerEngine::reloadPlayerWithUrlStr(const std::optional<QString>& urlString) {
    if (!urlString) {
        // A launch with no lecture: a new player without an item takes the old one's place,
        // so the old lecture stops.
        qCDebug(zuvoApp).noquote() << "Player: no lecture to load; the player is emptied";
        engine_.preparePlayer();
        return;
    }
    // The media credential is added by the engine and never logged.
    qCDebug(zuvoApp).noquote() << "Player: load" << urlForLog(*urlString);
    engine_.reloadPlayerWithUrlStr(*urlString);
}

void PlayerManagerEngine::changeCurrentTime(float seconds) {
    qCDebug(zuvoApp).noquote() << "Player: seek to" << seconds;
    engine_.changeCurrentTime(seconds);
}

void PlayerManagerEngine::play() {
    qCDebug(zuvoApp).noquote() << "Player: play";
    engine_.play();
}
