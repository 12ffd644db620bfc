#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

// The lecture list of a launch: asks the site for it, keeps it in the library
// ("PravikPlayer/<siteId>/<courseId>/lecture.json", enciphered with the built-in password),
// reads it back, finds one lecture, tells whether a lecture's media file is present and asks the
// site to delete one lecture's file.
//
// Requests travel in the site's envelope (SiteCipher::forSite): a site whose own
// stored records are missing or unreadable gets no request (logged). The bundled demo lists
// stand in only for the demo site "QXDE". Every id that forms a path must be a safe path
// component (LibraryPath); otherwise nothing is read, written or sent.
//
// No state: create one for each use. Thread: GUI; callbacks run there.
class LectureListManager {
public:
    LectureListManager() = default;

    // Sends the lecture-list request for the launch parameters `queryDict`. A missing or empty
    // `lectureUrl` (or one that is not http/https) sends nothing. An answer that does not decode
    // or decipher, or holds more records than LectureList::recordLimit() allows, keeps the stored
    // file and hands nothing on (logged); one that is not a JSON array is
    // logged and taken as an empty list; otherwise the list is stored and handed to
    // SiteManager::lectureListCompleted, read (LectureList::read, for the launched `lectureId`)
    // on the worker thread that deciphered it, in the answers' arrival order. Transport
    // failures are only logged.
    void getLecture(const QVariantMap& queryDict) const;

    // Asks the site's `fileDeleteUrl` to delete one lecture's file (`siteId`, `payId`,
    // `courseId`, `lectureId` of `lectureInfo`; device id "Mac"). Nothing local is removed.
    void deleteLectureUsingLectureInfo(const QVariantMap& lectureInfo) const;

    // The stored lecture list of a course; for the demo site with none stored (or an empty
    // one), the bundled "1/lecture1" (course id "1") or "2/lecture2". None otherwise.
    std::optional<QVariantList> getLocalLectureWithSiteId(const QString& siteId,
                                                          const QString& courseId) const;
    // The last stored lecture record whose `lectureId` is `lectureId`; for the demo site a match
    // in the bundled list ("1/lecture1" for lecture id "1", else "2/lecture2") replaces it.
    std::optional<QVariantMap> getLocalLectureWithSiteId(const QString& siteId,
                                                         const QString& courseId,
                                                         const QString& lectureId) const;
    // Whether "PravikPlayer/<siteId>/<courseId>/<lectureId>.mp4" exists.
    bool checkLectureMediaWithSiteId(const QString& siteId, const QString& courseId,
                                     const QString& lectureId) const;

    // The folder of a course ("PravikPlayer/<siteId>/<courseId>"), or none when an id is not a
    // safe path component.
    static std::optional<QString> courseFolder(const QString& siteId, const QString& courseId);
};
