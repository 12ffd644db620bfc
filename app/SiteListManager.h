#pragma once

#include "app/LibraryWriter.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

// The site set-up exchange and the site records.
//
// getSite() asks the set-up service for the site's security settings (`SiteSecuInfo`), sends
// them back amended as the site-option request to the answer's `managerUrl`, stores both
// records in the site's folder "PravikPlayer/<siteId>" ("<siteId>_s.json" and
// "<siteId>.json", enciphered with the built-in password), fetches the site's icon and splash
// image, writes `subtitleType`, `enableOffline`, `lectureUrl` and `courseUrl` into the session
// record's launch parameters and hands the site options to SiteManager::siteDownloadCompleted.
//
// Wire order: the set-up request goes out first through the blocking client, and only when that
// call has ended does the same request go out through the asynchronous client; its answer drives
// the rest. Enciphering, deciphering, the blocking call and the library writes run on worker
// threads (WorkerPool); the steps between them run on the GUI thread.
//
// A record is stored only when its answer decodes, deciphers, parses to an object, carries
// `resultCode` "101", names a cipher type "AES" or "NONE" (set-up) and the URL it must carry
// (`managerUrl` for the set-up, `lectureUrl` for the site option). Anything else ends the launch
// with the exchange's alert: a refusal shows its `errorMsg`, every other failure the fixed text.
// Only http and https URLs from answers are used; images are capped at MaximumImageSize.
//
// No state: create one for each use; pending work keeps what it needs alive. Thread: GUI
// (the site-record reads and saves: any).
class SiteListManager {
public:
    // The fixed alert texts of the two exchanges.
    static inline const QString SetupFailedMessage =
        QStringLiteral("사이트 정보를 가져오는데 실패했습니다.");
    static inline const QString SiteOptionFailedMessage =
        QStringLiteral("사이트 추가 정보를 가져오는데 실패했습니다.");
    // The demo site whose bundled records stand in for missing ones.
    static inline const QString DemoSiteId = QStringLiteral("QXDE");
    // Largest site image kept.
    static constexpr qint64 MaximumImageSize = 10 * 1024 * 1024;

    SiteListManager() = default;

    // Runs the set-up exchange for the launch parameters `queryDict` (its `siteId`,
    // `lmsDomain` and `extraId`) of the current launch generation. Returns at once; the result
    // arrives through SiteManager (success) or an alert (failure). Answers that arrive after a
    // newer launch has started are dropped. The set-up service is AppSettings::setupUrl().
    void getSite(const QVariantMap& queryDict) const;

    // Fetches the image at `url` (http or https only) into the file `path`, relative to the
    // Library folder and inside the library root. The body goes to a temporary file that
    // replaces the target only when the whole image (at most MaximumImageSize bytes) arrived.
    // Results are only logged.
    void downloadImageWithUrl(const QString& url, const QString& path) const;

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

    // Removes a whole site: every stored course through CourseListManager's course delete
    // (only a course folder's own stored record, whose `siteId` is this site's and whose
    // `courseId` is the folder's; no bundled stand-in), then, one second later, the site folder.
    void deleteSiteWithSiteInfo(const QVariantMap& siteInfo) const;

    // The folder of a site below the Library folder ("PravikPlayer/<siteId>"), or none when the
    // id is not a safe path component.
    static std::optional<QString> siteFolder(const QString& siteId);
};
