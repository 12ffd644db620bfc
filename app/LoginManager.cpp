#include "app/LoginManager.h"

#include "app/FileManager.h"
#include "app/SiteListManager.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtDebug>

namespace {

const QString kAES = QStringLiteral("AES");

std::optional<QVariantMap> storedRecord(const QString& siteId) {
    const std::optional<QString> folder = SiteListManager::siteFolder(siteId);
    if (!folder) return std::nullopt;
    const QVariant record =
        FileManager().getJsonDictFromLibrary(*folder, LoginManager::FileName, kAES);
    if (record.typeId() != QMetaType::QVariantMap) return std::nullopt;
    return record.toMap();
}

QString field(const QVariantMap& map, const char* key, const QString& fallback) {
    const QVariant value = map.value(QString::fromLatin1(key));
    return value.isValid() && !value.isNull() ? value.toString() : fallback;
}

}  // namespace

LoginManager::LoginManager() : store_(SecretStore::defaultStore()) {}

LoginManager::LoginManager(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

QVariantMap LoginManager::getUserInfo(const QString& siteId) const {
    if (std::optional<QVariantMap> record = storedRecord(siteId)) {
        const QString userId = field(*record, "userId", QString());
        record->insert(QStringLiteral("userPass"),
                       store_->readPassword(siteId, userId).value_or(QString()));
        return *record;
    }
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
    const std::optional<QString> folder = SiteListManager::siteFolder(siteId);
    if (!folder || !userInfo.contains(QStringLiteral("userId"))) {
        qWarning().noquote() << QStringLiteral("user record not saved: no usable siteId or userId");
        return false;
    }
    const QString userId = field(userInfo, "userId", QString());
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
    if (password.isEmpty()) {
        store_->deletePassword(siteId, userId);
    } else if (!store_->writePassword(siteId, userId, password)) {
        qWarning().noquote() << QStringLiteral("no secret store reachable: password not kept");
    }
    return FileManager().saveDataToLibraryUsing(json, *folder, FileName, kAES);
}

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
    const std::optional<QString> folder = SiteListManager::siteFolder(siteId);
    if (!folder) {
        qWarning().noquote() << QStringLiteral("user record not removed: unusable site id");
        return;
    }
    if (const auto record = storedRecord(siteId))
        store_->deletePassword(siteId, field(*record, "userId", QString()));
    FileManager().deleteFolderAtPath(*folder + QLatin1Char('/') + FileName);
}
