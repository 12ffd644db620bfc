/*
 * Maps relative library paths onto the per-user data folder, and creates, lists, writes, reads and
 * removes items there. Before any other step uses a path, confinedPath checks its components,
 * keeps it under the library root and refuses symbolic links. A write goes through writablePath,
 * then createLibraryPath, then replaceFile: a fill callback streams the bytes into an
 * OutputStream, and that stream replaces the target only on commit. The "AES" type takes
 * writeEnciphered instead, which feeds a TSEncryptor in slices and pipes its handler output
 * straight into the stream. Reads decode the bytes through QLCryptor by cipher type and parse them
 * as JSON; nothing is kept between calls.
 */
#include "app/FileManager.h"

#include "app/CipherType.h"
#include "app/LibraryPath.h"
#include "crypto/QLCryptor.h"
#include "crypto/TSEncryptor.h"
#include "platform/LogCategories.h"
#include "platform/OutputStream.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStandardPaths>
#include <QtDebug>

#include <memory>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace {

// Owner read, write and search only (0700). makeFolders compares folders inside the root against
// exactly this set, so a folder with any group or other bit is reset to it.
constexpr QFileDevice::Permissions kFolderMode =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// The content of the file at `path`, opened without following a symbolic link there.
std::optional<QByteArray> readWithoutFollowing(const QString& path) {
    // O_NOFOLLOW makes open fail with ELOOP when the last component is a symbolic link; O_CLOEXEC
    // keeps the descriptor out of child processes.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Only the link case is logged; any other failure, such as a missing file, returns none
        // quietly.
        if (errno == ELOOP)
            qCWarning(zuvoApp).noquote()
                << QStringLiteral("refused a symbolic link in the library path: %1").arg(path);
        return std::nullopt;
    }
    QFile file;
    // With AutoCloseHandle the descriptor belongs to QFile, which closes it when `file` goes out
    // of scope; only when QFile cannot take it is it closed here by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    // An empty file gives an empty array, not none.
    return file.readAll();
}

// Plain bytes go to the cipher in slices of this size, so that what the cipher hands out at once
// stays small whatever the file's size.
constexpr qsizetype kCipherSlice = 64 * 1024;

// Writes all of `bytes` into `stream`; false when a write fails or ends short.
bool writeAll(OutputStream& stream, QByteArrayView bytes) {
    qint64 done = 0;
    // The loop stops as soon as the stream leaves the Open state, so a failed stream ends the loop
    // with `done` short and the answer false.
    while (done < bytes.size() && stream.streamStatus() == OutputStream::Status::Open) {
        const qint64 count = stream.write(bytes.data() + done, bytes.size() - done);
        // A zero or negative count means no progress; breaking leaves `done` below the size, so
        // the function answers false.
        if (count <= 0) break;
        done += count;
    }
    // Empty bytes answer true at once, with no write call.
    return done == bytes.size();
}

// A missing type and an unrecognised one both answer false, and every read and write below refuses
// the call on that answer.
bool isKnownType(const std::optional<QString>& type) {
    return type && CipherType::isKnown(*type);
}

// Creates every missing folder of `absolute` one at a time with mode 0700 (QDir::mkpath takes
// no mode). Folders inside `root` that exist already are brought to 0700 as well.
bool makeFolders(const QString& root, const QString& absolute, QString* reason) {
    // cleanPath folds "." and ".." and doubled slashes. Splitting on '/' without empty parts then
    // lets `current` be rebuilt from the file-system root one folder at a time: "/a/b/c" yields
    // "/a", then "/a/b", then "/a/b/c".
    const QStringList parts = QDir::cleanPath(absolute).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current;
    for (const QString& part : parts) {
        current += QLatin1Char('/') + part;
        const QFileInfo info(current);
        if (info.exists()) {
            if (!info.isDir()) {
                *reason = QStringLiteral("not a folder: %1").arg(current);
                return false;
            }
            // Only folders under `root` are reset to 0700; existing parents above it keep their
            // own modes.
            if (LibraryPath::isInside(root, current) && info.permissions() != kFolderMode)
                QFile::setPermissions(current, kFolderMode);
            continue;
        }
        // A failed mkdir still counts as success when the folder exists now, so another process
        // creating the same folder at the same moment is not taken as a failure.
        if (!QDir().mkdir(current, kFolderMode) && !QFileInfo(current).isDir()) {
            *reason = QStringLiteral("cannot create %1").arg(current);
            return false;
        }
    }
    return true;
}

}  // namespace

QString FileManager::libararyDataPath() const {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

// confinedPath compares every full path against this value.
QString FileManager::libraryRootPath() const {
    return libararyDataPath() + QLatin1Char('/') + RootName;
}

// Joined as given, with no confinement to the library root.
QString FileManager::userDataPath(const QString& name) const {
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QLatin1Char('/') +
           name;
}

// Checks run from cheapest to costliest: the textual safety of `relative`, then the cleaned full
// path against the root, then a walk for links. `relative` is resolved against the Library folder,
// not the root, so an accepted path starts with RootName, e.g. "PravikPlayer/site1".
std::optional<QString> FileManager::confinedPath(const QString& relative, bool allowRoot,
                                                 bool allowLastLink) const {
    if (!LibraryPath::isSafeRelativePath(relative)) return std::nullopt;
    const QString root = libraryRootPath();
    const QString full = QDir::cleanPath(libararyDataPath() + QLatin1Char('/') + relative);
    if (!LibraryPath::isInside(root, full)) return std::nullopt;
    // With allowRoot false, the root itself is refused, so deleteFolderAtPath (which passes false)
    // can never remove the whole root.
    if (!allowRoot && QDir::cleanPath(full) == QDir::cleanPath(root)) return std::nullopt;
    // A link planted in the library would lead reads and writes elsewhere.
    if (!LibraryPath::isFreeOfLinks(root, full, !allowLastLink)) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("refused a symbolic link in the library path: %1").arg(full);
        return std::nullopt;
    }
    // The returned path is already cleaned.
    return full;
}

bool FileManager::checkLibraryPath(const QString& path) const {
    // Only the textual check is made before the existence test, and QFileInfo::exists follows
    // links.
    if (!LibraryPath::isSafeRelativePath(path)) return false;
    return QFileInfo::exists(libararyDataPath() + QLatin1Char('/') + path);
}

bool FileManager::checkUserDataPath(const QString& name) const {
    return QFileInfo::exists(userDataPath(name));
}

bool FileManager::createLibraryPath(const QString& path) const {
    // allowRoot true lets the root itself be created, e.g. on a first run.
    const std::optional<QString> full = confinedPath(path, true);
    if (!full) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("Error creating data path: %1")
                   .arg(QStringLiteral("path outside the library: ") + path);
        return false;
    }
    qCDebug(zuvoApp).noquote() << QStringLiteral("trying to create path at : %1").arg(*full);
    QString reason;
    // makeFolders receives the root so that it resets modes only inside it.
    if (!makeFolders(libraryRootPath(), *full, &reason)) {
        qCWarning(zuvoApp).noquote() << QStringLiteral("Error creating data path: %1").arg(reason);
        return false;
    }
    return true;
}

QStringList FileManager::lsWithPath(const QString& path) const {
    QStringList names;
    // A refused path skips the listing and gives an empty list, which is still logged.
    const std::optional<QString> full = confinedPath(path, true);
    if (full) {
        // QDir::Unsorted keeps the order in which the file system lists the folder.
        names =
            QDir(*full).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted);
    }
    // Writes call this after success only to produce this debug line.
    qCDebug(zuvoApp).noquote() << names.join(QStringLiteral(", "));
    return names;
}

std::optional<QByteArray> FileManager::decodeForType(const std::optional<QByteArray>& data,
                                                     const std::optional<QString>& type) {
    // Both checks come before any cipher object is made, so an unknown type or missing data costs
    // nothing.
    if (!isKnownType(type) || !data) return std::nullopt;
    return QLCryptor().decryptToDataWithData(data, type);
}

std::optional<QString> FileManager::writablePath(const QString& directory,
                                                 const QString& fileName) const {
    // The directory is checked before createLibraryPath runs, so a refused directory creates no
    // folders; fileName must be a single safe component, so it cannot climb out of `directory`.
    if (!LibraryPath::isSafeComponent(fileName) || !confinedPath(directory, true)) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("refused to write outside the library: %1/%2")
                   .arg(directory, fileName);
        return std::nullopt;
    }
    if (!createLibraryPath(directory)) return std::nullopt;
    // The full target is checked again with allowRoot false and links refused down to the last
    // item, so a link planted as the target file is refused even after the folders exist.
    return confinedPath(directory + QLatin1Char('/') + fileName, false);
}

bool FileManager::replaceFile(const QString& target,
                              const std::function<bool(OutputStream&)>& fill) const {
    // Each step (write, sync, close) is checked before the new file takes the old one's place:
    // a full disk leaves the old file whole.
    const std::shared_ptr<OutputStream> stream =
        OutputStream::outputStreamReplacingFileAtPath(target);
    // An open that fails shows only in streamStatus; `fill` is then skipped, and the discard path
    // logs the stream's error.
    stream->open();
    const bool filled = stream->streamStatus() == OutputStream::Status::Open && fill(*stream);
    // commit is reached only when `filled` is true, by short-circuit; discard drops the temporary
    // file, so the target keeps its old bytes.
    if (!filled || !stream->commit()) {
        stream->discard();
        // When `fill` answered false and the stream holds no error, the log falls back to "the
        // write ended short".
        const std::optional<Error> error = stream->streamError();
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("could not write %1: %2")
                   .arg(target, error ? error->localizedDescription()
                                      : QStringLiteral("the write ended short"));
        return false;
    }
    return true;
}

bool FileManager::saveDataToLibraryUsing(const std::optional<QByteArray>& data,
                                         const QString& directory, const QString& fileName,
                                         const std::optional<QString>& type) const {
    // The type check comes before writablePath, so an unknown type creates no folders.
    if (!isKnownType(type)) return false;
    const std::optional<QString> target = writablePath(directory, fileName);
    if (!target) return false;
    // The keys are derived only for a path that will be written.
    if (*type == CipherType::AES)
        return writeEnciphered(*target, data.value_or(QByteArray()), libraryEncryptor(), directory,
                               fileName);
    // Every other known type is written as the bytes given; missing data writes an empty file.
    const QByteArray bytes = data.value_or(QByteArray());
    if (!replaceFile(*target, [&bytes](OutputStream& stream) { return writeAll(stream, bytes); }))
        return false;
    // The listing result is dropped; it only feeds the debug log.
    lsWithPath(directory);
    return true;
}

std::shared_ptr<TSEncryptor> FileManager::libraryEncryptor() {
    // Built from the default settings and the built-in password, with an empty handler that
    // writeEnciphered swaps for its own during a write.
    return TSEncryptor::initWithSettings(TSCryptorDefaultSettings, QLCryptor::builtinPassword(),
                                         TSEncryptor::emptyHandler());
}

bool FileManager::saveDataToLibraryEnciphered(const QByteArray& data,
                                              const std::shared_ptr<TSEncryptor>& encryptor,
                                              const QString& directory,
                                              const QString& fileName) const {
    // No type check here: the caller's encryptor is the cipher.
    const std::optional<QString> target = writablePath(directory, fileName);
    if (!target) return false;
    return writeEnciphered(*target, data, encryptor, directory, fileName);
}

bool FileManager::writeEnciphered(const QString& target, const QByteArray& data,
                                  const std::shared_ptr<TSEncryptor>& encryptor,
                                  const QString& directory, const QString& fileName) const {
    // A finished encryptor has already closed its container and cannot take this write's data; it
    // gets the same log as a cipher failure.
    if (!encryptor || encryptor->finished()) {
        qCWarning(zuvoApp).noquote() << QStringLiteral("could not encipher %1").arg(fileName);
        return false;
    }
    // Set inside the fill callback and read after replaceFile returns, so the log can tell a
    // cipher failure from a stream failure.
    bool enciphered = true;
    const bool written = replaceFile(target, [&](OutputStream& stream) {
        // The cipher hands out each slice's container bytes as it enciphers them; they go
        // straight into the file.
        bool stored = true;
        // The handler captures `stream` and `stored` by reference, both of which live only for
        // this callback.
        encryptor->setHandler([&stream, &stored](TSCryptor&, const QByteArray& bytes) {
            // Once a write fails, `stored` stays false and later output is not written.
            stored = stored && writeAll(stream, bytes);
        });
        // Each turn feeds at most kCipherSlice bytes: 150 KiB of data gives slices of 64, 64 and
        // 22 KiB. The loop also stops after a failed write or when the encryptor finished early.
        for (qsizetype done = 0; done < data.size() && stored && !encryptor->finished();
             done += kCipherSlice) {
            const qsizetype length = std::min(kCipherSlice, data.size() - done);
            // fromRawData wraps the slice without copying, so `data`, a reference held for the
            // whole write, backs each slice during addData.
            encryptor->addData(QByteArray::fromRawData(data.constData() + done, length));
        }
        // finish is skipped after a failed write; the stream is discarded then in any case.
        if (stored) encryptor->finish();
        // Empty data never enters the loop, so finish alone decides the result.
        enciphered = encryptor->finished() && !encryptor->error();
        // Reset before returning, so that the encryptor keeps no reference to `stream` or `stored`
        // past this call.
        encryptor->setHandler(TSEncryptor::emptyHandler());
        return stored && enciphered;
    });
    // A cipher failure is logged here as well as by replaceFile's write log.
    if (!enciphered)
        qCWarning(zuvoApp).noquote() << QStringLiteral("could not encipher %1").arg(fileName);
    if (!written) return false;
    lsWithPath(directory);
    return true;
}

bool FileManager::deleteFolderAtPath(const QString& path) const {
    // A link as the item itself is removed, never followed.
    const std::optional<QString> full = confinedPath(path, false, true);
    if (!full) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("Something went wrong while removing folder!");
        return false;
    }
    const QFileInfo info(*full);
    // Starts true, so an absent item, which is neither link, file nor folder, counts as removed.
    bool removed = true;
    // isSymLink is tested first because isFile and isDir follow links: a link to a folder is
    // removed as a link, and its target stays.
    if (info.isSymLink() || info.isFile()) {
        removed = QFile::remove(*full);
    } else if (info.isDir()) {
        removed = QDir(*full).removeRecursively();
    }
    if (!removed)
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("Something went wrong while removing folder!");
    return removed;
}

QVariant FileManager::getJsonFromLibrary(const std::optional<QString>& directory,
                                         const QString& fileName,
                                         const std::optional<QString>& type) const {
    QString path;
    std::optional<QByteArray> raw;
    // With a directory, the path is confined and read without following links; without one,
    // fileName is opened as a full path, such as the ":/" paths from pathForResource.
    if (directory) {
        if (!LibraryPath::isSafeComponent(fileName)) return {};
        const std::optional<QString> full =
            confinedPath(*directory + QLatin1Char('/') + fileName, true);
        if (!full || !isKnownType(type)) return {};
        raw = readWithoutFollowing(*full);
    } else {
        if (!isKnownType(type)) return {};
        raw = readDataFromFileAtURL(fileName);
    }
    if (!raw) return {};
    const std::optional<QByteArray> plain = decodeForType(raw, type);
    if (!plain) return {};
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*plain, &error);
    // A parse error leaves the document null, and its error text goes to the log.
    if (document.isNull()) {
        qCWarning(zuvoApp).noquote()
            << QStringLiteral("JSONObjectWithData for array error: %1").arg(error.errorString());
        return {};
    }
    // toVariant gives a QVariantMap for an object and a QVariantList for an array.
    return document.toVariant();
}

QVariant FileManager::getJsonDictFromLibrary(const std::optional<QString>& directory,
                                             const QString& fileName,
                                             const std::optional<QString>& type) const {
    // Forwards unchanged, with no check that the result is an object.
    return getJsonFromLibrary(directory, fileName, type);
}

std::optional<QByteArray> FileManager::readDataFromFileAtURL(const QString& path) const {
    QFile file(path);
    // Opened through QFile, which follows links; an empty file gives an empty array rather than
    // none.
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

std::optional<QString> FileManager::pathForResource(const QString& name, const QString& type) {
    static std::once_flag once;
    // call_once registers the zuvo_bundle resources the first time any thread asks, so the ":/"
    // paths exist before the check below.
    std::call_once(once, [] { Q_INIT_RESOURCE(zuvo_bundle); });
    // The name "config" with the type "json" gives ":/config.json".
    const QString path = QStringLiteral(":/%1.%2").arg(name, type);
    if (!QFileInfo::exists(path)) return std::nullopt;
    return path;
}
