#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

// The course record of a launch: asks the site for it, keeps it in the library
// ("PravikPlayer/<siteId>/<courseId>/<courseId>.json", enciphered with the built-in password),
// reads stored records back and asks the site to delete a course's files.
//
// Requests travel in the site's envelope (SiteCipher::forSite): a site whose own
// stored records are missing or unreadable gets no request (logged). Every id that forms a path
// must be a safe path component (LibraryPath); otherwise nothing is read, written or sent.
//
// No state: create one for each use. Thread: GUI; callbacks run there.
class CourseListManager {
public:
    CourseListManager() = default;

    // Sends the course request for the launch parameters `queryDict` (`siteId`, `courseId`,
    // `payId`, `userId`, `saleId`, `extraId`, `courseUrl`). No `courseUrl` (or one that is not
    // http/https): no request. An answer that decodes and deciphers is stored and handed to
    // SiteManager::courseDownloadCompleted; one that does not keeps the stored file and hands
    // nothing on. Transport failures are only logged ("Error: ...").
    void getCourse(const QVariantMap& queryDict) const;

    // Removes the local course folder of `courseInfo` (`siteId`, `courseId`) and asks the site's
    // `fileDeleteUrl` to delete the course's files (every stored lecture id). A refused answer
    // shows its `errorMsg`.
    void deleteCourseUsingCourseInfo(const QVariantMap& courseInfo) const;

    // The stored course records of a site (sub-folders whose names hold no "json"); for the
    // demo site with none stored, the bundled "1/course1" and "2/course2".
    QVariantList getLocalCourseWithSiteId(const QString& siteId) const;
    // One stored course record; for the demo site with none stored, the bundled "1/course1"
    // (course id "1") or "2/course2". None otherwise.
    std::optional<QVariantMap> getLocalCourseWithSiteId(const QString& siteId,
                                                        const QString& courseId) const;
};
