/*
 * Builds and sends play-log requests: a launch's preparation, a download's preparation and running
 * play logs. Each reads the site's records for the play-log URL, site flags and cipher, fills a
 * body and sends it enciphered through SiteRequest::send. A launch's preparation splits lectureId
 * on commas into pieces; PreparationRun sends one request per piece, keeps at most PiecesInFlight
 * out at once, and reports piece 0 through PrepareReports::launched and all pieces through done. A
 * download's preparation sends one request per lecture through PieceCollection. A running log
 * reuses a prepared record's ids and URL.
 */
#include "app/PlayerLogManager.h"

#include "app/EncryptedPayload.h"
#include "app/LoginManager.h"
#include "app/SiteManager.h"
#include "app/SiteRequest.h"
#include "app/SystemInfoManager.h"
#include "app/ViewControllerManager.h"
#include "platform/LogCategories.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QStringList>
#include <QVector>
#include <QtDebug>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace {

// The action of every preparation body, whether for a launch or a download; running logs carry the
// engine's action instead.
const QString kPrepare = QStringLiteral("prepare");

// The values every play-log body carries, whatever its kind.
void fillCommon(QVariantMap& body, const QString& action, const QString& studyId,
                const QString& playerInfo) {
    // remainedTime is always 0 and version is fixed; a preparation sends the action "prepare" with
    // studyId "none".
    body.insert(QStringLiteral("type"), QStringLiteral("playLog"));
    body.insert(QStringLiteral("playLog"), QStringLiteral("play log"));
    body.insert(QStringLiteral("remainedTime"), 0);
    body.insert(QStringLiteral("studyId"), studyId);
    body.insert(QStringLiteral("action"), action);
    body.insert(QStringLiteral("version"), QStringLiteral("0.1"));
    body.insert(QStringLiteral("playerInfo"), playerInfo);
}

// A preparation carries integer zeros for the times.
void fillZeroTimes(QVariantMap& body) {
    // Written as int QVariants, unlike a running log's times, which timeValue writes as doubles
    // when finite.
    for (const char* key : {"playedTime", "playedMediaTime", "finalMediaTime", "lastMediaTime"})
        body.insert(QString::fromLatin1(key), 0);
}

// A running log carries the engine's 32-bit float values; a non-finite one is written as 0.
QVariant timeValue(float seconds) {
    // NaN or infinity becomes int 0; a finite value is widened to double, so 12.5f stays 12.5 and
    // 0.1f becomes about 0.10000000149.
    return std::isfinite(seconds) ? QVariant(double(seconds)) : QVariant(0);
}

void fillDevice(QVariantMap& body, QStringList& missing) {
    // With no device id, an invalid QVariant is handed to SiteRequest::require together with
    // `missing`, whose contents decide whether the request goes out.
    const SystemInfoManager system;
    const std::optional<QString> deviceId = system.getDeviceUniqueId();
    SiteRequest::require(body, QStringLiteral("deviceId"),
                         deviceId ? QVariant(*deviceId) : QVariant(), missing);
    body.insert(QStringLiteral("deviceDesc"), system.getDeviceDesc());
}

// A "prepare" record: `ids` gives `userId`, `payId`, `courseId`, `lectureId`, `siteId` and
// `extraId`, `siteInfo` the site's flags.
QVariantMap prepareBody(const QString& playerInfo, const QVariantMap& ids,
                        const QVariantMap& siteInfo, QStringList& missing) {
    QVariantMap body;
    fillCommon(body, kPrepare, QStringLiteral("none"), playerInfo);
    fillZeroTimes(body);
    fillDevice(body, missing);
    // The ids are taken from `ids` and the flags from `siteInfo`; playLogUrl and the cipher are
    // checked by the callers, not here.
    SiteRequest::requireAll(body, {"userId", "payId", "courseId", "lectureId", "siteId", "extraId"},
                            ids, missing);
    SiteRequest::requireAll(body, {"playLogSave", "overlapType", "subtitleType"}, siteInfo,
                            missing);
    return body;
}

// One preparation call's pieces: each answers once; the call reports when all have.
class PieceCollection {
public:
    using Report = std::function<void(const QVector<std::optional<QVariantMap>>& records)>;
    // Every slot starts as nullopt, so a piece that never answers stays absent, and the report
    // runs only once count answers have arrived.
    PieceCollection(qsizetype count, Report report)
        : records_(count), left_(count), report_(std::move(report)) {}
    void answer(qsizetype piece, std::optional<QVariantMap> record) {
        // A second answer for one piece, or any answer after the report, is ignored: with two
        // elements, answering element 0 twice leaves left_ at 1 and sends no report.
        if (left_ == 0 || answered_.contains(piece)) return;
        answered_.append(piece);
        records_[piece] = std::move(record);
        if (--left_ == 0) report_(records_);
    }

private:
    QVector<std::optional<QVariantMap>> records_;
    QVector<qsizetype> answered_;
    qsizetype left_;
    Report report_;
};

QString outcomeText(const SiteRequest::Result& result) {
    // Text for warnings; a refused answer shows its resultCode as EncryptedPayload::resultCodeText
    // renders it.
    switch (result.outcome) {
        case SiteRequest::Outcome::Accepted:
            return QStringLiteral("accepted");
        case SiteRequest::Outcome::Refused:
            return QStringLiteral("refused (resultCode %1)")
                .arg(EncryptedPayload::resultCodeText(result.answer));
        case SiteRequest::Outcome::Unreadable:
            return QStringLiteral("answer does not decode, decipher or parse");
        case SiteRequest::Outcome::Failed:
            return QStringLiteral("Error: %1")
                .arg(result.error ? result.error->description() : QString());
        case SiteRequest::Outcome::TimedOut:
            return QStringLiteral("timed out");
        case SiteRequest::Outcome::NotSent:
            return QStringLiteral("could not be enciphered");
    }
    return QString();
}

// How a running log's answer is reported: only logged.
SiteRequest::Done runningLogAnswered(const QString& action) {
    // The closure holds its own copy of `action`; nothing is retried or reported beyond the log
    // line.
    return [action](const SiteRequest::Result& result) {
        switch (result.outcome) {
            case SiteRequest::Outcome::Accepted:
                qCDebug(zuvoApp).noquote() << "Everything is cool keep playing";
                return;
            case SiteRequest::Outcome::Refused:
            case SiteRequest::Outcome::Unreadable:
                qCWarning(zuvoApp).noquote() << "==== Error:201" << outcomeText(result);
                return;
            // Failed, TimedOut and NotSent land here, with the action named.
            default:
                qCWarning(zuvoApp).noquote() << "play log" << action << outcomeText(result);
                return;
        }
    };
}

// The prepared record of an accepted answer: the whole answer with the request's context
// laid over it.
QVariantMap preparedRecord(const QVariantMap& answer, const QVariantMap& body,
                           const QString& playLogUrl, bool withExtraId) {
    // The answer's keys come first and the listed body keys overwrite them, so a piece's own
    // lectureId wins over any lectureId in the answer; a key absent from the body is written as an
    // invalid QVariant.
    QVariantMap record = answer;
    for (const char* key : {"userId", "payId", "courseId", "lectureId", "siteId", "deviceDesc",
                            "playLogSave", "overlapType", "subtitleType"})
        record.insert(QString::fromLatin1(key), body.value(QString::fromLatin1(key)));
    record.insert(QStringLiteral("playLogUrl"), playLogUrl);
    if (withExtraId)
        record.insert(QStringLiteral("extraId"), body.value(QStringLiteral("extraId")));
    return record;
}

QVariantList presentRecords(const QVector<std::optional<QVariantMap>>& records) {
    // Absent records are dropped, so positions are not kept: pieces answered as record, none,
    // record give a two-element list.
    QVariantList list;
    for (const auto& record : records)
        if (record) list.append(*record);
    return list;
}

// One streamed preparation call. The first piece goes out in the turn the call took; the
// others follow, at most PiecesInFlight requests out at once, each body built when its piece
// goes out and freed with its request.
class PreparationRun : public std::enable_shared_from_this<PreparationRun> {
public:
    // records_ and left_ are sized by the pieces; split always yields at least one piece, so piece
    // 0 exists even when the lectureId text is empty.
    PreparationRun(QVariantMap parameters, QStringList pieces,
                   PlayerLogManager::PrepareReports reports)
        : parameters_(std::move(parameters)),
          pieces_(std::move(pieces)),
          reports_(std::move(reports)),
          records_(pieces_.size()),
          left_(pieces_.size()) {}

    // The site's records are read: sends the first piece in `first`, then the others.
    void start(PayloadTransport::Turn first, const SiteRequest::SiteRecords& site) {
        // A nullopt here is reported as a missing playLogUrl.
        const std::optional<QString> url =
            EncryptedPayload::webUrl(site.siteInfo.value(QStringLiteral("playLogUrl")));
        QStringList missing;
        QVariantMap ids = parameters_;
        // The template's lectureId is blanked because each piece inserts its own id when it is
        // sent.
        ids.insert(QStringLiteral("lectureId"), QString());
        body_ = prepareBody(QStringLiteral("mxs"), ids, site.siteInfo, missing);
        if (!url) missing.append(QStringLiteral("playLogUrl"));
        if (!site.cipher) missing.append(QStringLiteral("cipher"));
        // Nothing is sent: the reserved turn is released, every piece settles as none so launched
        // gets nullopt, and done gets an empty list.
        if (!missing.isEmpty()) {
            qCWarning(zuvoApp).noquote()
                << "play-log preparation not sent: missing" << missing.join(QStringLiteral(", "));
            PayloadTransport::release(first);
            for (qsizetype piece = 0; piece < pieces_.size(); ++piece) settle(piece, {});
            finishIfDone();
            return;
        }
        url_ = *url;
        cipher_ = *site.cipher;
        // Each later piece reserves its own turn only as it goes out.
        send(next_++, first);
        sendMore();
    }

private:
    void send(qsizetype piece, PayloadTransport::Turn turn) {
        // A per-piece copy, captured by the callback so that preparedRecord sees the exact body
        // that was sent.
        QVariantMap body = body_;
        body.insert(QStringLiteral("lectureId"), pieces_.at(piece));
        ++inFlight_;
        // The callback's strong reference keeps the run alive until this request answers.
        SiteRequest::send(
            turn, url_, body, *cipher_,
            [self = shared_from_this(), piece, body](const SiteRequest::Result& result) {
                self->answered(piece, body, result);
            });
    }

    void answered(qsizetype piece, const QVariantMap& body, const SiteRequest::Result& result) {
        // Every outcome settles the piece and then refills free slots, so one slow piece holds
        // only its own slot.
        --inFlight_;
        if (result.outcome == SiteRequest::Outcome::Accepted) {
            settle(piece, preparedRecord(result.answer, body, url_, true));
        } else {
            qCWarning(zuvoApp).noquote()
                << "play-log preparation piece" << piece << outcomeText(result);
            settle(piece, {});
        }
        sendMore();
    }

    // Sends the next pieces while fewer than PiecesInFlight are out.
    void sendMore() {
        // With a limit of 2 and 5 pieces, pieces 0 and 1 go out, the answer to 0 sends piece 2,
        // and so on until next_ reaches 5.
        while (inFlight_ < PlayerLogManager::PiecesInFlight && next_ < pieces_.size()) {
            // stillWanted is asked before each later piece, never before piece 0; once it answers
            // false, every unsent piece settles as none, while the requests already out still
            // answer.
            if (reports_.stillWanted && !reports_.stillWanted()) {
                qCDebug(zuvoApp).noquote() << "play-log preparation:" << pieces_.size() - next_
                                           << "pieces left unsent, their launch was replaced";
                while (next_ < pieces_.size()) settle(next_++, {});
                break;
            }
            send(next_++, PayloadTransport::reserve());
        }
        // Also runs after the last answer, when nothing is left to send, and that is when done
        // fires.
        finishIfDone();
    }

    void settle(qsizetype piece, std::optional<QVariantMap> record) {
        --left_;
        // launched fires for piece 0 only, whether it was accepted, failed or never sent; exchange
        // empties it, so it cannot fire twice.
        if (piece == 0 && reports_.launched) std::exchange(reports_.launched, nullptr)(record);
        records_[piece] = std::move(record);
    }

    void finishIfDone() {
        // done fires once, after every piece has settled; records_ is then cleared, since nothing
        // reads it again.
        if (left_ > 0 || !reports_.done) return;
        std::exchange(reports_.done, nullptr)(presentRecords(records_));
        records_.clear();
    }

    const QVariantMap parameters_;
    const QStringList pieces_;
    PlayerLogManager::PrepareReports reports_;
    QVector<std::optional<QVariantMap>> records_;  // by piece, until `done` is called
    qsizetype left_;                               // pieces not answered yet
    qsizetype next_ = 0;                           // the next piece to send
    int inFlight_ = 0;                             // requests out now
    QVariantMap body_;                             // every piece's body but its `lectureId`
    QString url_;
    std::optional<EncryptedPayload::Cipher> cipher_;
};

}  // namespace

void PlayerLogManager::sendPrepareLog(const QVariantMap& launchParameters) const {
    // The generation is taken now, so a report that arrives after a newer launch is handed back
    // with the launch that asked for it.
    const quint64 generation = SiteManager::instance()->launchGeneration();
    PrepareReports reports;
    reports.launched = [generation](const std::optional<QVariantMap>& record) {
        SiteManager::instance()->preparePlayLogCompleted(
            record ? QVariantList{*record} : QVariantList(), generation);
    };
    // Unlike PlayLogClient's check, only the current launch keeps its later pieces going.
    reports.stillWanted = [generation] {
        return SiteManager::instance()->isCurrentLaunch(generation);
    };
    sendPrepareLog(launchParameters, std::move(reports));
}

void PlayerLogManager::sendPrepareLog(const QVariantMap& launchParameters, PrepareDone done) const {
    // Only done is set: with no stillWanted every piece is sent, and nothing reports to
    // SiteManager.
    PrepareReports reports;
    reports.done = std::move(done);
    sendPrepareLog(launchParameters, std::move(reports));
}

void PlayerLogManager::sendPrepareLog(const QVariantMap& launchParameters,
                                      PrepareReports reports) const {
    const QVariant lectureId = launchParameters.value(QStringLiteral("lectureId"));
    // Without a usable lectureId both reports still run, but queued on the application object, so
    // the caller gets them after it returns and never from inside this call.
    if (!lectureId.isValid() || lectureId.isNull()) {
        qCWarning(zuvoApp).noquote() << "play-log preparation not sent: no lectureId";
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [reports] {
                if (reports.launched) reports.launched(std::nullopt);
                if (reports.done) reports.done({});
            },
            Qt::QueuedConnection);
        return;
    }
    const QString siteId = launchParameters.value(QStringLiteral("siteId")).toString();
    // "7,8,9" gives three pieces, with "7" as the launched lecture; the run keeps the whole
    // parameter map.
    auto run = std::make_shared<PreparationRun>(
        launchParameters, lectureId.toString().split(QLatin1Char(',')), std::move(reports));
    // The launched lecture's request takes its send turn now, after the requests started before
    // this call and before those started after it, while the site records are read on a worker.
    const PayloadTransport::Turn first = PayloadTransport::reserve();
    SiteRequest::readSiteRecords(siteId, true, [run, first](const SiteRequest::SiteRecords& site) {
        run->start(first, site);
    });
}

void PlayerLogManager::sendPrepareLogDownload(const QVariantList& lectures) const {
    SiteManager* session = SiteManager::instance();
    // With no user info yet, the first lecture's site supplies it; an empty list changes nothing.
    if (session->userInfo().isEmpty() && !lectures.isEmpty()) {
        const QString firstSite =
            lectures.first().toMap().value(QStringLiteral("siteId")).toString();
        session->setUserInfo(LoginManager().getUserInfo(firstSite));
    }
    if (lectures.isEmpty()) return;

    // The notification is posted only when every element has a record; any failure, which has
    // already been alerted, suppresses it.
    auto collection = std::make_shared<PieceCollection>(
        lectures.size(), [](const QVector<std::optional<QVariantMap>>& records) {
            for (const auto& record : records)
                if (!record) return;  // a failed element was shown already
            NotificationCenter::defaultCenter().post(
                PrepareCompleteDownloadNotification,
                std::make_shared<QVariantList>(presentRecords(records)));
        });
    // Each failure shows its own alert, so two failing elements show two alerts.
    const auto failed = [collection](qsizetype element) {
        ViewControllerManager::showOneButtonAlertWithMessage(PrepareDownloadFailedMessage);
        collection->answer(element, {});
    };
    for (qsizetype element = 0; element < lectures.size(); ++element) {
        const QVariantMap lecture = lectures.at(element).toMap();
        const QString siteId = lecture.value(QStringLiteral("siteId")).toString();
        // Each element takes its userId from its own site's login; an empty one removes the
        // lecture's userId instead of keeping it.
        const QString userId =
            LoginManager().getUserInfo(siteId).value(QStringLiteral("userId")).toString();
        QVariantMap ids = lecture;
        if (userId.isEmpty())
            ids.remove(QStringLiteral("userId"));
        else
            ids.insert(QStringLiteral("userId"), userId);
        SiteRequest::readSiteRecords(
            siteId, true, [collection, failed, element, ids](const SiteRequest::SiteRecords& site) {
                const std::optional<QString> url =
                    EncryptedPayload::webUrl(site.siteInfo.value(QStringLiteral("playLogUrl")));
                QStringList missing;
                const QVariantMap body =
                    prepareBody(QStringLiteral("mxl"), ids, site.siteInfo, missing);
                if (!url) missing.append(QStringLiteral("playLogUrl"));
                // A missing cipher also stops the element, and it counts as a failure with an
                // alert.
                if (!missing.isEmpty() || !site.cipher) {
                    qCWarning(zuvoApp).noquote()
                        << "download preparation element" << element << "not sent: missing"
                        << missing.join(QStringLiteral(", "));
                    failed(element);
                    return;
                }
                const QString playLogUrl = *url;
                SiteRequest::send(
                    playLogUrl, body, *site.cipher,
                    [collection, failed, element, body,
                     playLogUrl](const SiteRequest::Result& result) {
                        switch (result.outcome) {
                            case SiteRequest::Outcome::Accepted:
                                // withExtraId is false here, so the record keeps whatever extraId
                                // the answer itself held.
                                collection->answer(element, preparedRecord(result.answer, body,
                                                                           playLogUrl, false));
                                return;
                            // A refusal shows the server's errorMsg in place of the generic
                            // failure message.
                            case SiteRequest::Outcome::Refused:
                                ViewControllerManager::showOneButtonAlertWithMessage(
                                    result.answer.value(QStringLiteral("errorMsg")).toString());
                                collection->answer(element, {});
                                return;
                            default:
                                qCWarning(zuvoApp).noquote() << "download preparation element"
                                                             << element << outcomeText(result);
                                failed(element);
                                return;
                        }
                    });
            });
    }
}

void PlayerLogManager::sendPlayerLogWithAction(const QString& action, const QString& studyId,
                                               const PlayLogTimes& times,
                                               const QVariantMap& playLogInfo) const {
    const QString siteId = playLogInfo.value(QStringLiteral("siteId")).toString();
    if (siteId == DemoSiteId) return;
    const QString urlText = playLogInfo.value(QStringLiteral("playLogUrl")).toString();
    // Checked before parsing, so a record without a URL gives a debug note, not a warning.
    if (urlText.isEmpty()) {
        qCDebug(zuvoApp).noquote() << "play log" << action << "not sent: no prepared playLogUrl";
        return;
    }
    const std::optional<QString> url = EncryptedPayload::webUrl(urlText);
    if (!url) {
        qCWarning(zuvoApp).noquote()
            << "play log" << action << "not sent: playLogUrl is not http(s)";
        return;
    }
    QVariantMap body;
    QStringList missing;
    fillCommon(body, action, studyId, QStringLiteral("mxs"));
    fillDevice(body, missing);
    body.insert(QStringLiteral("osType"), SystemInfoManager::OsType);
    body.insert(QStringLiteral("playedTime"), timeValue(times.playedTime));
    body.insert(QStringLiteral("playedMediaTime"), timeValue(times.playedMediaTime));
    body.insert(QStringLiteral("finalMediaTime"), timeValue(times.finalMediaTime));
    body.insert(QStringLiteral("lastMediaTime"), timeValue(times.currentTime));
    // The ids and site flags come from the prepared record, not from the site's info.
    SiteRequest::requireAll(body,
                            {"userId", "payId", "courseId", "lectureId", "siteId", "playLogSave",
                             "overlapType", "subtitleType", "extraId"},
                            playLogInfo, missing);
    if (!missing.isEmpty()) {
        qCWarning(zuvoApp).noquote()
            << "play log" << action << "not sent: missing" << missing.join(QStringLiteral(", "));
        return;
    }
    const QString target = *url;
    // The site records are read only for the cipher; without one, the log is not sent and nothing
    // is logged.
    SiteRequest::readSiteRecords(
        siteId, false, [target, body, action](const SiteRequest::SiteRecords& site) {
            if (site.cipher)
                SiteRequest::send(target, body, *site.cipher, runningLogAnswered(action));
        });
}
