#pragma once

#include "player/PlayerSession.h"

class PlayDataManager;
class SiteManager;

// Continuous play's view of the program: the play list (PlayDataManager) and the session record
// (SiteManager::reloadPlayLoginfo). Neither is owned; both must outlive this object (the
// shared instances live until the process ends). Thread: GUI thread.
class PlayListSession final : public PlayerSession {
public:
    // The shared play list and session record.
    PlayListSession();
    PlayListSession(PlayDataManager* playData, SiteManager* session);

    void next() override;
    quint64 currentIndex() const override;
    std::optional<QString> currentURLStr() const override;
    void reloadPlayLoginfo(qint64 index) override;

private:
    PlayDataManager* playData_;
    SiteManager* session_;
};
