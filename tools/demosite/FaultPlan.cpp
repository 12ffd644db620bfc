/*
 * Reads per-endpoint fault entries from the configuration and turns each matching request into a
 * Fault. take resolves the narrowest configured key, counts the request under that key and applies
 * the entry's "after" and "count" window. Media cuts share one flag per key, so once a cut body
 * has gone out, later requests under the key become drops.
 */
#include "tools/demosite/FaultPlan.h"

#include <QStringList>

#include <algorithm>

namespace demosite {

// A delay of 200 ms with status 500 reads "delay 200 ms, status 500"; with nothing set the text is
// empty.
QString Fault::describe() const {
    QStringList parts;
    if (delayMs > 0) parts << QStringLiteral("delay %1 ms").arg(delayMs);
    if (drop) parts << QStringLiteral("drop");
    if (status != 0) parts << QStringLiteral("status %1").arg(status);
    if (garbage) parts << QStringLiteral("garbage");
    if (refusal) parts << QStringLiteral("refuse %1").arg(refusal->value("resultCode").toString());
    if (cutAtFraction) parts << QStringLiteral("cut at %1").arg(*cutAtFraction);
    if (dripHeadMs > 0) parts << QStringLiteral("drip head %1 ms").arg(dripHeadMs);
    return parts.join(", ");
}

FaultPlan::FaultPlan(QJsonObject faults) : faults_(std::move(faults)) {}

std::optional<Fault> FaultPlan::take(const QString& endpoint, const QString& detail,
                                     const QString& subject) {
    // For "playlog", "prepare", "4501" this tries "playlog:prepare:4501", then "playlog:prepare",
    // then "playlog"; an empty detail goes straight to the endpoint.
    QString key = endpoint + ':' + detail + ':' + subject;
    if (detail.isEmpty() || subject.isEmpty() || !faults_.contains(key)) {
        key = endpoint + ':' + detail;
    }
    if (detail.isEmpty() || !faults_.contains(key)) {
        key = endpoint;
    }
    if (!faults_.contains(key)) {
        return std::nullopt;
    }
    const QJsonObject entry = faults_.value(key).toObject();
    int index = 0;
    std::shared_ptr<std::atomic<bool>> cut;
    {
        std::lock_guard lock(mutex_);
        // The count is per resolved key and grows even for requests that fall outside the window
        // below.
        index = seen_[key]++;
        if (entry.contains("cutAtFraction")) {
            std::shared_ptr<std::atomic<bool>>& shared = cuts_[key];
            if (!shared) shared = std::make_shared<std::atomic<bool>>(false);
            cut = shared;
        }
    }
    const int after = entry.value("after").toInt(0);
    // With "after": 2 and "count": 1, requests 0 and 1 pass, request 2 gets the fault, and request
    // 3 passes again.
    if (index < after) {
        return std::nullopt;
    }
    if (entry.contains("count") && index - after >= entry.value("count").toInt()) {
        return std::nullopt;
    }
    Fault fault;
    fault.delayMs = entry.value("delayMs").toInt(0);
    fault.drop = entry.value("drop").toBool(false);
    if (cut) {
        // Gone for good once the cut body has been sent.
        if (cut->load()) {
            fault.drop = true;
        } else {
            fault.cutAtFraction = std::clamp(entry.value("cutAtFraction").toDouble(), 0.0, 1.0);
            fault.cutDone = cut;
        }
    }
    // Negative values are treated as 0, meaning no drip.
    fault.dripHeadMs = std::max(0, entry.value("dripHeadMs").toInt(0));
    fault.status = entry.value("status").toInt(0);
    const QJsonValue garbage = entry.value("garbage");
    if (garbage.isString()) {
        fault.garbage = garbage.toString().toUtf8();
    } else if (garbage.toBool(false)) {
        fault.garbage =
            QByteArrayLiteral("<html>this is not base64: {\"resultCode\":\"101\"}</html>\n");
    }
    if (entry.value("refuse").isObject()) {
        QJsonObject refusal = entry.value("refuse").toObject();
        if (!refusal.contains("resultCode")) refusal.insert("resultCode", "201");
        if (!refusal.contains("errorMsg")) refusal.insert("errorMsg", "refused by the demo site");
        fault.refusal = refusal;
    }
    return fault;
}

}  // namespace demosite
