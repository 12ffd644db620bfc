#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// Writes library files off the GUI thread. Each save makes its cipher (derives the keys) on a
// worker thread, saves side by side, and the files are written in the order the saves were made
// (through FileManager, with its checks), the bytes enciphered slice by slice into the file as
// it is written; so the last save of a file is the one that stays, and no enciphered copy of a
// file's whole is held.
//
// Thread: save(), reserve() and release() on any thread; the writes run on worker threads (on
// the calling thread only when no worker takes the work, as the program ends). `written` runs on
// the thread that wrote the file.
class LibraryWriter {
public:
    // Saves `data` as `directory`/`fileName` (relative to the Library folder) with cipher type
    // `type`, as FileManager::saveDataToLibraryUsing does. `written`, when given, is told
    // whether the file was written. False (nothing saved, `written` not called) when no worker
    // takes the work (the program is ending).
    static bool save(const QByteArray& data, const QString& directory, const QString& fileName,
                     const QString& type, std::function<void(bool written)> written = {});

    // A place in the write order taken before the bytes to save are known: saves made later
    // are written after it. Every slot must be used once, by save(slot, ...) or release().
    struct Slot {
        quint64 ticket = 0;
    };
    static Slot reserve();
    static bool save(Slot slot, const QByteArray& data, const QString& directory,
                     const QString& fileName, const QString& type,
                     std::function<void(bool written)> written = {});
    static void release(Slot slot);

    // Test seam: called on the writing thread with each file's relative path, in write order,
    // before it is written. Empty: none.
    static void setWriteObserver(std::function<void(const QString& relativePath)> observer);
};
