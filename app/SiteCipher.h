#pragma once

#include "app/EncryptedPayload.h"

#include <QString>

#include <optional>

// The cipher of the exchanges that follow a site's set-up, looked up in the site's stored
// records.
//
// Stateless. Thread: any (the stored records are read through SiteRecords).
class SiteCipher {
public:
    // The cipher of the later exchanges of `siteId`: `encryptMethod` of the site's stored
    // set-up record and `secretKey` of its stored site-option record (for the demo site
    // "QXDE" the bundled record stands in for a missing one). None, with a log line, when a
    // record is missing or unreadable, the method is not "AES" or "NONE", or "AES" has no key.
    static std::optional<EncryptedPayload::Cipher> forSite(const QString& siteId);
};
