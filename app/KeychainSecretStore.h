#pragma once

#include "app/SecretStore.h"

// The desktop secret store through QtKeychain (the Secret Service over D-Bus, libsecret),
// service "ZuvoPlayer", one entry per site and user. The plaintext fallback of QtKeychain is
// off: with no store reachable, nothing is kept.
//
// Thread: GUI thread; each call waits for its job in a nested event loop.
class KeychainSecretStore : public SecretStore {
public:
    static inline const QString ServiceName = QStringLiteral("ZuvoPlayer");

    bool writePassword(const QString& siteId, const QString& userId,
                       const QString& password) override;
    std::optional<QString> readPassword(const QString& siteId, const QString& userId) override;
    bool deletePassword(const QString& siteId, const QString& userId) override;
};
