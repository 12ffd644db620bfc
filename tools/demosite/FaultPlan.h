#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace demosite {

// One injected fault, applied to the answer in this order: wait delayMs, then drop the
// connection without an answer, or answer with the HTTP status, or with a body that is not
// base64, or with a refusal; none of these set means only the delay. Two more are the media
// answer's own (MediaResponder applies them to an authorised request): a body cut short, and
// a head sent one byte at a time.
struct Fault {
    int delayMs = 0;
    bool drop = false;
    int status = 0;  // 0: none
    std::optional<QByteArray> garbage;
    std::optional<QJsonObject> refusal;  // {"resultCode", "errorMsg"}
    // The body ends for good after this fraction of the file (0 to 1): the connection closes
    // there, and every later request under the same fault key is dropped unanswered.
    std::optional<double> cutAtFraction;
    // Set once a cut body has been sent; shared by every request under the same fault key.
    std::shared_ptr<std::atomic<bool>> cutDone;
    // The head is sent one byte every dripHeadMs (0: at once), and no body follows.
    int dripHeadMs = 0;

    // A short description for the record file ("drop", "status 500", ...).
    QString describe() const;
};

// The faults of the configuration, keyed by endpoint name ("setup", "manager", "course",
// "lecture", "playlog", "bookmark", "login", "delete", "icon", "splash", "media"), or by
// "<endpoint>:<detail>" to narrow it (the play-log action, the bookmark type, the login value or
// the media file: "playlog:prepare", "bookmark:delete", "login:false", "media:lecture2.mp4"), or
// "<endpoint>:<detail>:<subject>" to narrow it further (the play log's lecture id:
// "playlog:prepare:4501"); the narrowest key wins. Each entry:
//   {"delayMs": n, "drop": true, "status": n, "garbage": true | "text",
//    "refuse": {"resultCode": "...", "errorMsg": "..."},
//    "cutAtFraction": f  (media only: the body stops for good at that fraction of the file,
//                         and later media requests under the key are dropped),
//    "dripHeadMs": n     (media only: the head goes out one byte every n ms, then the
//                         connection closes),
//    "after": n   (let the first n matching requests through untouched),
//    "count": n   (then apply to n requests only; absent: to all)}
// Thread-safe: the counters are guarded.
class FaultPlan {
public:
    explicit FaultPlan(QJsonObject faults);

    // The fault for this request, counting it; nullopt when none applies.
    std::optional<Fault> take(const QString& endpoint, const QString& detail,
                              const QString& subject = QString());

private:
    QJsonObject faults_;
    std::mutex mutex_;
    QHash<QString, int> seen_;
    QHash<QString, std::shared_ptr<std::atomic<bool>>> cuts_;
};

}  // namespace demosite
