#pragma once

#include <QString>

// The one check for names that become part of a path below the library root.
//
// Every path formed from an identifier (site, course, lecture, user) passes its identifiers
// through isSafeComponent() before anything is created, written, read or removed; the
// relative-path and containment checks below guard whole paths built from such components.
// All calls are pure functions: any thread, no state, no failure beyond the returned answer.
class LibraryPath {
public:
    // True when `name` can stand as exactly one path component: not empty, not "." or "..",
    // holding no "/", "\" or control character (NUL, tab, line breaks, DEL, U+0080..U+009F),
    // and at most 255 bytes long in UTF-8.
    static bool isSafeComponent(const QString& name);

    // True when `relativePath` is one or more safe components joined by "/" (no leading or
    // trailing "/", no empty component). Used for paths such as "PravikPlayer/<site>/<course>".
    static bool isSafeRelativePath(const QString& relativePath);

    // True when `path` lies inside `root` (or is `root` itself) after both are made absolute
    // and cleaned; symbolic links are not followed. A path that leaves the root through ".."
    // or by being elsewhere answers false.
    static bool isInside(const QString& root, const QString& path);

    // True when `path` lies inside `root` and no item from `root` down to `path` that exists
    // is a symbolic link (`path` itself only when `includingLast`). Unlike the calls above it
    // looks at the file system (lstat, nothing followed); any thread.
    static bool isFreeOfLinks(const QString& root, const QString& path, bool includingLast = true);
};
