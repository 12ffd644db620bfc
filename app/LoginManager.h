#pragma once

#include "app/SecretStore.h"

#include <QString>
#include <QVariantMap>

#include <memory>

// The user record of a site: "PravikPlayer/<siteId>/option.json", pretty-printed JSON
// enciphered with the built-in password, holding the six string fields `siteId`, `userId`,
// `userPass`, `autoLogin`, `enableCellular` and `loginUrl`.
//
// The password never reaches the file: `userPass` is stored empty and the password goes to the
// secret store, keyed by site and user. With no secret store reachable the password is not
// kept. The records returned by getUserInfo() carry the password read back from the store.
//
// No state beyond its secret store: create one for each use. Thread: GUI.
class LoginManager {
public:
    static inline const QString FileName = QStringLiteral("option.json");

    // A manager on the program's secret store (SecretStore::defaultStore()).
    LoginManager();
    // A manager on `store` (tests).
    explicit LoginManager(std::shared_ptr<SecretStore> store);

    // The stored user record of `siteId` with its password from the secret store (empty when
    // none is kept), or, when the file is missing or unreadable, a new record: `siteId`,
    // `userId` "", `userPass` "", `autoLogin` "true", `enableCellular` "true", `loginUrl` "".
    QVariantMap getUserInfo(const QString& siteId) const;

    // Writes the six fields of `userInfo` (absent `userPass` and `loginUrl` become "", absent
    // `autoLogin` and `enableCellular` "false"; other keys are not stored) with `userPass`
    // empty, and keeps a non-empty password in the secret store (an empty one forgets the kept
    // one). Refused (false, logged) without a usable `siteId` or without `userId`. Returns
    // whether the file was written; a password the store could not keep is logged only.
    bool saveUserInfo(const QVariantMap& userInfo) const;

    // True when the site's record exists, its `userId` equals `userInfo`'s, its `autoLogin` is
    // "true" and a non-empty password is kept for it.
    bool checkUserInfo(const QVariantMap& userInfo) const;

    // Removes the site's record file and forgets the password kept for its user.
    void deleteUserInfoWithSiteId(const QString& siteId) const;

private:
    std::shared_ptr<SecretStore> store_;
};
