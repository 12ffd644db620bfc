#include "app/EncryptedPayload.h"

#include "app/SiteListManager.h"
#include "app/SiteManager.h"
#include "app/ViewControllerManager.h"
#include "crypto/QLCryptor.h"
#include "http/BVHTTPRequestOperation.h"
#include "http/BVHTTPRequestOperationManager.h"
#include "http/BVHTTPResponseSerializer.h"
#include "platform/InOrderRunner.h"
#include "platform/WorkerPool.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QUrl>
#include <QtDebug>

namespace {

// The smallest container the cipher writes: header, one padded block and the HMAC.
constexpr qsizetype kMinimumContainerSize = 82;

bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

}  // namespace

std::optional<QString> EncryptedPayload::encode(const QVariantMap& body, const Cipher& cipher) {
    const QByteArray json =
        QJsonDocument(QJsonObject::fromVariantMap(body)).toJson(QJsonDocument::Indented);
    const QLCryptor cryptor;
    const std::optional<QByteArray> sealed =
        cipher.key ? cryptor.encryptToDataWithData(json, cipher.type, cipher.key)
                   : cryptor.encryptToDataWithData(json, cipher.type);
    if (!sealed) return std::nullopt;
    return QString::fromLatin1(sealed->toBase64());
}

std::optional<QByteArray> EncryptedPayload::decodeBase64(const QByteArray& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    qsizetype padding = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (c == '=') {
            // "=" only as the last one or two characters.
            if (i < text.size() - 2) return std::nullopt;
            ++padding;
        } else if (padding > 0 || !isBase64Character(c)) {
            return std::nullopt;
        }
    }
    auto result = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return std::nullopt;
    return *result;
}

std::optional<QByteArray> EncryptedPayload::decode(const QString& text, const Cipher& cipher) {
    const std::optional<QByteArray> raw = decodeBase64(text.toLatin1());
    if (!raw) return std::nullopt;
    if (cipher.type == QLatin1String("AES") && raw->size() < kMinimumContainerSize)
        return std::nullopt;
    const QLCryptor cryptor;
    return cipher.key ? cryptor.decryptToDataWithData(raw, cipher.type, cipher.key)
                      : cryptor.decryptToDataWithData(raw, cipher.type);
}

std::optional<QVariantMap> EncryptedPayload::parseObject(const QByteArray& plain) {
    const QJsonDocument document = QJsonDocument::fromJson(plain);
    if (!document.isObject()) return std::nullopt;
    return document.object().toVariantMap();
}

bool EncryptedPayload::isSuccess(const QVariantMap& answer) {
    const QVariant code = answer.value(QStringLiteral("resultCode"));
    return code.typeId() == QMetaType::QString && code.toString() == QLatin1String("101");
}

QString EncryptedPayload::resultCodeText(const QVariantMap& answer) {
    const QVariant code = answer.value(QStringLiteral("resultCode"));
    if (!code.isValid()) return QStringLiteral("(none)");
    return code.toString().left(32);
}

std::optional<QString> EncryptedPayload::webUrl(const QVariant& value) {
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    const QString text = value.toString();
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
    return text;
}

std::optional<EncryptedPayload::Cipher> EncryptedPayload::siteCipher(const QString& siteId) {
    const SiteListManager sites;
    const QVariant secu = sites.getSiteSecuInfoWithSiteId(siteId);
    const QVariant info = sites.getSiteInfo(siteId);
    if (secu.typeId() != QMetaType::QVariantMap || info.typeId() != QMetaType::QVariantMap) {
        qWarning().noquote() << QStringLiteral(
                                    "site %1: stored site records missing or "
                                    "unreadable; request not sent")
                                    .arg(siteId);
        return std::nullopt;
    }
    const QVariant method = secu.toMap().value(QStringLiteral("encryptMethod"));
    const QString type = method.toString();
    if (method.typeId() != QMetaType::QString ||
        (type != QLatin1String("AES") && type != QLatin1String("NONE"))) {
        qWarning().noquote()
            << QStringLiteral("site %1: unknown cipher type; request not sent").arg(siteId);
        return std::nullopt;
    }
    const QVariant key = info.toMap().value(QStringLiteral("secretKey"));
    if (type == QLatin1String("AES") &&
        (key.typeId() != QMetaType::QString || key.toString().isEmpty())) {
        qWarning().noquote()
            << QStringLiteral("site %1: no site key; request not sent").arg(siteId);
        return std::nullopt;
    }
    return Cipher{type, key.toString()};
}

QString EncryptedPayload::keysForLog(const QVariantMap& body) {
    QStringList keys = body.keys();
    keys.sort();
    return keys.join(QStringLiteral(", "));
}

void EncryptedPayload::post(const QString& url, const QString& text, Success success,
                            Failure failure) {
    auto manager = BVHTTPRequestOperationManager::manager();
    manager->setResponseSerializer(BVHTTPResponseSerializer::serializer());
    manager->POST(
        url, QVariantMap{{QStringLiteral("p"), text}},
        [success](const std::shared_ptr<BVHTTPRequestOperation>& operation, const QVariant&) {
            success(operation->responseString());
        },
        [failure](const std::shared_ptr<BVHTTPRequestOperation>&, const Error& error) {
            failure(error);
        });
}

namespace {

// Exchanges encipher side by side but send in the order they were started, and their answers
// decipher side by side but reach their callbacks in the order they arrived.
InOrderRunner& sendOrder() {
    static InOrderRunner runner;
    return runner;
}
InOrderRunner& answerOrder() {
    static InOrderRunner runner;
    return runner;
}

// Hands `block` to the GUI thread when `ticket` of `runner` has its turn.
void deliverToGui(InOrderRunner& runner, quint64 ticket, std::function<void()> block) {
    runner.deliver(ticket, [block = std::move(block)]() mutable {
        WorkerPool::toGuiThread(std::move(block));
    });
}

}  // namespace

void EncryptedPayload::exchange(const QString& url, const QVariantMap& body, const Cipher& cipher,
                                ExchangeDone done) {
    const quint64 ticket = sendOrder().take();
    const bool queued = WorkerPool::run([url, body, cipher, done, ticket] {
        const std::optional<QString> text = encode(body, cipher);
        deliverToGui(sendOrder(), ticket, [url, text, cipher, done] {
            if (!text) {
                done(ExchangeResult{false, std::nullopt, std::nullopt});
                return;
            }
            sendEnvelope(url, *text, cipher, done);
        });
    });
    if (!queued) sendOrder().deliver(ticket, {});
}

void EncryptedPayload::sendEnvelope(const QString& url, const QString& text, const Cipher& cipher,
                                    ExchangeDone done) {
    post(
        url, text,
        [cipher, done](const QString& answerText) {
            const quint64 ticket = answerOrder().take();
            const bool queued = WorkerPool::run([answerText, cipher, done, ticket] {
                std::optional<QByteArray> plain = decode(answerText, cipher);
                deliverToGui(answerOrder(), ticket, [plain = std::move(plain), done] {
                    done(ExchangeResult{true, std::nullopt, plain});
                });
            });
            if (!queued) answerOrder().deliver(ticket, {});
        },
        [done](const Error& error) {
            deliverToGui(answerOrder(), answerOrder().take(), [error, done] {
                done(ExchangeResult{true, error, std::nullopt});
            });
        });
}

void EncryptedPayload::logFailure(const Error& error) {
    qWarning().noquote() << QStringLiteral("Error: %1").arg(error.description());
}

std::optional<QByteArray> EncryptedPayload::decodeForLaunch(const QString& text,
                                                            const Cipher& cipher,
                                                            quint64 generation, const QString& what,
                                                            const QString& kept) {
    return checkForLaunch(decode(text, cipher), generation, what, kept);
}

std::optional<QByteArray> EncryptedPayload::checkForLaunch(const std::optional<QByteArray>& plain,
                                                           quint64 generation, const QString& what,
                                                           const QString& kept) {
    if (!plain) {
        qWarning().noquote() << QStringLiteral(
                                    "%1 answer does not decode or decipher; kept the stored %2")
                                    .arg(what, kept);
        return std::nullopt;
    }
    if (!SiteManager::instance()->isCurrentLaunch(generation)) {
        qInfo().noquote() << QStringLiteral("%1 answer of a superseded launch dropped").arg(what);
        return std::nullopt;
    }
    return plain;
}

void EncryptedPayload::sendDeleteFileRequest(const QString& siteId, const QVariantMap& body) {
    const std::optional<Cipher> cipher = siteCipher(siteId);
    if (!cipher) return;
    const std::optional<QString> url = webUrl(
        SiteListManager().getSiteInfo(siteId).toMap().value(QStringLiteral("fileDeleteUrl")));
    if (!url) {
        qWarning().noquote()
            << QStringLiteral("site %1: no usable fileDeleteUrl; delete not sent").arg(siteId);
        return;
    }
    const std::optional<QString> text = encode(body, *cipher);
    if (!text) return;
    const Cipher answerCipher = *cipher;
    post(
        *url, *text,
        [answerCipher](const QString& answerText) {
            const std::optional<QByteArray> plain = decode(answerText, answerCipher);
            const std::optional<QVariantMap> answer = plain ? parseObject(*plain) : std::nullopt;
            if (!answer) {
                qWarning().noquote() << QStringLiteral(
                    "delete answer does not decode, decipher "
                    "or parse");
                return;
            }
            qInfo().noquote() << QStringLiteral("result code : %1").arg(resultCodeText(*answer));
            if (!isSuccess(*answer)) {
                const QVariant message = answer->value(QStringLiteral("errorMsg"));
                ViewControllerManager::showOneButtonAlertWithMessage(message.toString());
            }
        },
        logFailure);
}
