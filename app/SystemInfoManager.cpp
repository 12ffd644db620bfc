/*
 * Supplies the device fields of request bodies from files read at each call. getDeviceUniqueId()
 * returns the HMAC-SHA256 of ApplicationId keyed by the machine-id file's first line, as hex. When
 * that line is empty or the HMAC fails, it falls back to a random id made once and kept in a file.
 * getDeviceDesc() reads the product-name file the same way.
 */
#include "app/SystemInfoManager.h"

#include "app/FileManager.h"
#include "platform/LogCategories.h"
#include "platform/ProcessInfo.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QtDebug>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace {

// Reads at most 4096 bytes and keeps the first line without surrounding whitespace; an unopenable
// or empty file gives an empty array.
QByteArray firstLineOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.read(4096).split('\n').value(0).trimmed();
}

std::optional<QByteArray> hmacSha256(const QByteArray& key, const QByteArray& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A null return from HMAC() means failure; on success `length` is 32 for SHA-256.
    if (!HMAC(EVP_sha256(), key.constData(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.constData()),
              static_cast<size_t>(data.size()), digest, &length))
        return std::nullopt;
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length));
}

// Accepts exactly the form keptRandomId() writes, 32 random bytes as 64 lower-case hex digits;
// upper-case digits or a truncated file make a new id.
bool isHexId(const QByteArray& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Reads the kept random id, or makes one and keeps it (mode 0600, written atomically).
std::optional<QString> keptRandomId(const QString& path) {
    const QByteArray kept = firstLineOf(path);
    if (isHexId(kept)) return QString::fromLatin1(kept);

    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
    const QByteArray id = QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex();
    const QString folder = QFileInfo(path).absolutePath();
    const FileManager files;
    // Only the library root is created here, and only when the id file lies directly in it; any
    // other folder must already exist.
    if (folder == files.libraryRootPath() && !files.createLibraryPath(FileManager::RootName))
        return std::nullopt;
    QSaveFile file(path);
    // QSaveFile replaces the target only on commit(), so a failed write leaves an earlier file as
    // it was; the 65 bytes expected are the 64 digits and the newline.
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(id + '\n') != id.size() + 1 || !file.commit()) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("could not keep the device id: %1").arg(file.errorString());
        return std::nullopt;
    }
    return QString::fromLatin1(id);
}

}  // namespace

SystemInfoManager::SystemInfoManager()
    : SystemInfoManager(QStringLiteral("/etc/machine-id"),
                        QStringLiteral("/sys/class/dmi/id/product_name"), QString()) {}

SystemInfoManager::SystemInfoManager(QString machineIdPath, QString productNamePath,
                                     QString fallbackIdPath)
    : machineIdPath_(std::move(machineIdPath)),
      productNamePath_(std::move(productNamePath)),
      fallbackIdPath_(std::move(fallbackIdPath)) {}

std::optional<QString> SystemInfoManager::getDeviceUniqueId() const {
    const QByteArray machineId = firstLineOf(machineIdPath_);
    if (!machineId.isEmpty()) {
        const std::optional<QByteArray> digest = hmacSha256(machineId, ApplicationId);
        if (digest) return QString::fromLatin1(digest->toHex());
    }
    const QString path = fallbackIdPath_.isEmpty()
                             ? FileManager().libraryRootPath() + QStringLiteral("/.device-id")
                             : fallbackIdPath_;
    return keptRandomId(path);
}

QString SystemInfoManager::getDeviceDesc() const {
    const QString model = QString::fromUtf8(firstLineOf(productNamePath_));
    if (model.isEmpty()) return QStringLiteral("Just an Apple Computer");
    return QStringLiteral("Mac %1").arg(model);
}

QString SystemInfoManager::getOsVersion() const {
    return ProcessInfo::operatingSystemVersionString();
}

QString SystemInfoManager::appVersion() {
    return QStringLiteral(ZUVO_BUNDLE_VERSION);
}
