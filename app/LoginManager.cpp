/*
 * Keeps each site's login record in the library, enciphered, with the password held apart in a
 * SecretStore, and exchanges login requests with the site's login URL. checkLogin, playCheck and
 * logout all go through send, which checks the parameters, gathers a password, builds the body and
 * exchanges it enciphered. finish then acts on the decoded answer: it saves the record and posts a
 * notification on an accepted login check, and removes the record on a rejected one. The record
 * file holds the password empty; getUserInfo fills it in from the store.
 */
#include "app/LoginManager.h"

#include "app/CipherType.h"
#include "app/EncryptedPayload.h"
#include "app/FileManager.h"
#include "app/PayloadTransport.h"
#include "app/SiteCipher.h"
#include "app/SiteRecords.h"
#include "app/SystemInfoManager.h"
#include "app/ViewControllerManager.h"
#include "platform/LogCategories.h"
#include "platform/NotificationCenter.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QtDebug>

namespace {

// None when the site id gives no usable folder, or when the stored file is absent or does not read
// back as a map.
std::optional<QVariantMap> storedRecord(const QString& siteId) {
    const std::optional<QString> folder = SiteRecords::siteFolder(siteId);
    if (!folder) return std::nullopt;
    const QVariant record =
        FileManager().getJsonDictFromLibrary(*folder, LoginManager::FileName, CipherType::AES);
    if (record.typeId() != QMetaType::QVariantMap) return std::nullopt;
    return record.toMap();
}

// An absent or null value gives the fallback. Any other value goes through toString, so a JSON
// true reads as "true".
QString field(const QVariantMap& map, const char* key, const QString& fallback) {
    const QVariant value = map.value(QString::fromLatin1(key));
    return value.isValid() && !value.isNull() ? value.toString() : fallback;
}

}  // namespace

LoginManager::LoginManager() : store_(SecretStore::defaultStore()) {}

LoginManager::LoginManager(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

QVariantMap LoginManager::getUserInfo(const QString& siteId) const {
    // A stored record gets its password from the store under the record's own userId.
    if (std::optional<QVariantMap> record = storedRecord(siteId)) {
        const QString userId = field(*record, "userId", QString());
        record->insert(QStringLiteral("userPass"),
                       store_->readPassword(siteId, userId).value_or(QString()));
        return *record;
    }
    // With no record, the defaults report autoLogin and enableCellular as "true" and empty
    // credentials.
    return QVariantMap{
        {QStringLiteral("siteId"), siteId},
        {QStringLiteral("userId"), QString()},
        {QStringLiteral("userPass"), QString()},
        {QStringLiteral("autoLogin"), QStringLiteral("true")},
        {QStringLiteral("enableCellular"), QStringLiteral("true")},
        {QStringLiteral("loginUrl"), QString()},
    };
}

bool LoginManager::saveUserInfo(const QVariantMap& userInfo) const {
    const QString siteId = field(userInfo, "siteId", QString());
    const std::optional<QString> folder = SiteRecords::siteFolder(siteId);
    // A userId that is present but empty still passes; only the absence of the key stops the save.
    if (!folder || !userInfo.contains(QStringLiteral("userId"))) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("user record not saved: no usable siteId or userId");
        return false;
    }
    const QString userId = field(userInfo, "userId", QString());
    // The record is rebuilt from known keys only. userPass is always written empty, and missing
    // flags default to "false", unlike the "true" that getUserInfo reports when no record exists.
    const QVariantMap record{
        {QStringLiteral("siteId"), siteId},
        {QStringLiteral("userId"), userId},
        {QStringLiteral("userPass"), QString()},
        {QStringLiteral("autoLogin"), field(userInfo, "autoLogin", QStringLiteral("false"))},
        {QStringLiteral("enableCellular"),
         field(userInfo, "enableCellular", QStringLiteral("false"))},
        {QStringLiteral("loginUrl"), field(userInfo, "loginUrl", QString())},
    };
    const QByteArray json =
        QJsonDocument(QJsonObject::fromVariantMap(record)).toJson(QJsonDocument::Indented);

    // A user change leaves no password behind under the former user.
    if (const auto former = storedRecord(siteId)) {
        const QString formerUser = field(*former, "userId", QString());
        if (formerUser != userId) store_->deletePassword(siteId, formerUser);
    }
    const QString password = field(userInfo, "userPass", QString());
    // An empty password removes any kept one, so checkUserInfo then answers false for this user.
    if (password.isEmpty()) {
        store_->deletePassword(siteId, userId);
    } else if (!store_->writePassword(siteId, userId, password)) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("no secret store reachable: password not kept");
    }
    // The secret store has already been changed when the file is written, whatever this write
    // returns.
    return FileManager().saveDataToLibraryUsing(json, *folder, FileName, CipherType::AES);
}

// True only when the stored record names the same user, has autoLogin exactly "true", and the
// store holds a non-empty password for that user.
bool LoginManager::checkUserInfo(const QVariantMap& userInfo) const {
    const QString siteId = field(userInfo, "siteId", QString());
    const std::optional<QVariantMap> record = storedRecord(siteId);
    if (!record || !userInfo.contains(QStringLiteral("userId"))) return false;
    const QString userId = field(userInfo, "userId", QString());
    if (field(*record, "userId", QString()) != userId) return false;
    if (field(*record, "autoLogin", QString()) != QLatin1String("true")) return false;
    return !store_->readPassword(siteId, userId).value_or(QString()).isEmpty();
}

void LoginManager::deleteUserInfoWithSiteId(const QString& siteId) const {
    const std::optional<QString> folder = SiteRecords::siteFolder(siteId);
    if (!folder) {
        qCWarning(zuvoApp).noquote() << QStringLiteral("user record not removed: unusable site id");
        return;
    }
    // The password goes first, found through the user the record names; once the file is removed,
    // that user would no longer be known.
    if (const auto record = storedRecord(siteId))
        store_->deletePassword(siteId, field(*record, "userId", QString()));
    FileManager().deleteFolderAtPath(*folder + QLatin1Char('/') + FileName);
}

QString LoginManager::keptPassword(const QString& siteId, const QString& userId,
                                   const QString& loginUrl) const {
    const std::optional<QVariantMap> record = storedRecord(siteId);
    // A kept password is handed out only when the stored record matches the site, the user and the
    // login URL, so a password kept for one URL is not returned for another.
    if (!record || field(*record, "siteId", QString()) != siteId ||
        field(*record, "userId", QString()) != userId ||
        field(*record, "loginUrl", QString()) != loginUrl)
        return QString();
    return store_->readPassword(siteId, userId).value_or(QString());
}

// The reply callback needs a shared owner: the existing one when this object is held by a
// shared_ptr, otherwise a fresh manager on the same store, so that finish always has an object to
// run on.
std::shared_ptr<LoginManager> LoginManager::keepAlive() {
    if (std::shared_ptr<LoginManager> self = weak_from_this().lock()) return self;
    return std::make_shared<LoginManager>(store_);
}

void LoginManager::checkLogin(const QVariantMap& info) {
    send(Request::LoginCheck, info);
}

void LoginManager::playCheck(const QVariantMap& info) {
    send(Request::PlayCheck, info);
}

void LoginManager::logout(const QVariantMap& info) {
    send(Request::Logout, info);
}

void LoginManager::send(Request request, const QVariantMap& info) {
    const QString siteId = field(info, "siteId", QString());
    const QString userId = field(info, "userId", QString());
    // A play check with no user posts the completion notification at once, just as an accepted one
    // does.
    if (request == Request::PlayCheck && userId.isEmpty()) {
        qCDebug(zuvoApp).noquote() << QStringLiteral("play check: no user; nothing sent");
        NotificationCenter::defaultCenter().post(DownloadPlayCheckNotification);
        return;
    }
    const bool usableSite = SiteRecords::siteFolder(siteId).has_value();
    const std::optional<QString> url =
        EncryptedPayload::webUrl(info.value(QStringLiteral("loginUrl")));

    // The password is gathered before a logout removes the record that may keep it.
    QString password = field(info, "userPass", QString());
    // A password given in info wins. Otherwise one kept for the same site, user and URL is used,
    // for example on an auto-login that passes no userPass.
    if (password.isEmpty() && usableSite && !userId.isEmpty() && url)
        password = keptPassword(siteId, userId, *url);
    // Logout removes the local record and password even when the checks below then stop the
    // request from being sent.
    if (request == Request::Logout && usableSite) deleteUserInfoWithSiteId(siteId);

    QStringList missing;
    if (!usableSite) missing << QStringLiteral("siteId");
    if (userId.isEmpty()) missing << QStringLiteral("userId");
    const QVariant loginValue = info.value(QStringLiteral("login"));
    // Only a login check needs a login value; the play check and the logout set their own.
    if (request == Request::LoginCheck && (!loginValue.isValid() || loginValue.isNull()))
        missing << QStringLiteral("login");
    if (!missing.isEmpty()) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("login request not sent: missing or unusable %1")
                   .arg(missing.join(QStringLiteral(", ")));
    }
    // Both problems are reported before returning, so a call with missing fields and no URL logs
    // twice and also shows the alert.
    if (!url) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("login request not sent: no http(s) loginUrl");
        ViewControllerManager::showOneButtonAlertWithMessage(NoLoginUrlMessage);
    }
    if (!missing.isEmpty() || !url) return;

    const std::optional<EncryptedPayload::Cipher> cipher = SiteCipher::forSite(siteId);
    const std::optional<QString> deviceId = SystemInfoManager().getDeviceUniqueId();
    // Without a cipher or a device id the user sees the connection alert; only a missing device id
    // is logged here.
    if (!cipher || !deviceId) {
        if (!deviceId)
            qCWarning(zuvoApp).noquote() << QStringLiteral("login request not sent: no device id");
        ViewControllerManager::showOneButtonAlertWithMessage(ConnectionFailedMessage);
        return;
    }
    const SystemInfoManager device;
    QString login;
    // The site's login field: the caller's value for a login check, "true" for a play check,
    // "false" for a logout.
    switch (request) {
        case Request::LoginCheck:
            login = loginValue.toString();
            break;
        case Request::PlayCheck:
            login = QStringLiteral("true");
            break;
        case Request::Logout:
            login = QStringLiteral("false");
            break;
    }
    // Pending carries the request kind, the caller's info, the body and the URL, so that finish
    // can save the record and notify from the reply alone.
    Pending pending{request, info,
                    QVariantMap{
                        {QStringLiteral("type"), QStringLiteral("login")},
                        {QStringLiteral("userId"), userId},
                        {QStringLiteral("userPass"), password},
                        {QStringLiteral("siteId"), siteId},
                        {QStringLiteral("deviceId"), *deviceId},
                        {QStringLiteral("appVersion"), SystemInfoManager::appVersion()},
                        {QStringLiteral("osVersion"), device.getOsVersion()},
                        {QStringLiteral("osType"), SystemInfoManager::OsType},
                        {QStringLiteral("login"), login},
                        {QStringLiteral("deviceDesc"), device.getDeviceDesc()},
                    },
                    *url};
    // The body is copied out first because pending is moved into the callback within the same
    // call, where the order of argument evaluation is unspecified.
    const QVariantMap body = pending.body;
    PayloadTransport::exchange(
        *url, body, *cipher,
        [self = keepAlive(),
         pending = std::move(pending)](const PayloadTransport::ExchangeResult& result) {
            // sent is false when the request never left, because the body could not be enciphered.
            if (!result.sent) {
                qCWarning(zuvoApp).noquote()
                    << QStringLiteral("login request not sent: not enciphered");
                ViewControllerManager::showOneButtonAlertWithMessage(ConnectionFailedMessage);
                return;
            }
            if (result.error) {
                PayloadTransport::logFailure(*result.error);
                // A failed logout is only logged; the user sees no alert for it.
                if (pending.request != Request::Logout)
                    ViewControllerManager::showOneButtonAlertWithMessage(ConnectionFailedMessage);
                return;
            }
            // An answer that arrived without plain text, or that parseObject rejects, reaches
            // finish as none.
            self->finish(pending, result.plain ? EncryptedPayload::parseObject(*result.plain)
                                               : std::nullopt);
        });
}

void LoginManager::finish(const Pending& pending, const std::optional<QVariantMap>& answer) {
    const char* what = pending.request == Request::LoginCheck  ? "login check"
                       : pending.request == Request::PlayCheck ? "play check"
                                                               : "logout";
    if (!answer) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("%1 answer does not decode, decipher or parse").arg(what);
        if (pending.request != Request::Logout)
            ViewControllerManager::showOneButtonAlertWithMessage(ConnectionFailedMessage);
        return;
    }
    qCDebug(zuvoApp).noquote() << QStringLiteral("%1 result code : %2")
                                      .arg(what, EncryptedPayload::resultCodeText(*answer));
    const bool accepted = EncryptedPayload::isSuccess(*answer);
    const QString errorMsg = answer->value(QStringLiteral("errorMsg")).toString();
    switch (pending.request) {
        case Request::LoginCheck:
            if (accepted) {
                // The saved record is the request body, which holds the password actually sent, so
                // saveUserInfo moves it into the store. For example, a check sent with userPass
                // "x" keeps "x" for later auto-login.
                QVariantMap record = pending.body;
                record.insert(QStringLiteral("autoLogin"), QStringLiteral("true"));
                record.insert(QStringLiteral("enableCellular"), QStringLiteral("false"));
                record.insert(QStringLiteral("loginUrl"), pending.url);
                saveUserInfo(record);
                QVariantMap userInfo = pending.info;
                // The notification carries the caller's info without the password.
                userInfo.remove(QStringLiteral("userPass"));
                NotificationCenter::defaultCenter().post(LoginCheckCompleteNotification,
                                                         shared_from_this(), userInfo);
            } else {
                // A rejected login check removes the stored record and its password, so an
                // auto-login does not retry with them; the site's errorMsg is shown.
                deleteUserInfoWithSiteId(field(pending.body, "siteId", QString()));
                ViewControllerManager::showOneButtonAlertWithMessage(errorMsg);
            }
            break;
        case Request::PlayCheck:
            if (accepted) {
                NotificationCenter::defaultCenter().post(DownloadPlayCheckNotification);
            } else {
                ViewControllerManager::showOneButtonAlertWithMessage(errorMsg);
            }
            break;
        case Request::Logout:
            // A logout answer is only logged, since send already removed the local data.
            break;
    }
}
