#pragma once

#include <QString>
#include <QVariantMap>

#include <memory>

// The play-log preparation and bookmark requests as the session record sends them.
// Thread: GUI thread. Implementations report back through SiteManager's hooks
// (preparePlayLogCompleted, bookMarkDownloadCompleted) with the launch generation they captured
// from SiteManager::launchGeneration() when the request was sent.
class PlayLogRequests {
public:
    virtual ~PlayLogRequests() = default;

    // Sends the play-log preparation for the lecture id pieces of `launchParameters`, for the
    // current launch. The report carries the launched lecture's (the first piece's) record and
    // comes as soon as that piece has answered; the other pieces' requests never hold it.
    virtual void sendPrepareLog(const QVariantMap& launchParameters) = 0;
    // The same for the launch `generation`, which may be a replaced one whose play list still
    // plays (continuous play moving on in it); its report is handed back with that generation.
    // By default: sendPrepareLog(launchParameters).
    virtual void sendPrepareLogForLaunch(const QVariantMap& launchParameters, quint64 generation);
    // Sends one bookmark request (`type` "save" or "delete") at `time` seconds.
    virtual void bookMark(float time, const QString& type) = 0;

    // An implementation that sends nothing and only logs each call.
    static std::shared_ptr<PlayLogRequests> loggingOnly();
};
