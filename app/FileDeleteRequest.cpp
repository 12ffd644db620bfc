/*
 * Sends a deleteFile body to a site's stored fileDeleteUrl, inside that site's envelope, and
 * handles the answer. Without the site's cipher, a usable URL or an encodable body, nothing is
 * sent. An answer that fails to decode, decipher or parse is logged, and a refusal shows its
 * errorMsg in a one-button alert. Transport failures go to PayloadTransport::logFailure.
 */
#include "app/FileDeleteRequest.h"

#include "app/EncryptedPayload.h"
#include "app/PayloadTransport.h"
#include "app/SiteCipher.h"
#include "app/SiteRecords.h"
#include "app/ViewControllerManager.h"
#include "platform/LogCategories.h"

#include <QtDebug>

void FileDeleteRequest::send(const QString& siteId, const QVariantMap& body) {
    const std::optional<EncryptedPayload::Cipher> cipher = SiteCipher::forSite(siteId);
    if (!cipher) return;
    const std::optional<QString> url = EncryptedPayload::webUrl(
        SiteRecords().getSiteInfo(siteId).toMap().value(QStringLiteral("fileDeleteUrl")));
    if (!url) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("site %1: no usable fileDeleteUrl; delete not sent").arg(siteId);
        return;
    }
    const std::optional<QString> text = EncryptedPayload::encode(body, *cipher);
    if (!text) return;
    // A copy of the cipher goes into the callback, which runs after send() has returned.
    const EncryptedPayload::Cipher answerCipher = *cipher;
    PayloadTransport::post(
        *url, *text,
        [answerCipher](const QByteArray& body) {
            const std::optional<QByteArray> plain = EncryptedPayload::decode(body, answerCipher);
            const std::optional<QVariantMap> answer =
                plain ? EncryptedPayload::parseObject(*plain) : std::nullopt;
            if (!answer) {
                qCWarning(zuvoApp).noquote() << QStringLiteral(
                    "delete answer does not decode, decipher "
                    "or parse");
                return;
            }
            qCDebug(zuvoApp).noquote() << QStringLiteral("result code : %1")
                                              .arg(EncryptedPayload::resultCodeText(*answer));
            // Success shows nothing. A refusal without an errorMsg shows an empty message.
            if (!EncryptedPayload::isSuccess(*answer)) {
                const QVariant message = answer->value(QStringLiteral("errorMsg"));
                ViewControllerManager::showOneButtonAlertWithMessage(message.toString());
            }
        },
        PayloadTransport::logFailure);
}
