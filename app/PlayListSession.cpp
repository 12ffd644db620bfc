/*
 * Forwards continuous play's calls one to one: next, currentIndex and currentURLStr go to the play
 * list, and reloadPlayLoginfo goes to the session record; the default constructor binds both
 * shared instances.
 */
#include "app/PlayListSession.h"

#include "app/PlayDataManager.h"
#include "app/SiteManager.h"

PlayListSession::PlayListSession()
    : PlayListSession(PlayDataManager::instance(), SiteManager::instance()) {}

PlayListSession::PlayListSession(PlayDataManager* playData, SiteManager* session)
    : playData_(playData), session_(session) {}

void PlayListSession::next() {
    playData_->next();
}

quint64 PlayListSession::currentIndex() const {
    return playData_->currentIndex();
}

std::optional<QString> PlayListSession::currentURLStr() const {
    return playData_->currentURLStr();
}

void PlayListSession::reloadPlayLoginfo(qint64 index) {
    session_->reloadPlayLoginfo(index);
}
