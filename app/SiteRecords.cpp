/*
 * Reads and writes each site's records as AES-enciphered JSON files in a per-site folder
 * (FileManager::RootName/siteId) of the library. Reads go through SiteRecordCache, keyed by the
 * file's full path, so a record that is unchanged on disk is deciphered only once. Stores put the
 * record into that cache at once, hand the enciphered write to a LibraryWriter slot, and report
 * how the write ended back to the cache through written(). getLocalSite() lists the sites stored
 * in the library and falls back to the bundled site file when none can be read.
 */
#include "app/SiteRecords.h"

#include "app/CipherType.h"
#include "app/FileManager.h"
#include "app/LibraryPath.h"
#include "app/SiteRecordCache.h"
#include "platform/LogCategories.h"

#include <QtDebug>

std::optional<QString> SiteRecords::siteFolder(const QString& siteId) {
    // A siteId that is not a safe path component gives no folder, so every caller here then
    // returns false or an invalid record, or hands back its slot.
    if (!LibraryPath::isSafeComponent(siteId)) return std::nullopt;
    return FileManager::RootName + QLatin1Char('/') + siteId;
}

namespace {

QString secuFileName(const QString& siteId) {
    return QStringLiteral("%1_s.json").arg(siteId);
}
QString infoFileName(const QString& siteId) {
    return QStringLiteral("%1.json").arg(siteId);
}
// The cache key of a site record: its file's full path.
QString recordPath(const QString& folder, const QString& fileName) {
    return FileManager().libararyDataPath() + QLatin1Char('/') + folder + QLatin1Char('/') +
           fileName;
}

// Enciphers and writes a site record off the GUI thread in `slot`; the cache holds it from now
// on unless `cache` is false.
void storeRecord(LibraryWriter::Slot slot, const QByteArray& plain, const QVariantMap& record,
                 const QString& siteId, const QString& fileName, bool cache = true) {
    const std::optional<QString> folder = SiteRecords::siteFolder(siteId);
    if (!folder) {
        // The reserved slot is given back with nothing written, and the cache is left untouched
        // for a refused siteId.
        LibraryWriter::release(slot);
        return;
    }
    const QString path = recordPath(*folder, fileName);
    // Number 0 means the record is not kept in memory, and the write callback then skips written()
    // entirely.
    const quint64 number = cache ? SiteRecordCache::store(path, record) : 0;
    LibraryWriter::save(slot, plain, *folder, fileName, CipherType::AES,
                        [path, number](bool written) {
                            if (number != 0) SiteRecordCache::written(path, number, written);
                        });
}

}  // namespace

bool SiteRecords::saveSiteSecuInfo(const QByteArray& data, const QString& siteId) const {
    const std::optional<QString> folder = siteFolder(siteId);
    if (!folder) return false;
    // Unlike the store functions, this writes synchronously and bypasses SiteRecordCache, so a
    // kept entry for this path is only replaced once the next lookup sees the file's bytes have
    // changed.
    return FileManager().saveDataToLibraryUsing(data, *folder, secuFileName(siteId),
                                                CipherType::AES);
}

void SiteRecords::storeSiteSecuInfo(const QByteArray& plain, const QVariantMap& record,
                                    const QString& siteId) const {
    storeRecord(LibraryWriter::reserve(), plain, record, siteId, secuFileName(siteId));
}

void SiteRecords::storeSiteSecuInfo(LibraryWriter::Slot slot, const QByteArray& plain,
                                    const QVariantMap& record, const QString& siteId,
                                    bool keepInMemory) const {
    storeRecord(slot, plain, record, siteId, secuFileName(siteId), keepInMemory);
}

void SiteRecords::storeSiteInfo(const QByteArray& plain, const QVariantMap& record,
                                const QString& siteId) const {
    storeRecord(LibraryWriter::reserve(), plain, record, siteId, infoFileName(siteId));
}

QVariant SiteRecords::getSiteSecuInfoWithSiteId(const QString& siteId) const {
    const std::optional<QString> folder = siteFolder(siteId);
    if (!folder) return {};
    const QString file = secuFileName(siteId);
    return SiteRecordCache::record(recordPath(*folder, file), [&] {
        return FileManager().getJsonDictFromLibrary(*folder, file, CipherType::AES);
    });
}

QVariant SiteRecords::getSiteInfo(const QString& siteId) const {
    const std::optional<QString> folder = siteFolder(siteId);
    if (!folder) return {};
    const QString file = infoFileName(siteId);
    return SiteRecordCache::record(recordPath(*folder, file), [&] {
        const FileManager files;
        QVariant info = files.getJsonDictFromLibrary(*folder, file, CipherType::AES);
        // For the demo site only, a missing or unreadable library file falls back to the bundled
        // site.json, and that result is then kept under the library path like any other read.
        if (!info.isValid() && siteId == DemoSiteId) {
            if (const auto path =
                    FileManager::pathForResource(QStringLiteral("site"), QStringLiteral("json")))
                info = files.getJsonDictFromLibrary(std::nullopt, *path, CipherType::AES);
        }
        return info;
    });
}

bool SiteRecords::enableOffline(const QString& siteId) const {
    const QVariant value = getSiteInfo(siteId).toMap().value(QStringLiteral("enableOffline"));
    // Only the string "true" enables offline use; a JSON boolean true or any other type gives
    // false.
    return value.typeId() == QMetaType::QString && value.toString() == QLatin1String("true");
}

QVariantList SiteRecords::getLocalSite() const {
    const FileManager files;
    QVariantList sites;
    for (const QString& name : files.lsWithPath(FileManager::RootName)) {
        // Any name containing "json" is skipped, so only site folders are read, each through its
        // own "<name>.json" record.
        if (name.contains(QLatin1String("json"))) continue;
        const QVariant info =
            files.getJsonDictFromLibrary(FileManager::RootName + QLatin1Char('/') + name,
                                         name + QStringLiteral(".json"), CipherType::AES);
        // A folder whose record is missing or does not decipher is left out of the list.
        if (!info.isValid()) continue;
        qCDebug(zuvoApp).noquote() << QStringLiteral("stored site %1").arg(name);
        sites.append(info);
    }
    // The bundled site is offered only when no stored site could be read.
    if (sites.isEmpty()) {
        if (const auto path =
                FileManager::pathForResource(QStringLiteral("site"), QStringLiteral("json"))) {
            const QVariant info =
                files.getJsonDictFromLibrary(std::nullopt, *path, CipherType::AES);
            if (info.isValid()) sites.append(info);
        }
    }
    return sites;
}
