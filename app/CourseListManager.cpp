/*
 * Fetches, stores, lists and deletes the course records of a site's library. getCourse sends an
 * enciphered courseInfo request; for an answer accepted for the same launch, it writes the record
 * into the course folder and then tells SiteManager. The read functions decipher stored records as
 * AES and fall back to bundled courses for the demo site. Deletion removes the local folder first,
 * then hands a deleteFile request to FileDeleteRequest. Every path goes through
 * LectureListManager::courseFolder or SiteRecords::siteFolder, and an id those refuse stops the
 * operation.
 */
#include "app/CourseListManager.h"

#include "app/CipherType.h"
#include "app/EncryptedPayload.h"
#include "app/FileDeleteRequest.h"
#include "app/FileManager.h"
#include "app/LectureListManager.h"
#include "app/LibraryWriter.h"
#include "app/PayloadTransport.h"
#include "app/SiteCipher.h"
#include "app/SiteManager.h"
#include "app/SiteRecords.h"
#include "app/SystemInfoManager.h"
#include "platform/LogCategories.h"

#include <QtDebug>

namespace {

// An absent key yields an empty string, so missing launch values are sent as empty fields rather
// than refused.
QString str(const QVariantMap& map, const char* key) {
    return map.value(QString::fromLatin1(key)).toString();
}

// Reads a bundled resource such as "1/course1" with extension "json", deciphered as AES with no
// folder given. It returns none when the resource is missing or is not a JSON object.
std::optional<QVariantMap> bundledCourse(const QString& name) {
    const auto path = FileManager::pathForResource(name, QStringLiteral("json"));
    if (!path) return std::nullopt;
    const QVariant course =
        FileManager().getJsonDictFromLibrary(std::nullopt, *path, CipherType::AES);
    if (course.typeId() != QMetaType::QVariantMap) return std::nullopt;
    return course.toMap();
}

}  // namespace

void CourseListManager::getCourse(const QVariantMap& queryDict) const {
    // Taken first, so the asynchronous answer is checked against the launch that asked for it.
    const quint64 generation = SiteManager::instance()->launchGeneration();
    const QString siteId = str(queryDict, "siteId");
    const QString courseId = str(queryDict, "courseId");
    FileManager().createLibraryPath(FileManager::RootName);
    const std::optional<QString> folder = LectureListManager::courseFolder(siteId, courseId);
    if (!folder) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("course request not sent: unusable site or course id");
        return;
    }
    const std::optional<EncryptedPayload::Cipher> cipher = SiteCipher::forSite(siteId);
    // Without a cipher no request is sent, and this function logs nothing for that case.
    if (!cipher) return;
    const std::optional<QString> deviceId = SystemInfoManager().getDeviceUniqueId();
    if (!deviceId) {
        qCWarning(zuvoApp).noquote() << QStringLiteral("course request not sent: no device id");
        return;
    }
    const QVariantMap request{
        {QStringLiteral("type"), QStringLiteral("courseInfo")},
        {QStringLiteral("siteId"), siteId},
        {QStringLiteral("courseId"), courseId},
        {QStringLiteral("payId"), str(queryDict, "payId")},
        {QStringLiteral("userId"), str(queryDict, "userId")},
        {QStringLiteral("deviceId"), *deviceId},
        {QStringLiteral("saleId"), str(queryDict, "saleId")},
        {QStringLiteral("extraId"), str(queryDict, "extraId")},
    };
    qCDebug(zuvoApp).noquote()
        << QStringLiteral("course request JSON : %1").arg(EncryptedPayload::keysForLog(request));

    // An absent courseUrl stops silently, after the request keys were already logged. One that is
    // present but not http(s) is logged as refused.
    const QVariant courseUrlValue = queryDict.value(QStringLiteral("courseUrl"));
    if (!courseUrlValue.isValid()) return;
    const std::optional<QString> courseUrl = EncryptedPayload::webUrl(courseUrlValue);
    if (!courseUrl) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("course request not sent: courseUrl is not http(s)");
        return;
    }
    const QString courseFolder = *folder;
    PayloadTransport::exchange(
        *courseUrl, request, *cipher,
        [courseFolder, courseId, generation](const PayloadTransport::ExchangeResult& result) {
            if (result.error) PayloadTransport::logFailure(*result.error);
            // A failure was logged just above; nothing more happens when the request never left or
            // failed.
            if (!result.sent || result.error) return;
            // Given this launch's generation, answerForLaunch yields the bytes to keep, or none,
            // which ends the callback.
            const std::optional<QByteArray> plain = SiteManager::instance()->answerForLaunch(
                result.plain, generation, QStringLiteral("course"), QStringLiteral("record"));
            if (!plain || !EncryptedPayload::isWithinRecordBound(*plain, QStringLiteral("course")))
                return;
            // The record is written as "<courseId>.json" in the course folder before SiteManager
            // hears of it.
            LibraryWriter::save(*plain, courseFolder, QStringLiteral("%1.json").arg(courseId),
                                CipherType::AES);
            SiteManager::instance()->courseDownloadCompleted(*plain, generation);
        });
}

void CourseListManager::deleteCourseUsingCourseInfo(const QVariantMap& courseInfo) const {
    const QString siteId = str(courseInfo, "siteId");
    const QString courseId = str(courseInfo, "courseId");
    const std::optional<QString> folder = LectureListManager::courseFolder(siteId, courseId);
    if (!folder) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("course delete refused: unusable site or course id");
        return;
    }
    // Lecture ids are gathered before the folder is removed below. With no stored lectures, the
    // list is sent empty.
    QVariantList lectureIds;
    if (const auto lectures = LectureListManager().getLocalLectureWithSiteId(siteId, courseId)) {
        for (const QVariant& lecture : *lectures)
            lectureIds.append(lecture.toMap().value(QStringLiteral("lectureId")));
    }
    const std::optional<QString> deviceId = SystemInfoManager().getDeviceUniqueId();
    // Unlike getCourse, a missing device id does not stop this request; it is sent as an empty
    // string. userId comes from the session's user record, not from courseInfo.
    const QVariantMap request{
        {QStringLiteral("type"), QStringLiteral("deleteFile")},
        {QStringLiteral("payId"), courseInfo.value(QStringLiteral("payId"))},
        {QStringLiteral("courseId"), courseId},
        {QStringLiteral("lectureId"), lectureIds},
        {QStringLiteral("userId"),
         SiteManager::instance()->userInfo().value(QStringLiteral("userId")).toString()},
        {QStringLiteral("deviceId"), deviceId.value_or(QString())},
        {QStringLiteral("siteId"), siteId},
    };
    // The local folder goes first, whatever becomes of the request.
    FileManager().deleteFolderAtPath(*folder);
    // Sent whatever became of the folder removal. The cipher, URL and answer handling are
    // FileDeleteRequest's.
    FileDeleteRequest::send(siteId, request);
}

QVariantList CourseListManager::getLocalCourseWithSiteId(const QString& siteId) const {
    QVariantList courses;
    const std::optional<QString> site = SiteRecords::siteFolder(siteId);
    if (!site) return courses;
    const FileManager files;
    for (const QString& name : files.lsWithPath(*site)) {
        // Any entry whose name contains "json" is skipped. Each remaining entry is read as
        // "<name>/<name>.json", and unreadable or non-object records are left out.
        if (name.contains(QLatin1String("json"))) continue;
        const QVariant course = files.getJsonDictFromLibrary(
            *site + QLatin1Char('/') + name, name + QStringLiteral(".json"), CipherType::AES);
        if (course.typeId() != QMetaType::QVariantMap) continue;
        qCDebug(zuvoApp).noquote() << QStringLiteral("stored course %1").arg(name);
        courses.append(course);
    }
    // The bundled pair is used only when no stored course could be read for the demo site.
    if (courses.isEmpty() && siteId == SiteRecords::DemoSiteId) {
        for (const QString& name : {QStringLiteral("1/course1"), QStringLiteral("2/course2")}) {
            if (const auto course = bundledCourse(name)) courses.append(*course);
        }
    }
    return courses;
}

std::optional<QVariantMap> CourseListManager::getLocalCourseWithSiteId(
    const QString& siteId, const QString& courseId) const {
    const std::optional<QString> folder = LectureListManager::courseFolder(siteId, courseId);
    if (!folder) return std::nullopt;
    const QVariant course = FileManager().getJsonDictFromLibrary(
        *folder, courseId + QStringLiteral(".json"), CipherType::AES);
    if (course.typeId() == QMetaType::QVariantMap) return course.toMap();
    // Non-demo sites have no fallback. For the demo site, course "1" maps to "1/course1", and any
    // other id, say "7", maps to "2/course2".
    if (siteId != SiteRecords::DemoSiteId) return std::nullopt;
    return bundledCourse(courseId == QLatin1String("1") ? QStringLiteral("1/course1")
                                                        : QStringLiteral("2/course2"));
}
