#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>

#include <mutex>
#include <optional>

namespace demosite {

// One injected fault, applied to the answer in this order: wait delayMs, then drop the
// connection without an answer, or answer with the HTTP status, or with a body that is not
// base64, or with a refusal; none of these set means only the delay.
struct Fault {
    int delayMs = 0;
    bool drop = false;
    int status = 0;  // 0: none
    std::optional<QByteArray> garbage;
    std::optional<QJsonObject> refusal;  // {"resultCode", "errorMsg"}

    // A short description for the record file ("drop", "status 500", ...).
    QString describe() const;
};

// The faults of the configuration, keyed by endpoint name ("setup", "manager", "course",
// "lecture", "playlog", "bookmark", "login", "delete", "icon", "splash", "media"), or by
// "<endpoint>:<detail>" to narrow it (the play-log action, the bookmark type or the login value:
// "playlog:prepare", "bookmark:delete", "login:false"), or "<endpoint>:<detail>:<subject>" to
// narrow it further (the play log's lecture id: "playlog:prepare:4501"); the narrowest key
// wins. Each entry:
//   {"delayMs": n, "drop": true, "status": n, "garbage": true | "text",
//    "refuse": {"resultCode": "...", "errorMsg": "..."},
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
};

}  // namespace demosite
