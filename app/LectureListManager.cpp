/*
 * Sends the lecture-list request for a launch and handles its answer; it also reads, looks up and
 * deletes lectures kept in the library, with bundled lists as a fallback for the demo site.
 * getLecture checks the site and course ids, the lecture URL, the site's cipher and the device id
 * before anything is sent. The answer is read into a LectureList on the worker that deciphered it.
 * The callback then checks the answer against the launch generation, saves the text as the
 * course's lecture.json, and hands the list to SiteManager. Stored lists live in one folder per
 * site and course, named by courseFolder.
 */
#include "app/LectureListManager.h"

#include "app/CipherType.h"
#include "app/EncryptedPayload.h"
#include "app/FileDeleteRequest.h"
#include "app/FileManager.h"
#include "app/IdText.h"
#include "app/LectureList.h"
#include "app/LibraryPath.h"
#include "app/LibraryWriter.h"
#include "app/PayloadTransport.h"
#include "app/SiteCipher.h"
#include "app/SiteManager.h"
#include "app/SiteRecords.h"
#include "app/SystemInfoManager.h"
#include "platform/LogCategories.h"
#include "platform/WorkerPool.h"

#include <QScopeGuard>
#include <QtDebug>

#include <any>
#include <cmath>
#include <utility>

namespace {

const QString kLectureFile = QStringLiteral("lecture.json");

// A missing key reads as an empty string.
QString str(const QVariantMap& map, const char* key) {
    return map.value(QString::fromLatin1(key)).toString();
}

// Gives nullopt when the resource is absent or its content is not a JSON array.
std::optional<QVariantList> bundledLectures(const QString& name) {
    const auto path = FileManager::pathForResource(name, QStringLiteral("json"));
    if (!path) return std::nullopt;
    const QVariant list = FileManager().getJsonFromLibrary(std::nullopt, *path, CipherType::AES);
    if (list.typeId() != QMetaType::QVariantList) return std::nullopt;
    return list.toList();
}

std::optional<QVariantList> storedLectures(const QString& folder) {
    const QVariant list = FileManager().getJsonFromLibrary(folder, kLectureFile, CipherType::AES);
    // Logged before the type check, so a stored file that is not a list shows 0 records.
    qCDebug(zuvoApp).noquote() << QStringLiteral("stored lecture list %1: %2 records")
                                      .arg(folder)
                                      .arg(list.toList().size());
    if (list.typeId() != QMetaType::QVariantList) return std::nullopt;
    return list.toList();
}

}  // namespace

// Gives "<site folder>/<courseId>", or nullopt when the site id has no folder or LibraryPath does
// not take courseId as a safe single component.
std::optional<QString> LectureListManager::courseFolder(const QString& siteId,
                                                        const QString& courseId) {
    const std::optional<QString> site = SiteRecords::siteFolder(siteId);
    if (!site || !LibraryPath::isSafeComponent(courseId)) return std::nullopt;
    return *site + QLatin1Char('/') + courseId;
}

void LectureListManager::getLecture(const QVariantMap& queryDict) const {
    // Taken when the request is made; answerForLaunch compares it when the answer arrives, so the
    // answer is tied to this launch.
    const quint64 generation = SiteManager::instance()->launchGeneration();
    const QString siteId = str(queryDict, "siteId");
    const QString courseId = str(queryDict, "courseId");
    FileManager().createLibraryPath(FileManager::RootName);
    const std::optional<QString> folder = courseFolder(siteId, courseId);
    if (!folder) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("lecture request not sent: unusable site or course id");
        return;
    }
    const std::optional<QString> lectureUrl =
        EncryptedPayload::webUrl(queryDict.value(QStringLiteral("lectureUrl")));
    if (!lectureUrl) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("lecture request not sent: no usable lectureUrl");
        return;
    }
    const std::optional<EncryptedPayload::Cipher> cipher = SiteCipher::forSite(siteId);
    if (!cipher) return;
    const SystemInfoManager system;
    const std::optional<QString> deviceId = system.getDeviceUniqueId();
    if (!deviceId) {
        qCWarning(zuvoApp).noquote() << QStringLiteral("lecture request not sent: no device id");
        return;
    }
    // Ids absent from queryDict are sent as empty strings.
    const QVariantMap request{
        {QStringLiteral("type"), QStringLiteral("lectureInfo")},
        {QStringLiteral("siteId"), siteId},
        {QStringLiteral("payId"), str(queryDict, "payId")},
        {QStringLiteral("courseId"), courseId},
        {QStringLiteral("lectureId"), str(queryDict, "lectureId")},
        {QStringLiteral("userId"), str(queryDict, "userId")},
        {QStringLiteral("deviceId"), *deviceId},
        {QStringLiteral("saleId"), str(queryDict, "saleId")},
        {QStringLiteral("deviceDesc"), system.getDeviceDesc()},
        // Sent with the JSON type the set-up answer gave them.
        {QStringLiteral("subtitleType"),
         queryDict.value(QStringLiteral("subtitleType"), QString())},
        {QStringLiteral("enableOffline"),
         queryDict.value(QStringLiteral("enableOffline"), QString())},
        {QStringLiteral("extraId"), str(queryDict, "extraId")},
    };
    // Copied out because the callbacks run after this call has returned and cannot refer to
    // queryDict.
    const QString lectureFolder = *folder;
    const QString launchedId = str(queryDict, "lectureId");
    using List = std::shared_ptr<const LectureList>;
    PayloadTransport::exchange(
        *lectureUrl, request, *cipher,
        [lectureFolder, generation](PayloadTransport::ExchangeResult&& result) {
            // Read on the worker that deciphered the answer; a long list is also freed on one.
            List list;
            // `prepared` holds what the reader at the end of this call returned. The pointer cast
            // gives null when it is empty or of another type, and `list` then stays null.
            if (List* read = std::any_cast<List>(&result.prepared)) list = std::move(*read);
            // On every early return, a list still held is freed through WorkerPool::dispose rather
            // than on this thread. On success, std::exchange below leaves `list` null, so the
            // guard does nothing.
            const auto drop = qScopeGuard([&list] {
                if (list) WorkerPool::dispose(std::move(list));
            });
            if (result.error) PayloadTransport::logFailure(*result.error);
            // A failed or unsent exchange saves nothing and leaves the stored list as it was.
            if (!result.sent || result.error) return;
            std::optional<QByteArray> plain = SiteManager::instance()->answerForLaunch(
                result.plain, generation, QStringLiteral("lecture"), QStringLiteral("list"));
            // When answerForLaunch gives no text, the answer is dropped.
            if (!plain) return;
            // A refused answer is neither saved nor handed on, so lecture.json keeps its earlier
            // content.
            if (list && list->isOverLimit()) {
                qCWarning(zuvoApp).noquote() << QStringLiteral(
                    "lecture answer unreadable; the stored list is kept and nothing is handed on");
                return;
            }
            // A non-array answer is stored as "[]", so the saved list becomes empty; its empty
            // LectureList is still handed on. With no prepared list, both checks are skipped and
            // the text is saved as it came.
            if (list && !list->isArray()) {
                qCWarning(zuvoApp).noquote()
                    << QStringLiteral("lecture answer is not a list; taken as an empty list");
                plain = QByteArrayLiteral("[]");
            }
            LibraryWriter::save(*plain, lectureFolder, kLectureFile, CipherType::AES);
            // SiteManager takes ownership; `list` is left null so the scope guard disposes of
            // nothing.
            SiteManager::instance()->lectureListCompleted(std::exchange(list, nullptr), generation);
        },
        [launchedId](const QByteArray& plain) -> std::any {
            // Runs on the worker with the deciphered text, so the read cost of a long list stays
            // off the GUI thread.
            return List(LectureList::read(plain, launchedId));
        });
}

void LectureListManager::deleteLectureUsingLectureInfo(const QVariantMap& lectureInfo) const {
    const QString siteId = str(lectureInfo, "siteId");
    // The folder is not used here; the lookup only rejects site ids that have none.
    if (!SiteRecords::siteFolder(siteId)) {
        qCWarning(zuvoApp).noquote() << QStringLiteral("lecture delete refused: unusable site id");
        return;
    }
    const QVariantMap request{
        {QStringLiteral("type"), QStringLiteral("deleteFile")},
        {QStringLiteral("payId"), lectureInfo.value(QStringLiteral("payId"))},
        {QStringLiteral("courseId"), lectureInfo.value(QStringLiteral("courseId"))},
        {QStringLiteral("lectureId"), lectureInfo.value(QStringLiteral("lectureId"))},
        {QStringLiteral("userId"),
         SiteManager::instance()->userInfo().value(QStringLiteral("userId")).toString()},
        {QStringLiteral("deviceId"), SystemInfoManager::OsType},
        {QStringLiteral("siteId"), siteId},
    };
    FileDeleteRequest::send(siteId, request);
}

std::optional<QVariantList> LectureListManager::getLocalLectureWithSiteId(
    const QString& siteId, const QString& courseId) const {
    const std::optional<QString> folder = courseFolder(siteId, courseId);
    if (!folder) return std::nullopt;
    std::optional<QVariantList> lectures = storedLectures(*folder);
    // For the demo site, a missing or empty stored list falls back to a bundled one: course "1"
    // gives 1/lecture1, any other course gives 2/lecture2.
    if ((!lectures || lectures->isEmpty()) && siteId == SiteRecords::DemoSiteId) {
        lectures = bundledLectures(courseId == QLatin1String("1") ? QStringLiteral("1/lecture1")
                                                                  : QStringLiteral("2/lecture2"));
    }
    return lectures;
}

std::optional<QVariantMap> LectureListManager::getLocalLectureWithSiteId(
    const QString& siteId, const QString& courseId, const QString& lectureId) const {
    const std::optional<QString> folder = courseFolder(siteId, courseId);
    if (!folder) return std::nullopt;
    std::optional<QVariantMap> found;
    // Every record whose id text matches overwrites `found`, so the last match in the list wins.
    const auto pick = [&](const QVariantList& list) {
        for (const QVariant& record : list) {
            const QVariantMap map = record.toMap();
            if (IdText::of(map.value(QStringLiteral("lectureId"))) == lectureId) found = map;
        }
    };
    if (const auto stored = storedLectures(*folder)) pick(*stored);
    // For the demo site, the bundled list is searched after the stored one, chosen by lectureId
    // ("1" gives 1/lecture1, anything else 2/lecture2), and a match there replaces a stored match.
    if (siteId != SiteRecords::DemoSiteId) return found;
    if (const auto demo =
            bundledLectures(lectureId == QLatin1String("1") ? QStringLiteral("1/lecture1")
                                                            : QStringLiteral("2/lecture2")))
        pick(*demo);
    return found;
}

bool LectureListManager::checkLectureMediaWithSiteId(const QString& siteId, const QString& courseId,
                                                     const QString& lectureId) const {
    const std::optional<QString> folder = courseFolder(siteId, courseId);
    // Both the bare id and "<id>.mp4" must pass as safe components before "<folder>/<id>.mp4" is
    // checked in the library.
    if (!folder || !LibraryPath::isSafeComponent(lectureId + QStringLiteral(".mp4")) ||
        !LibraryPath::isSafeComponent(lectureId))
        return false;
    return FileManager().checkLibraryPath(*folder + QLatin1Char('/') + lectureId +
                                          QStringLiteral(".mp4"));
}
