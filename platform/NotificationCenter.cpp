/*
 * Keeps observers as shared entries in one locked list. post() copies the matching entries out
 * under the lock, then runs each block directly or through the entry's queue with no lock held.
 * removeObserver() unlinks an entry and sets its removed flag, which deliver() checks just before
 * running, so a delivery already queued for a removed observer is skipped.
 */
#include "platform/NotificationCenter.h"

#include <QList>

#include <atomic>
#include <mutex>

namespace {

struct ObserverEntry {
    NotificationCenter::Token token = 0;
    QString name;
    const void* object = nullptr;
    std::shared_ptr<DispatchQueue> queue;
    NotificationCenter::Block block;
    // No lock is held while a block runs: two observers that remove each other from two
    // threads must not wait on each other.
    std::atomic<bool> removed = false;
};

void deliver(const std::shared_ptr<ObserverEntry>& entry, const Notification& notification) {
    // The flag is checked once, before the block starts; a removal that happens while the block is
    // running does not stop it.
    if (!entry->removed.load()) entry->block(notification);
}

}  // namespace

struct NotificationCenter::State {
    mutable std::mutex mutex;
    QList<std::shared_ptr<ObserverEntry>> observers;
    Token nextToken = 1;
};

NotificationCenter::NotificationCenter() : state_(std::make_unique<State>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never deleted, so the returned reference stays valid for the life of the process.
    static NotificationCenter* center = new NotificationCenter;  // lives for the whole process
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const QString& name, const void* object,
                                                          std::shared_ptr<DispatchQueue> queue,
                                                          Block block) {
    auto entry = std::make_shared<ObserverEntry>();
    entry->name = name;
    entry->object = object;
    entry->queue = std::move(queue);
    entry->block = std::move(block);
    std::lock_guard lock(state_->mutex);
    entry->token = state_->nextToken++;
    state_->observers.append(entry);
    return entry->token;
}

void NotificationCenter::removeObserver(Token token) {
    std::shared_ptr<ObserverEntry> entry;
    {
        std::lock_guard lock(state_->mutex);
        for (qsizetype i = 0; i < state_->observers.size(); ++i) {
            if (state_->observers[i]->token == token) {
                // An unknown or already removed token finds nothing and changes nothing.
                entry = state_->observers.takeAt(i);
                break;
            }
        }
    }
    if (entry) entry->removed.store(true);
}

bool NotificationCenter::hasObservers(const QString& name) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& entry : state_->observers)
        if (entry->name.isEmpty() || entry->name == name) return true;
    return false;
}

void NotificationCenter::post(const Notification& notification) {
    QList<std::shared_ptr<ObserverEntry>> matching;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& entry : state_->observers) {
            // An empty name and a null object act as wildcards; otherwise both must match, the
            // object by pointer identity.
            if (!entry->name.isEmpty() && entry->name != notification.name) continue;
            if (entry->object && entry->object != notification.object.get()) continue;
            matching.append(entry);
        }
    }
    for (const auto& entry : matching) {
        if (entry->queue)
            entry->queue->async([entry, notification] { deliver(entry, notification); });
        else
            deliver(entry, notification);
    }
}

void NotificationCenter::postOnMainQueue(const QString& name, std::shared_ptr<void> object,
                                         QVariantMap userInfo) {
    // Skipped when no observer matches the name right now; observers are matched again when post()
    // runs on the main queue.
    if (!hasObservers(name)) return;
    DispatchQueue::mainQueue()->async(
        [this, notification = Notification{name, std::move(object), std::move(userInfo)}] {
            post(notification);
        });
}
