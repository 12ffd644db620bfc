#pragma once

#include "app/LibraryWriter.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

// The stored records of a site: its set-up record ("<siteId>_s.json") and its site-option
// record ("<siteId>.json") in the site's folder "PravikPlayer/<siteId>", enciphered with the
// built-in password, read from their files once per launch and then kept in memory
// (SiteRecordCache).
//
// No state: create one for each use. Thread: any.
class SiteRecords {
public:
    // The demo site whose bundled records stand in for missing ones.
    static inline const QString DemoSiteId = QStringLiteral("QXDE");

    // Writes `data` as the set-up record of `siteId` ("AES") on the calling thread. False when
    // refused or not written.
    bool saveSiteSecuInfo(const QByteArray& data, const QString& siteId) const;
    // Store the deciphered set-up / site-option answer `plain` (parsed: `record`) of `siteId`:
    // the record is kept in memory at once (SiteRecordCache) and the file is enciphered and
    // written on a worker thread (LibraryWriter), after every earlier save.
    void storeSiteSecuInfo(const QByteArray& plain, const QVariantMap& record,
                           const QString& siteId) const;
    void storeSiteInfo(const QByteArray& plain, const QVariantMap& record,
                       const QString& siteId) const;
    // storeSiteSecuInfo() in a place of the write order taken earlier; kept in memory only
    // when `keepInMemory` (false when a newer record was stored since the slot was taken).
    void storeSiteSecuInfo(LibraryWriter::Slot slot, const QByteArray& plain,
                           const QVariantMap& record, const QString& siteId,
                           bool keepInMemory) const;
    // The set-up record of `siteId` (invalid when missing or unreadable; no fallback). Read
    // from its file once per launch, then kept in memory (SiteRecordCache).
    QVariant getSiteSecuInfoWithSiteId(const QString& siteId) const;
    // The site-option record of `siteId`; for the demo site, the bundled record "site"
    // when none is stored. Invalid otherwise. Kept in memory as getSiteSecuInfoWithSiteId().
    QVariant getSiteInfo(const QString& siteId) const;
    // Whether getSiteInfo(siteId) holds `enableOffline` equal to the string "true".
    bool enableOffline(const QString& siteId) const;
    // The site-option records of all stored sites, in directory order; the bundled record alone
    // when none is stored.
    QVariantList getLocalSite() const;

    // The folder of a site below the Library folder ("PravikPlayer/<siteId>"), or none when the
    // id is not a safe path component.
    static std::optional<QString> siteFolder(const QString& siteId);
};
