#pragma once

#include <QString>
#include <QVariant>

#include <functional>

// The deciphered site records of the current launch, kept in memory so that a request never
// deciphers a record the program wrote or read moments earlier.
//
// An entry is keyed by the record file's full path and holds the parsed record (an invalid
// QVariant for a file that is missing or does not read) with the enciphered bytes of the file it
// came from. A lookup compares those bytes with the file's (a small read, far cheaper than the
// key derivations of deciphering): a file rewritten behind the program's back is read again. A
// record the program stores itself is kept at once, and its file's bytes taken once the write
// has landed. clear() drops everything: a new launch starts with reads from the files.
//
// Thread: any (guarded by a leaf lock; records are deciphered outside it).
class SiteRecordCache {
public:
    // The record of `path`: the one kept when its file is unchanged, else `read()` (which
    // deciphers the file), kept and returned.
    static QVariant record(const QString& path, const std::function<QVariant()>& read);
    // Keeps `record` for `path` from now on (the program is writing it to that file) and returns
    // the store's number for written().
    static quint64 store(const QString& path, const QVariant& record);
    // The write of store number `storeNumber` ended (when no later store of the path came
    // meanwhile): the file's identity is taken as it is now. On success that is the new file;
    // on failure the record stays in memory for as long as the file is left as the failed write
    // left it (absent, or the old file whole), so the launch goes on with what the site sent.
    static void written(const QString& path, quint64 storeNumber, bool success);
    // Drops the entries of every path under `folder` (a removed site folder).
    static void forgetFolder(const QString& folder);
    // Drops every entry.
    static void clear();

    // Test seam: how many times a record was read from its file so far.
    static quint64 fileReads();
};
