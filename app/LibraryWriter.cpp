#include "app/LibraryWriter.h"

#include "app/CipherType.h"
#include "app/FileManager.h"
#include "crypto/TSEncryptor.h"
#include "platform/InOrderRunner.h"
#include "platform/LogCategories.h"
#include "platform/WorkerPool.h"

#include <QtDebug>

#include <mutex>

namespace {

InOrderRunner& writeOrder() {
    static InOrderRunner runner;
    return runner;
}

std::mutex& observerMutex() {  // leaf lock
    static std::mutex mutex;
    return mutex;
}
std::function<void(const QString&)>& observer() {
    static std::function<void(const QString&)> current;
    return current;
}

}  // namespace

bool LibraryWriter::save(const QByteArray& data, const QString& directory, const QString& fileName,
                         const QString& type, std::function<void(bool)> written) {
    return save(reserve(), data, directory, fileName, type, std::move(written));
}

LibraryWriter::Slot LibraryWriter::reserve() {
    return Slot{writeOrder().take()};
}

void LibraryWriter::release(Slot slot) {
    // Delivering may run every write waiting for this slot: that is a worker's job, as the
    // caller may be the GUI thread. Only when no worker takes it (the program is ending) is it
    // delivered here.
    const quint64 ticket = slot.ticket;
    if (!WorkerPool::run([ticket] { writeOrder().deliver(ticket, {}); }))
        writeOrder().deliver(ticket, {});
}

bool LibraryWriter::save(Slot slot, const QByteArray& data, const QString& directory,
                         const QString& fileName, const QString& type,
                         std::function<void(bool)> written) {
    const quint64 ticket = slot.ticket;
    const bool queued = WorkerPool::run([=] {
        // The cipher's keys are derived here, side by side with other saves (the costly part);
        // the bytes are enciphered below, in save order, slice by slice into the file, so that
        // no enciphered copy of a long file is held.
        std::shared_ptr<TSEncryptor> encryptor;
        if (type == CipherType::AES) encryptor = FileManager::libraryEncryptor();
        writeOrder().deliver(ticket, [=] {
            std::function<void(const QString&)> watch;
            {
                std::lock_guard lock(observerMutex());
                watch = observer();
            }
            if (watch) watch(directory + QLatin1Char('/') + fileName);
            bool ok = false;
            if (type == CipherType::AES)
                ok =
                    FileManager().saveDataToLibraryEnciphered(data, encryptor, directory, fileName);
            else if (type == CipherType::NONE)
                ok = FileManager().saveDataToLibraryUsing(data, directory, fileName, type);
            else
                qCWarning(zuvoApp).noquote()
                    << QStringLiteral("could not encipher %1").arg(fileName);
            if (written) written(ok);
        });
    });
    if (!queued) writeOrder().deliver(ticket, {});
    return queued;
}

void LibraryWriter::setWriteObserver(std::function<void(const QString&)> watch) {
    std::lock_guard lock(observerMutex());
    observer() = std::move(watch);
}
