#pragma once

#include "player/PlayLogSink.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

// The play-log requests to the learning site: the preparation of the launched lectures
// (action "prepare"), which yields the prepared records `PlayLogInfo`, and the running play logs
// "start", "update" and "finish" of the player engine.
//
// Every request is one POST of a `PlayLogRecord` in the site's envelope, enciphered with the
// stored records of the site the request is about (SiteCipher::forSite of its
// `siteId`) and bounded by SiteRequest's time limit. A body value that is missing (absent or
// null) is never sent: the request is not made and, for a preparation, counts as a failure of
// that piece. Logs name keys and result codes only, never values of a body, keys or passwords.
//
// No state: create one for each use; pending requests keep what they need alive.
// Thread: GUI thread; callbacks and reports run there.
class PlayerLogManager {
public:
    // The notification posted (NotificationCenter::defaultCenter()) when a downloaded-lecture
    // preparation succeeded for every element; its object is a QVariantList of the records.
    static inline const QString PrepareCompleteDownloadNotification =
        QStringLiteral("playerPrepareCompleteDownload");
    // The play-log URL of the demo site gets no running play log.
    static inline const QString DemoSiteId = QStringLiteral("QXDE");

    using PrepareDone = std::function<void(const QVariantList& records)>;
    // The launched lecture's prepared record; none when its preparation failed.
    using LaunchedPrepared = std::function<void(const std::optional<QVariantMap>& record)>;

    // What one preparation call reports, and until when it sends.
    struct PrepareReports {
        // Called once, when the first piece (the launched lecture's) has answered, with its
        // prepared record (none: refused, unreadable, failed, timed out or not sent); before
        // `done`, and never before sendPrepareLog() returns.
        LaunchedPrepared launched;
        // Called once, when every piece has answered (success, refusal, unreadable answer,
        // transport failure, time-out or not sent), with the prepared records of the successful
        // pieces in piece order; never before sendPrepareLog() returns.
        PrepareDone done;
        // Asked before each piece after the first is sent: false leaves that piece and the rest
        // unsent (they count as not sent). None: every piece is sent.
        std::function<bool()> stillWanted;
    };

    // The most requests of one preparation call that are out at once.
    static constexpr int PiecesInFlight = 4;

    // Sends one "prepare" record for each piece of `launchParameters`' `lectureId` split on ","
    // (empty pieces count) to the `playLogUrl` of the site's stored options, with the launch
    // parameters `userId`, `payId`, `courseId`, `siteId`, `extraId` and the site's `playLogSave`,
    // `overlapType` and `subtitleType`, and reports as `reports` says. No `lectureId`: nothing is
    // sent, and `launched` gets none and `done` no records.
    //
    // Send order: the first piece, the launched lecture, takes its send turn during this call
    // (PayloadTransport::reserve()), after requests started before it and before those started
    // after it, while the site's records are read on a worker thread. The other pieces follow
    // once that piece has been handed on, so requests started right after this call (the
    // launch's lecture request) go out before them; they take their turns one by one, at most
    // PiecesInFlight of the call's requests out at once, and each body is built and enciphered
    // only when its piece goes out. A long list of ids thus holds neither the launched lecture
    // nor other requests behind it, and costs memory for a few requests at a time.
    void sendPrepareLog(const QVariantMap& launchParameters, PrepareReports reports) const;
    // The same with only the report of every piece.
    void sendPrepareLog(const QVariantMap& launchParameters, PrepareDone done) const;

    // As above, reporting the launched lecture's record to SiteManager::preparePlayLogCompleted
    // (a list of that record, or an empty one) with the launch generation of this call, as soon
    // as it is in; the other pieces' requests stop when that launch has been replaced.
    void sendPrepareLog(const QVariantMap& launchParameters) const;

    // The preparation for downloaded lectures: one "prepare" record (`playerInfo` "mxl") for each
    // element of `lectures` (maps with `siteId`, `payId`, `courseId`, `lectureId`, `extraId`),
    // posted to the element's site with the `userId` of that site's user record
    // (LoginManager::getUserInfo); when the session record has no `userInfo`, the first
    // element's user record becomes it. A refusal shows the answer's `errorMsg`; any other
    // failure of an element logs and shows "시청 준비중 오류가 발생했습니다.". When every element
    // has answered and all succeeded, PrepareCompleteDownloadNotification is posted with the
    // records in element order.
    void sendPrepareLogDownload(const QVariantList& lectures) const;

    // Sends the running play log `action` of the item `studyId`, built from the prepared record
    // `playLogInfo` (its ids, site flags and `playLogUrl`) and `times`. Nothing is sent for the
    // demo site, without a usable `playLogUrl`, or with a value missing. The answer is only
    // logged ("Everything is cool keep playing" / "==== Error:201" / "Error: ...").
    void sendPlayerLogWithAction(const QString& action, const QString& studyId,
                                 const PlayLogTimes& times, const QVariantMap& playLogInfo) const;

    // The message shown when a downloaded-lecture preparation fails.
    static inline const QString PrepareDownloadFailedMessage =
        QStringLiteral("시청 준비중 오류가 발생했습니다.");
};
