#pragma once

#include "app/PlayerEngine.h"

class PlayerManager;

// The start of playback on the real player engine: each call goes to PlayerManager. The engine
// is not owned and must outlive this object (the shared engine lives until the process ends).
// Thread: GUI thread.
class PlayerManagerEngine final : public PlayerEngine {
public:
    explicit PlayerManagerEngine(PlayerManager& engine);

    // A launch with no lecture (nullopt) gets a new, empty player (PlayerManager::
    // preparePlayer()): the old lecture stops and nothing is loaded.
    void reloadPlayerWithUrlStr(const std::optional<QString>& urlString) override;
    void changeCurrentTime(float seconds) override;
    void play() override;

private:
    PlayerManager& engine_;
};
