#include "app/CourseListManager.h"

#include "app/EncryptedPayload.h"
#include "app/FileManager.h"
#include "app/LectureListManager.h"
#include "app/LibraryWriter.h"
#include "app/SiteListManager.h"
#include "app/SiteManager.h"
#include "app/SystemInfoManager.h"

#include <QtDebug>

namespace {

const QString kAES = QStringLiteral("AES");

QString str(const QVariantMap& map, const char* key) {
    return map.value(QString::fromLatin1(key)).toString();
}

std::optional<QVariantMap> bundledCourse(const QString& name) {
    const auto path = FileManager::pathForResource(name, QStringLiteral("json"));
    if (!path) return std::nullopt;
    const QVariant course = FileManager().getJsonDictFromLibrary(std::nullopt, *path, kAES);
    if (course.typeId() != QMetaType::QVariantMap) return std::nullopt;
    return course.toMap();
}

}  // namespace

void CourseListManager::getCourse(const QVariantMap& queryDict) const {
    const quint64 generation = SiteManager::instance()->launchGeneration();
    const QString siteId = str(queryDict, "siteId");
    const QString courseId = str(queryDict, "courseId");
    FileManager().createLibraryPath(FileManager::RootName);
    const std::optional<QString> folder = LectureListManager::courseFolder(siteId, courseId);
    if (!folder) {
        qWarning().noquote() << QStringLiteral(
            "course request not sent: unusable site or course id");
        return;
    }
    const std::optional<EncryptedPayload::Cipher> cipher = EncryptedPayload::siteCipher(siteId);
    if (!cipher) return;
    const std::optional<QString> deviceId = SystemInfoManager().getDeviceUniqueId();
    if (!deviceId) {
        qWarning().noquote() << QStringLiteral("course request not sent: no device id");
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
    qInfo().noquote()
        << QStringLiteral("course request JSON : %1").arg(EncryptedPayload::keysForLog(request));

    const QVariant courseUrlValue = queryDict.value(QStringLiteral("courseUrl"));
    if (!courseUrlValue.isValid()) return;
    const std::optional<QString> courseUrl = EncryptedPayload::webUrl(courseUrlValue);
    if (!courseUrl) {
        qWarning().noquote() << QStringLiteral("course request not sent: courseUrl is not http(s)");
        return;
    }
    const QString courseFolder = *folder;
    EncryptedPayload::exchange(
        *courseUrl, request, *cipher,
        [courseFolder, courseId, generation](const EncryptedPayload::ExchangeResult& result) {
            if (result.error) EncryptedPayload::logFailure(*result.error);
            if (!result.sent || result.error) return;
            const std::optional<QByteArray> plain = EncryptedPayload::checkForLaunch(
                result.plain, generation, QStringLiteral("course"), QStringLiteral("record"));
            if (!plain) return;
            LibraryWriter::save(*plain, courseFolder, QStringLiteral("%1.json").arg(courseId),
                                kAES);
            SiteManager::instance()->courseDownloadCompleted(*plain, generation);
        });
}

void CourseListManager::deleteCourseUsingCourseInfo(const QVariantMap& courseInfo) const {
    const QString siteId = str(courseInfo, "siteId");
    const QString courseId = str(courseInfo, "courseId");
    const std::optional<QString> folder = LectureListManager::courseFolder(siteId, courseId);
    if (!folder) {
        qWarning().noquote() << QStringLiteral("course delete refused: unusable site or course id");
        return;
    }
    QVariantList lectureIds;
    if (const auto lectures = LectureListManager().getLocalLectureWithSiteId(siteId, courseId)) {
        for (const QVariant& lecture : *lectures)
            lectureIds.append(lecture.toMap().value(QStringLiteral("lectureId")));
    }
    const std::optional<QString> deviceId = SystemInfoManager().getDeviceUniqueId();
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
    EncryptedPayload::sendDeleteFileRequest(siteId, request);
}

QVariantList CourseListManager::getLocalCourseWithSiteId(const QString& siteId) const {
    QVariantList courses;
    const std::optional<QString> site = SiteListManager::siteFolder(siteId);
    if (!site) return courses;
    const FileManager files;
    for (const QString& name : files.lsWithPath(*site)) {
        if (name.contains(QLatin1String("json"))) continue;
        const QVariant course = files.getJsonDictFromLibrary(*site + QLatin1Char('/') + name,
                                                             name + QStringLiteral(".json"), kAES);
        if (course.typeId() != QMetaType::QVariantMap) continue;
        qInfo().noquote() << QStringLiteral("stored course %1").arg(name);
        courses.append(course);
    }
    if (courses.isEmpty() && siteId == SiteListManager::DemoSiteId) {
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
    const QVariant course =
        FileManager().getJsonDictFromLibrary(*folder, courseId + QStringLiteral(".json"), kAES);
    if (course.typeId() == QMetaType::QVariantMap) return course.toMap();
    if (siteId != SiteListManager::DemoSiteId) return std::nullopt;
    return bundledCourse(courseId == QLatin1String("1") ? QStringLiteral("1/course1")
                                                        : QStringLiteral("2/course2"));
}
