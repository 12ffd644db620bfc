/*
 * Implements the path checks in two layers. isSafeComponent, isSafeRelativePath and isInside work
 * on the text alone. isFreeOfLinks first requires isInside, then walks from the root downward and
 * looks at each existing item for a symbolic link.
 */
#include "app/LibraryPath.h"

#include <QDir>
#include <QFileInfo>

bool LibraryPath::isSafeComponent(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))) return false;
    // Control characters (NUL, tab, line breaks, DEL, C1) make names that logs and tools
    // show wrongly or not at all.
    for (const QChar c : name)
        if (c.category() == QChar::Other_Control) return false;
    // The limit counts UTF-8 bytes, not characters: 100 two-byte letters make 200 bytes and pass,
    // while 128 make 256 and fail.
    return name.toUtf8().size() <= 255;
}

bool LibraryPath::isSafeRelativePath(const QString& relativePath) {
    if (relativePath.isEmpty()) return false;
    // Splitting keeps empty parts, so "a//b", "/a" or "a/" yields an empty component, which fails.
    const QStringList parts = relativePath.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (!isSafeComponent(part)) return false;
    }
    return true;
}

bool LibraryPath::isInside(const QString& root, const QString& path) {
    if (root.isEmpty() || path.isEmpty()) return false;
    const QString cleanRoot = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    const QString cleanPath = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (cleanPath == cleanRoot) return true;
    // The trailing separator keeps "/lib" from matching "/library". A root that already ends in
    // "/" (the file-system root) is used as it is.
    const QString prefix =
        cleanRoot.endsWith(QLatin1Char('/')) ? cleanRoot : cleanRoot + QLatin1Char('/');
    return cleanPath.startsWith(prefix);
}

bool LibraryPath::isFreeOfLinks(const QString& root, const QString& path, bool includingLast) {
    if (!isInside(root, path)) return false;
    const QString cleanRoot = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    const QString cleanPath = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QStringList below =
        cleanPath.mid(cleanRoot.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current = cleanRoot;
    // Starting at -1 tests the root itself before the first component is appended.
    for (qsizetype i = -1; i < below.size(); ++i) {
        if (i >= 0) current += QLatin1Char('/') + below.at(i);
        if (i == below.size() - 1 && !includingLast) break;
        // QFileInfo::isSymLink looks at the item itself (lstat).
        if (QFileInfo(current).isSymLink()) return false;
    }
    return true;
}
