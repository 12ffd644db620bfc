/*
 * Builds the cipher for a site's later exchanges from two stored records: the cipher type from the
 * site's set-up record and the key from its site-option record. When a record, the type or a
 * needed key is missing, it logs a warning and returns no cipher.
 */
#include "app/SiteCipher.h"

#include "app/CipherType.h"
#include "app/SiteRecords.h"
#include "platform/LogCategories.h"

#include <QtDebug>

std::optional<EncryptedPayload::Cipher> SiteCipher::forSite(const QString& siteId) {
    const SiteRecords sites;
    const QVariant secu = sites.getSiteSecuInfoWithSiteId(siteId);
    const QVariant info = sites.getSiteInfo(siteId);
    // Both records must read as maps. An absent record, or one stored as another type, stops the
    // request here.
    if (secu.typeId() != QMetaType::QVariantMap || info.typeId() != QMetaType::QVariantMap) {
        qCWarning(zuvoApp).noquote() << QStringLiteral(
                                            "site %1: stored site records missing or "
                                            "unreadable; request not sent")
                                            .arg(siteId);
        return std::nullopt;
    }
    const QVariant method = secu.toMap().value(QStringLiteral("encryptMethod"));
    const QString type = method.toString();
    // A non-string `encryptMethod`, such as a number, is refused even when its text would match a
    // known type.
    if (method.typeId() != QMetaType::QString || !CipherType::isKnown(type)) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("site %1: unknown cipher type; request not sent").arg(siteId);
        return std::nullopt;
    }
    const QVariant key = info.toMap().value(QStringLiteral("secretKey"));
    // Only "AES" needs a key. A "NONE" site passes with whatever key text is stored, which may be
    // empty.
    if (type == CipherType::AES &&
        (key.typeId() != QMetaType::QString || key.toString().isEmpty())) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("site %1: no site key; request not sent").arg(siteId);
        return std::nullopt;
    }
    return EncryptedPayload::Cipher{type, key.toString()};
}
