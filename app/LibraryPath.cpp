#include "app/LibraryPath.h"

#include <QDir>
#include <QFileInfo>

bool LibraryPath::isSafeComponent(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        name.contains(QChar(u'\0')))
        return false;
    return name.toUtf8().size() <= 255;
}

bool LibraryPath::isSafeRelativePath(const QString& relativePath) {
    if (relativePath.isEmpty()) return false;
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
    const QString prefix =
        cleanRoot.endsWith(QLatin1Char('/')) ? cleanRoot : cleanRoot + QLatin1Char('/');
    return cleanPath.startsWith(prefix);
}
