#pragma once

#include <QString>

#include <memory>
#include <optional>

// Where user passwords are kept: the desktop's secret store, never the library files.
// Entries are keyed by site and user.
//
// Thread: GUI thread (implementations may run a nested event loop while they wait).
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Keeps `password` for (siteId, userId), replacing an earlier one. False when no store is
    // reachable or it refused; the password is then not kept anywhere.
    virtual bool writePassword(const QString& siteId, const QString& userId,
                               const QString& password) = 0;
    // The password kept for (siteId, userId); none when there is none or no store is
    // reachable.
    virtual std::optional<QString> readPassword(const QString& siteId, const QString& userId) = 0;
    // Forgets the password of (siteId, userId). True when none is kept afterwards.
    virtual bool deletePassword(const QString& siteId, const QString& userId) = 0;

    // The store the program uses: the desktop secret store (QtKeychain) unless replaced.
    static std::shared_ptr<SecretStore> defaultStore();
    // Replaces the default store (tests install a fake); null restores the desktop store.
    static void setDefaultStore(std::shared_ptr<SecretStore> store);

    // The entry name of (siteId, userId) in a store: "<siteId>/<userId>" (a site id never
    // holds "/").
    static QString entryName(const QString& siteId, const QString& userId) {
        return siteId + QLatin1Char('/') + userId;
    }
};
