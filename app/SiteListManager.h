#pragma once

#include "app/PayloadTransport.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <memory>
#include <optional>

// The site set-up exchange, the site images and the removal of a site. The site records
// themselves are kept by SiteRecords.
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
// No state: create one for each use; pending work keeps what it needs alive. Thread: GUI.
class SiteListManager {
public:
    // The fixed alert texts of the two exchanges.
    static inline const QString SetupFailedMessage =
        QStringLiteral("사이트 정보를 가져오는데 실패했습니다.");
    static inline const QString SiteOptionFailedMessage =
        QStringLiteral("사이트 추가 정보를 가져오는데 실패했습니다.");
    // Largest site image kept.
    static constexpr qint64 MaximumImageSize = 10 * 1024 * 1024;

    SiteListManager() = default;

    // Runs the set-up exchange for the launch parameters `queryDict` (its `siteId`,
    // `lmsDomain` and `extraId`) of the current launch generation. Returns at once; the result
    // arrives through SiteManager (success) or an alert (failure). Answers that arrive after a
    // newer launch has started are dropped. The set-up service is AppSettings::setupUrl().
    // The blocking and the asynchronous set-up request share one time limit
    // (setupTimeLimit(), from this call to the asynchronous set-up answer): the blocking call
    // gets what is left of it, and when it runs out the launch ends with the set-up alert
    // ("Error: ..." logged) and a later answer is dropped.
    // Every request of the exchange (the blocking call, the asynchronous ones and the image
    // downloads) belongs to `scope` (none: a scope of its own that nothing ends): once the
    // scope has been cancelled, nothing more of the exchange is sent, shown or stored, and its
    // blocking call ends at once, so a replaced launch holds no worker thread.
    void getSite(const QVariantMap& queryDict,
                 std::shared_ptr<PayloadTransport::Scope> scope = nullptr) const;

    // The time limit of one set-up (60 s by default; zero or less restores the default).
    // Applies to the set-ups that start after it. Thread: GUI thread.
    static void setSetupTimeLimit(std::chrono::milliseconds limit);
    static std::chrono::milliseconds setupTimeLimit();

    // Fetches the image at `url` (http or https only) into the file `path`, relative to the
    // Library folder and inside the library root. The body goes to a temporary file beside the
    // target (OutputStream::outputStreamReplacingFileAtPath, mode 0600) that replaces the target
    // only when the whole image (at most MaximumImageSize bytes) arrived; no symbolic link on
    // the way is followed, and a link at the target is replaced. Results are only logged, a
    // failure ("ERR: ...") once the temporary file is gone. Started inside a transport scope
    // (PayloadTransport::InScope), the download ends with the scope.
    void downloadImageWithUrl(const QString& url, const QString& path) const;

    // Removes a whole site: every stored course through CourseListManager's course delete
    // (only a course folder's own stored record, whose `siteId` is this site's and whose
    // `courseId` is the folder's; no bundled stand-in), then, one second later, the site folder.
    void deleteSiteWithSiteInfo(const QVariantMap& siteInfo) const;
};
