#include "app/SiteRecordCache.h"

#include "platform/LogCategories.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QtDebug>

#include <mutex>
#include <optional>

namespace {

// The bytes of a file as stored (enciphered): what tells one version of a record file from
// another. Reading them is cheap next to deciphering them. None when there is no file.
std::optional<QByteArray> identityOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

struct Entry {
    QVariant record;
    std::optional<QByteArray> identity;  // the file it came from; none: no file (or none yet)
    quint64 storeNumber = 0;             // non-zero while a store of ours is being written
};

struct Cache {
    std::mutex mutex;  // leaf lock
    QHash<QString, Entry> entries;
    quint64 lastStore = 0;
    quint64 fileReads = 0;
};

Cache& cache() {
    static Cache shared;
    return shared;
}

}  // namespace

QVariant SiteRecordCache::record(const QString& path, const std::function<QVariant()>& read) {
    Cache& c = cache();
    {
        std::lock_guard lock(c.mutex);
        const auto found = c.entries.constFind(path);
        if (found != c.entries.constEnd()) {
            if (found->storeNumber != 0) return found->record;  // our write is on its way
            if (identityOf(path) == found->identity) return found->record;
        }
        ++c.fileReads;
    }
    const std::optional<QByteArray> before = identityOf(path);
    const QVariant value = read();
    std::lock_guard lock(c.mutex);
    const auto found = c.entries.constFind(path);
    if (found != c.entries.constEnd() && found->storeNumber != 0)
        return found->record;  // a store came meanwhile: it is newer than what was read
    c.entries.insert(path, Entry{value, before, 0});
    return value;
}

quint64 SiteRecordCache::store(const QString& path, const QVariant& record) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    const quint64 number = ++c.lastStore;
    c.entries.insert(path, Entry{record, std::nullopt, number});
    return number;
}

void SiteRecordCache::written(const QString& path, quint64 storeNumber, bool success) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    const auto found = c.entries.find(path);
    if (found == c.entries.end() || found->storeNumber != storeNumber) return;
    // A record whose file could not be written (a full disk, an unwritable library) is still
    // the one the site gave this launch: it stays in use while the file stays as it is now
    // (missing, or the old record left whole).
    found->identity = identityOf(path);
    found->storeNumber = 0;
    if (!success)
        qCWarning(zuvoApp).noquote()
            << QStringLiteral(
                   "%1 could not be written; this launch goes on with the record the "
                   "site sent")
                   .arg(QFileInfo(path).fileName());
}

void SiteRecordCache::forgetFolder(const QString& folder) {
    Cache& c = cache();
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    std::lock_guard lock(c.mutex);
    for (auto it = c.entries.begin(); it != c.entries.end();) {
        if (it.key().startsWith(prefix))
            it = c.entries.erase(it);
        else
            ++it;
    }
}

void SiteRecordCache::clear() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.entries.clear();
}

quint64 SiteRecordCache::fileReads() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    return c.fileReads;
}
