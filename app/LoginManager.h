#pragma once

#include "app/SecretStore.h"

#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

// The client of a site's login endpoint, and the user record it keeps.
//
// Requests: checkLogin(), playCheck() and logout() each POST one "login" request in the site's
// envelope (the cipher type of the site's stored set-up record, the key of its stored
// site-option record) to the caller's `loginUrl`:
//   {"type": "login", "userId", "userPass", "siteId", "deviceId", "appVersion", "osVersion",
//    "osType": "Mac", "login", "deviceDesc"}
// with `login` the caller's value (checkLogin), "true" (playCheck) or "false" (logout). The
// caller's dictionary holds string values: `siteId`, `userId`, `loginUrl`, `userPass` and, for
// checkLogin, `login`. An empty or absent `userPass` is replaced by the site's kept password only
// when the stored record is of the same site and user and was stored with the same `loginUrl`;
// otherwise it is sent empty.
//
// A dictionary without a usable `siteId` or a non-empty `userId` (or, for checkLogin, `login`)
// sends nothing and logs the missing keys; one whose `loginUrl` is absent or not an http(s) URL
// sends nothing and shows NoLoginUrlMessage. Without the site's stored records nothing is sent
// and ConnectionFailedMessage is shown. Such calls change nothing stored, except that logout
// removes the site's record before anything else.
//
// Logs carry the outcome and the result code only, never a password, a request or an answer.
//
// The answers are handled on the GUI thread; a pending request keeps its manager alive until
// then. The manager is the object of the "loginCheckComplete" notification, so create it with
// std::make_shared (one created otherwise is copied for the request, and the copy is posted).
//
// The user record of a site: "PravikPlayer/<siteId>/option.json", pretty-printed JSON
// enciphered with the built-in password, holding the six string fields `siteId`, `userId`,
// `userPass`, `autoLogin`, `enableCellular` and `loginUrl`.
//
// The password never reaches the file: `userPass` is stored empty and the password goes to the
// secret store, keyed by site and user. With no secret store reachable the password is not
// kept. The records returned by getUserInfo() carry the password read back from the store.
//
// No state beyond its secret store: create one for each use. Thread: GUI.
class LoginManager : public std::enable_shared_from_this<LoginManager> {
public:
    static inline const QString FileName = QStringLiteral("option.json");
    // Posted on NotificationCenter::defaultCenter() after an accepted login check; object: the
    // manager; user information: the caller's dictionary without `userPass`.
    static inline const QString LoginCheckCompleteNotification =
        QStringLiteral("loginCheckComplete");
    // Posted after an accepted play check, or at once by a play check without a user; no
    // object, no user information.
    static inline const QString DownloadPlayCheckNotification = QStringLiteral("downloadPlayCheck");
    // The alert of a dictionary without a usable `loginUrl`.
    static inline const QString NoLoginUrlMessage = QStringLiteral("로그인 URL 정보가 없습니다.");
    // The alert of a login check or play check that did not reach the site, or whose answer
    // does not decode; also shown by any request when the site's records are missing.
    static inline const QString ConnectionFailedMessage =
        QStringLiteral("로그인 서버 접속에 실패했습니다.");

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

    // Sends the login request with the caller's `login`. Accepted: the site's record is
    // rewritten with the request's `siteId`, `userId` and `userPass`, `autoLogin` "true",
    // `enableCellular` "false" and the `loginUrl` posted to (the password in the secret store),
    // then LoginCheckCompleteNotification is posted. Refused: the site's record is removed and
    // the answer's `errorMsg` shown. Not reached, or an answer that does not decode or parse:
    // "Error: ..." logged (transport failures) and ConnectionFailedMessage shown; nothing
    // stored changes.
    void checkLogin(const QVariantMap& info);

    // Without a `userId` (absent or empty) posts DownloadPlayCheckNotification at once and
    // sends nothing. Otherwise sends the login request with `login` "true": accepted, posts
    // DownloadPlayCheckNotification; refused, shows the answer's `errorMsg`; not reached or
    // undecodable, as checkLogin(). Changes nothing stored.
    void playCheck(const QVariantMap& info);

    // Removes the site's record (before anything is sent, also when nothing can be sent), then
    // sends the login request with `login` "false". Its answer, refused or not, and its
    // transport failures are only logged; a missing URL or missing site records show their
    // alerts as above.
    void logout(const QVariantMap& info);

private:
    enum class Request { LoginCheck, PlayCheck, Logout };
    // One request on its way: what its answer handler needs.
    struct Pending {
        Request request;
        QVariantMap info;  // the caller's dictionary
        QVariantMap body;  // the request as sent
        QString url;       // where it was posted
    };
    void send(Request request, const QVariantMap& info);
    void finish(const Pending& pending, const std::optional<QVariantMap>& answer);
    // The password kept for (siteId, userId) when the site's record is of that user and was
    // stored with `loginUrl`; empty otherwise.
    QString keptPassword(const QString& siteId, const QString& userId,
                         const QString& loginUrl) const;
    std::shared_ptr<LoginManager> keepAlive();

    std::shared_ptr<SecretStore> store_;
};
