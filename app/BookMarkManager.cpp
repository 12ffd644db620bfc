/*
 * Builds and sends one bookmark request from the live session record. The URL comes from the site
 * options, the body from the launch parameters and the device id, and the cipher from the site's
 * stored records, which are read asynchronously before sending. The callback made by answered()
 * routes each outcome: accepted plain bytes go to SiteManager with the launch generation read at
 * send time, and every other outcome is only logged.
 */
#include "app/BookMarkManager.h"

#include "app/EncryptedPayload.h"
#include "app/PayloadTransport.h"
#include "app/SiteManager.h"
#include "app/SiteRequest.h"
#include "app/SystemInfoManager.h"
#include "platform/LogCategories.h"

#include <QStringList>
#include <QtDebug>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// How a bookmark's answer is handled.
SiteRequest::Done answered(const QString& type, quint64 generation) {
    // The type and generation are copied into the callback because it runs after bookMark() has
    // returned.
    return [type, generation](const SiteRequest::Result& result) {
        switch (result.outcome) {
            case SiteRequest::Outcome::Accepted:
                SiteManager::instance()->bookMarkDownloadCompleted(result.plain, generation);
                return;
            case SiteRequest::Outcome::Refused:
                qCWarning(zuvoApp).noquote() << "==== Error:201 bookmark" << type << "resultCode"
                                             << EncryptedPayload::resultCodeText(result.answer);
                return;
            case SiteRequest::Outcome::Failed:
                PayloadTransport::logFailure(*result.error);
                return;
            // Any outcome other than the three named above lands here.
            default:
                qCWarning(zuvoApp).noquote() << "bookmark" << type << "got no readable answer";
                return;
        }
    };
}

}  // namespace

QString BookMarkManager::marktimeText(float time) {
    if (std::isnan(time)) return QStringLiteral("0");
    // Compared as doubles: every 32-bit integer is exact there, and the cast below stays defined.
    const double truncated = std::trunc(double(time));
    // Clamping keeps the cast defined. For example, 12.9 gives "12", -3.7 gives "-3", and 3e9 or
    // +infinity gives "2147483647".
    if (truncated >= double(std::numeric_limits<std::int32_t>::max()))
        return QString::number(std::numeric_limits<std::int32_t>::max());
    if (truncated <= double(std::numeric_limits<std::int32_t>::min()))
        return QString::number(std::numeric_limits<std::int32_t>::min());
    return QString::number(static_cast<std::int32_t>(truncated));
}

void BookMarkManager::bookMark(float time, const QString& type) const {
    SiteManager* session = SiteManager::instance();
    // Read before anything asynchronous, so the answer is reported with the generation that was
    // live when the request was made.
    const quint64 generation = session->launchGeneration();
    const QVariantMap query = session->queryDict();
    const std::optional<QString> url =
        EncryptedPayload::webUrl(session->siteInfoDic().value(QStringLiteral("bookMarkUrl")));
    if (!url) {
        qCDebug(zuvoApp).noquote() << "bookmark" << type << "not sent: no usable bookMarkUrl";
        return;
    }
    QVariantMap body;
    QStringList missing;
    body.insert(QStringLiteral("type"), QStringLiteral("bookMark"));
    // The listed keys are copied from the launch parameters, and the names of absent ones collect
    // in `missing`.
    SiteRequest::requireAll(body, {"siteId", "payId", "courseId", "lectureId", "saleId", "userId"},
                            query, missing);
    body.insert(QStringLiteral("bookmarkType"), type);
    body.insert(QStringLiteral("marktime"), marktimeText(time));
    const std::optional<QString> deviceId = SystemInfoManager().getDeviceUniqueId();
    SiteRequest::require(body, QStringLiteral("deviceId"),
                         deviceId ? QVariant(*deviceId) : QVariant(), missing);
    body.insert(QStringLiteral("playerInfo"), QStringLiteral("mxs"));
    // Checked only after the whole body is built, so a single log line names every missing field.
    if (!missing.isEmpty()) {
        qCWarning(zuvoApp).noquote()
            << "bookmark" << type << "not sent: missing" << missing.join(QStringLiteral(", "));
        return;
    }
    const QString target = *url;
    // The site's cipher is read asynchronously; without one, the request is dropped in the
    // callback with no log.
    SiteRequest::readSiteRecords(
        body.value(QStringLiteral("siteId")).toString(), false,
        [target, body, type, generation](const SiteRequest::SiteRecords& site) {
            if (site.cipher)
                SiteRequest::send(target, body, *site.cipher, answered(type, generation));
        });
}
