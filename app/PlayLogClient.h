#pragma once

#include "app/PlayLogRequests.h"
#include "player/PlayLogSink.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

// The program's play-log client: the session record's preparation and bookmark requests
// (PlayLogRequests, on PlayerLogManager and BookMarkManager) and the player engine's running
// play logs (PlayLogSink).
//
// Each running play log is built from the prepared record of the item it reports, of the
// launch it belongs to. The first log of an item (a study id not seen before, normally its
// "start") takes the record of the latest preparation sent for the launch whose lectures play
// (SiteManager::playingLaunch(): continuous play sends one preparation for each lecture): when
// that preparation has not reported yet, the log waits for its report; an empty report drops
// it. A preparation of another launch is never used, whatever launch is current by then: a
// launch that fails after its start leaves the playing list's logs with their own lectures.
// Later logs of the same item use the record its first log took, and wait behind it while it
// waits. Every preparation reports (requests are time-limited), so nothing waits forever.
//
// Thread: GUI thread only.
//
// Create it with std::make_shared: answers reach it through a weak reference.
class PlayLogClient final : public PlayLogRequests,
                            public PlayLogSink,
                            public std::enable_shared_from_this<PlayLogClient> {
public:
    PlayLogClient() = default;

    // The client the program shares between the session record and the player engine.
    static std::shared_ptr<PlayLogClient> shared();

    // PlayLogRequests: as soon as the launched lecture's preparation (the first id of
    // `lectureId`) has answered, reports its record to SiteManager::preparePlayLogCompleted
    // (with the launch generation it was sent for), then sends the logs that waited for this
    // preparation; the other ids' preparations follow (PlayerLogManager::sendPrepareLog) and
    // hold neither. They are left unsent once their launch has been replaced and its list does
    // not play.
    void sendPrepareLog(const QVariantMap& launchParameters) override;
    void sendPrepareLogForLaunch(const QVariantMap& launchParameters, quint64 generation) override;
    void bookMark(float time, const QString& type) override;

    // PlayLogSink.
    void sendPlayerLogWithAction(const QString& action, const QString& studyId,
                                 const PlayLogTimes& times) override;

private:
    struct Waiting {
        QString action;
        QString studyId;
        PlayLogTimes times;
        quint64 preparation = 0;  // the preparation it waits for
    };
    // The prepared record an item's logs are built from; none: the item's logs are dropped.
    struct Binding {
        QString studyId;
        std::optional<QVariantMap> record;
    };

    // The latest preparation sent for one launch, and its record once it reported.
    struct LaunchPreparation {
        quint64 generation = 0;
        quint64 preparation = 0;
        bool reported = false;
        std::optional<QVariantMap> record;
    };

    void prepared(quint64 preparation, const QVariantList& records);
    void bind(const QString& studyId, std::optional<QVariantMap> record);
    const Binding* binding(const QString& studyId) const;
    LaunchPreparation* latestFor(quint64 generation);
    void send(const QString& action, const QString& studyId, const PlayLogTimes& times,
              const std::optional<QVariantMap>& record) const;

    quint64 preparationsSent_ = 0;     // sequence number of the latest preparation sent
    QList<LaunchPreparation> latest_;  // the most recent launches, oldest first
    QList<Waiting> waiting_;           // in the order they were asked for
    QList<Binding> bindings_;          // the most recent items, oldest first
};
