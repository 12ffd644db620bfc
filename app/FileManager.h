#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

class OutputStream;
class TSEncryptor;

// The one file layer of the library: paths below the per-user data folder
// ($XDG_DATA_HOME, the "Library folder" of the records), folders, and files written and read
// through the payload cipher by cipher type:
//
//   type     write                                  read
//   "AES"    enciphered with the built-in password  deciphered with the built-in password
//   "NONE"   the bytes as they are                  the bytes as they are
//   other    nothing is written                     nothing is read (none)
//
// Everything that is created, written or removed lies inside the library root
// "<Library folder>/PravikPlayer"; a relative path that leaves it, or is not made of safe
// components (LibraryPath), or that passes through a symbolic link planted in the library (the
// root, a site or course folder, a record file), is refused and logged; library files are read
// without following links. Files are written atomically (a temporary
// file replaces the target) with mode 0600; folders are created with mode 0700. An "AES" file
// is enciphered chunk by chunk as it is written: no enciphered copy of the whole is held.
//
// No state: create one for each use. Thread: any (callers use the GUI thread). Failures are
// logged and reported by the return value; nothing throws.
class FileManager {
public:
    // The name of the library root below the Library folder.
    static inline const QString RootName = QStringLiteral("PravikPlayer");

    FileManager() = default;

    // The Library folder: the per-user data folder (QStandardPaths::GenericDataLocation).
    QString libararyDataPath() const;
    // The library root: libararyDataPath() joined with RootName.
    QString libraryRootPath() const;
    // The user's Documents folder joined with `name`.
    QString userDataPath(const QString& name) const;

    // True when an item exists at the Library folder joined with `path` (a relative path of
    // safe components; anything else answers false).
    bool checkLibraryPath(const QString& path) const;
    // True when an item exists at userDataPath(name).
    bool checkUserDataPath(const QString& name) const;

    // Creates the folder `path` (relative to the Library folder, inside the library root),
    // with any missing parents, mode 0700. Logs "trying to create path at : <full path>" first
    // and "Error creating data path: <reason>" on failure. True on success, also when the
    // folder exists already.
    bool createLibraryPath(const QString& path) const;

    // The names of the immediate sub-folders of `path` (files left out), in directory order;
    // logged. An absent or refused folder gives an empty list.
    QStringList lsWithPath(const QString& path) const;

    // Creates `directory`, transforms `data` by `type` and writes it atomically as
    // `directory`/`fileName` (mode 0600), then lists the folder for the log. Writes nothing
    // for a type other than "AES" and "NONE", for a refused path, or when the cipher fails;
    // an existing file then keeps its content. The new bytes take the file's place only when
    // every step (write, sync, close) succeeded: a write that fails in any step (a full disk)
    // leaves the old file whole and no temporary file, and logs "could not write <path>:
    // <reason>". Returns whether the file was written.
    bool saveDataToLibraryUsing(const std::optional<QByteArray>& data, const QString& directory,
                                const QString& fileName, const std::optional<QString>& type) const;

    // The cipher of one "AES" write made ahead of it: a fresh container with the built-in
    // password, its keys derived (the costly part of enciphering), nothing enciphered yet.
    // Null when it cannot be made. Thread: any.
    static std::shared_ptr<TSEncryptor> libraryEncryptor();
    // saveDataToLibraryUsing(data, directory, fileName, "AES") with `encryptor` (from
    // libraryEncryptor(), used for this write only; its handler is replaced) as the cipher. A
    // null `encryptor` writes nothing, as a cipher failure does.
    bool saveDataToLibraryEnciphered(const QByteArray& data,
                                     const std::shared_ptr<TSEncryptor>& encryptor,
                                     const QString& directory, const QString& fileName) const;

    // Removes the item at `path` (relative, strictly inside the library root) and everything
    // in it. Logs "Something went wrong while removing folder!" when that fails. Returns
    // whether the item is gone (an absent item counts as removed).
    bool deleteFolderAtPath(const QString& path) const;

    // Reads a JSON file: with a directory, the Library folder joined with `directory` and
    // `fileName`; with no directory, `fileName` is a full path (bundle resources, ":/...").
    // The bytes are transformed back by `type` and parsed (objects and arrays only). A missing
    // file, another type, bytes that do not decipher or JSON that does not parse give an
    // invalid QVariant; a parse error is logged as "JSONObjectWithData for array error: ...".
    // The two names are the same operation (the first where an array is expected).
    QVariant getJsonFromLibrary(const std::optional<QString>& directory, const QString& fileName,
                                const std::optional<QString>& type) const;
    QVariant getJsonDictFromLibrary(const std::optional<QString>& directory,
                                    const QString& fileName,
                                    const std::optional<QString>& type) const;

    // The whole content of the file at `path` (a path, despite the name), or none when it
    // cannot be opened.
    std::optional<QByteArray> readDataFromFileAtURL(const QString& path) const;

    // The full path of the bundle resource `name` of type `type` (":/<name>.<type>"), or none
    // when the bundle has no such resource.
    static std::optional<QString> pathForResource(const QString& name, const QString& type);

    // Reads bytes back by a cipher type as the library files are (see the table above): none
    // for an unknown type or a cipher failure.
    static std::optional<QByteArray> decodeForType(const std::optional<QByteArray>& data,
                                                   const std::optional<QString>& type);

private:
    // The checked path of `directory`/`fileName` to write (its folders created), or none
    // (logged).
    std::optional<QString> writablePath(const QString& directory, const QString& fileName) const;
    // Writes the file at `target` whole or not at all: `fill` writes the bytes into the stream
    // and answers whether it produced them all; the file takes the target's place only when it
    // did and every step succeeded (logged otherwise).
    bool replaceFile(const QString& target,
                     const std::function<bool(OutputStream& stream)>& fill) const;
    // Writes `data` enciphered by `encryptor` as the file `target` (`directory`/`fileName`)
    // through replaceFile, feeding the cipher slice by slice and its output straight into the
    // file.
    bool writeEnciphered(const QString& target, const QByteArray& data,
                         const std::shared_ptr<TSEncryptor>& encryptor, const QString& directory,
                         const QString& fileName) const;
    // The absolute path of `relative` below the Library folder when it is made of safe
    // components and lies inside the library root (the root itself when `allowRoot`), with no
    // symbolic link from the root down to it (the item itself may be one when `allowLastLink`);
    // a link is logged.
    std::optional<QString> confinedPath(const QString& relative, bool allowRoot,
                                        bool allowLastLink = false) const;
};
