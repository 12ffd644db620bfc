/*
 * Pairs each running play log with a prepared record and sends it, and starts preparations while
 * remembering the latest one for each launch. The launched lecture's report arrives in prepared,
 * which stores the record in latest_ and releases the logs in waiting_ that asked for that
 * preparation. A study id is bound to a record once, in bindings_, and its later logs reuse that
 * binding.
 */
#include "app/PlayLogClient.h"

#include "app/BookMarkManager.h"
#include "app/PlayerLogManager.h"
#include "app/SiteManager.h"
#include "platform/LogCategories.h"

#include <QtDebug>

namespace {

// How many recent items keep their prepared record.
constexpr qsizetype kKeptBindings = 8;
// How many recent launches keep their latest preparation.
constexpr qsizetype kKeptLaunches = 4;

}  // namespace

std::shared_ptr<PlayLogClient> PlayLogClient::shared() {
    // Made on the first call and kept until the process ends; make_shared is what lets
    // weak_from_this work in the callbacks.
    static const std::shared_ptr<PlayLogClient> client = std::make_shared<PlayLogClient>();
    return client;
}

void PlayLogClient::sendPrepareLog(const QVariantMap& launchParameters) {
    sendPrepareLogForLaunch(launchParameters, SiteManager::instance()->launchGeneration());
}

void PlayLogClient::sendPrepareLogForLaunch(const QVariantMap& launchParameters,
                                            quint64 generation) {
    const quint64 preparation = ++preparationsSent_;
    LaunchPreparation* latest = latestFor(generation);
    if (!latest) {
        // A launch without an entry gets a new one; with more than kKeptLaunches (4) entries, the
        // oldest is dropped, and that launch then counts as having no preparation.
        latest_.append(LaunchPreparation{generation, 0, false, std::nullopt});
        while (latest_.size() > kKeptLaunches) latest_.removeFirst();
        latest = &latest_.last();
    }
    *latest = LaunchPreparation{generation, preparation, false, std::nullopt};
    const std::weak_ptr<PlayLogClient> self = weak_from_this();
    PlayerLogManager::PrepareReports reports;
    // The launch's record is its launched lecture's, reported as soon as that lecture's
    // preparation has answered: the other lectures' preparations follow without holding it.
    reports.launched = [self, preparation, generation](const std::optional<QVariantMap>& record) {
        const QVariantList records = record ? QVariantList{*record} : QVariantList();
        SiteManager::instance()->preparePlayLogCompleted(records, generation);
        // A report that arrives after the client is gone still reaches SiteManager; only the
        // waiting logs are lost with the client.
        if (const auto client = self.lock()) client->prepared(preparation, records);
    };
    // "3,4,5" has two commas, so it makes three pieces and sets a done logger; a single id sets
    // none.
    const qsizetype pieces =
        launchParameters.value(QStringLiteral("lectureId")).toString().count(QLatin1Char(',')) + 1;
    if (pieces > 1) {
        reports.done = [pieces](const QVariantList& records) {
            qCDebug(zuvoApp).noquote() << "play-log preparation of" << pieces << "lectures ended,"
                                       << records.size() << "accepted";
        };
    }
    // A replaced launch's remaining lectures are not sent, unless its list still plays.
    reports.stillWanted = [generation] {
        const SiteManager* session = SiteManager::instance();
        return session->isCurrentLaunch(generation) || session->playingLaunch() == generation;
    };
    PlayerLogManager().sendPrepareLog(launchParameters, std::move(reports));
}

void PlayLogClient::bookMark(float time, const QString& type) {
    BookMarkManager().bookMark(time, type);
}

void PlayLogClient::sendPlayerLogWithAction(const QString& action, const QString& studyId,
                                            const PlayLogTimes& times) {
    // Behind an earlier log of the same item that still waits.
    for (const Waiting& earlier : waiting_) {
        // Queued behind the item's earlier waiting log, with the same preparation, so the item's
        // logs go out in the order they were asked for.
        if (earlier.studyId == studyId) {
            waiting_.append(Waiting{action, studyId, times, earlier.preparation});
            return;
        }
    }
    if (const Binding* known = binding(studyId)) {
        send(action, studyId, times, known->record);
        return;
    }
    // A new item: its record comes from the latest preparation of the launch that plays (every
    // launch's preparation is sent through this client); without one, its logs are dropped.
    if (const LaunchPreparation* latest = latestFor(SiteManager::instance()->playingLaunch())) {
        if (!latest->reported) {
            waiting_.append(Waiting{action, studyId, times, latest->preparation});
            return;
        }
        bind(studyId, latest->record);
    } else {
        bind(studyId, std::nullopt);
    }
    send(action, studyId, times, binding(studyId)->record);
}

void PlayLogClient::prepared(quint64 preparation, const QVariantList& records) {
    std::optional<QVariantMap> record;
    // Only the first record counts; an empty report leaves the record absent, so the logs released
    // below are dropped by send.
    if (!records.isEmpty()) record = records.first().toMap();
    for (LaunchPreparation& latest : latest_) {
        // An older preparation of a launch no longer matches that launch's entry, so its late
        // report only releases the logs that waited for it.
        if (latest.preparation == preparation) {
            latest.reported = true;
            latest.record = record;
        }
    }
    QList<Waiting> ready;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->preparation == preparation) {
            ready.append(*it);
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
    for (const Waiting& log : ready) {
        // The item's first released log binds it; its later logs find that binding and reuse it.
        if (!binding(log.studyId)) bind(log.studyId, record);
        send(log.action, log.studyId, log.times, binding(log.studyId)->record);
    }
}

PlayLogClient::LaunchPreparation* PlayLogClient::latestFor(quint64 generation) {
    for (LaunchPreparation& latest : latest_)
        if (latest.generation == generation) return &latest;
    return nullptr;
}

void PlayLogClient::bind(const QString& studyId, std::optional<QVariantMap> record) {
    // With more than kKeptBindings (8) items, the oldest binding goes; a later log of that item is
    // then bound afresh from the playing launch's latest preparation.
    bindings_.append(Binding{studyId, std::move(record)});
    while (bindings_.size() > kKeptBindings) bindings_.removeFirst();
}

const PlayLogClient::Binding* PlayLogClient::binding(const QString& studyId) const {
    for (const Binding& known : bindings_)
        if (known.studyId == studyId) return &known;
    return nullptr;
}

void PlayLogClient::send(const QString& action, const QString& studyId, const PlayLogTimes& times,
                         const std::optional<QVariantMap>& record) const {
    if (!record) {
        qCDebug(zuvoApp).noquote()
            << "play log" << action << "dropped: its item has no prepared record";
        return;
    }
    PlayerLogManager().sendPlayerLogWithAction(action, studyId, times, *record);
}
