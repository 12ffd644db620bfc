/*
 * Maps SecretStore's password calls onto QtKeychain jobs, one entry per site and user, each run to
 * its end before the call returns. It also keeps the process-wide default store, which is made on
 * first use unless one was installed.
 */
#include "app/KeychainSecretStore.h"

#include "platform/LogCategories.h"

#include <QEventLoop>
#include <QtDebug>

#include <mutex>

#include <qt6keychain/keychain.h>

namespace {

// Runs `job` to its end in a nested event loop; returns its error.
QKeychain::Error run(QKeychain::Job& job) {
    // The job lives on the caller's stack, so it must not delete itself. With the plaintext
    // fallback off, nothing is kept when no secret store answers.
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    QEventLoop loop;
    // The flag covers a job that emits finished inside start(): the quit() it called would be lost
    // before exec(), and the loop would then wait forever.
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    job.start();
    if (!finished) loop.exec();
    // EntryNotFound is not logged, since reading or deleting an absent entry is an expected
    // outcome; callers get the error back and decide.
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
        qCWarning(zuvoApp).noquote() << QStringLiteral("secret store: %1").arg(job.errorString());
    return job.error();
}

std::mutex& storeMutex() {
    static std::mutex mutex;
    return mutex;
}
std::shared_ptr<SecretStore>& installedStore() {
    static std::shared_ptr<SecretStore> store;
    return store;
}

}  // namespace

std::shared_ptr<SecretStore> SecretStore::defaultStore() {
    // Under the mutex, concurrent first calls create only one store. Holders keep their shared
    // copy alive even if setDefaultStore replaces it.
    std::lock_guard lock(storeMutex());
    if (!installedStore()) installedStore() = std::make_shared<KeychainSecretStore>();
    return installedStore();
}

void SecretStore::setDefaultStore(std::shared_ptr<SecretStore> store) {
    std::lock_guard lock(storeMutex());
    // An empty pointer makes the next defaultStore() create a fresh KeychainSecretStore.
    installedStore() = std::move(store);
}

bool KeychainSecretStore::writePassword(const QString& siteId, const QString& userId,
                                        const QString& password) {
    QKeychain::WritePasswordJob job(ServiceName);
    job.setKey(entryName(siteId, userId));
    job.setTextData(password);
    return run(job) == QKeychain::NoError;
}

std::optional<QString> KeychainSecretStore::readPassword(const QString& siteId,
                                                         const QString& userId) {
    QKeychain::ReadPasswordJob job(ServiceName);
    job.setKey(entryName(siteId, userId));
    if (run(job) != QKeychain::NoError) return std::nullopt;
    return job.textData();
}

bool KeychainSecretStore::deletePassword(const QString& siteId, const QString& userId) {
    QKeychain::DeletePasswordJob job(ServiceName);
    job.setKey(entryName(siteId, userId));
    const QKeychain::Error error = run(job);
    // Deleting an entry that is already absent counts as success.
    return error == QKeychain::NoError || error == QKeychain::EntryNotFound;
}
