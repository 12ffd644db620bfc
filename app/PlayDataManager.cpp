/*
 * Holds the play list of one shared instance, either as a LectureList (`lectures_`) or as two
 * parallel string lists of URLs and names, plus a current index that is NotFound when nothing is
 * current. Every read goes to `lectures_` while it is set and to the string lists otherwise. Calls
 * that edit one list or remove an entry first turn the lectures into the two lists (makeText()),
 * so the edit takes effect and the other list is kept. Replaced contents go to
 * WorkerPool::dispose().
 */
#include "app/PlayDataManager.h"

#include "app/LectureList.h"
#include "platform/LogCategories.h"
#include "platform/WorkerPool.h"

#include <QDebug>

#include <utility>

namespace {

// None when the text is absent or does not parse as a URL in strict mode.
std::optional<QUrl> urlOf(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    const QUrl url(*text, QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    return url;
}

}  // namespace

PlayDataManager* PlayDataManager::instance() {
    static PlayDataManager* shared = new PlayDataManager();  // lives until the process ends
    return shared;
}

QStringList PlayDataManager::playURLArray() const {
    return lectures_ ? lectures_->urls() : playURLArray_;
}

QStringList PlayDataManager::playNameArray() const {
    return lectures_ ? lectures_->names() : playNameArray_;
}

// Without makeText() first, a new URL list would stay hidden while `lectures_` is set, because
// reads go to the lectures.
void PlayDataManager::setPlayURLArray(const QStringList& urls) {
    makeText();
    WorkerPool::dispose(std::exchange(playURLArray_, urls));
}

void PlayDataManager::setPlayNameArray(const QStringList& names) {
    makeText();
    WorkerPool::dispose(std::exchange(playNameArray_, names));
}

void PlayDataManager::setupWithUrlList(const QStringList& urls, const QStringList& names) {
    // The replaced lists may be long: they are freed off the GUI thread.
    WorkerPool::dispose(std::exchange(lectures_, nullptr));
    WorkerPool::dispose(std::exchange(playURLArray_, urls));
    WorkerPool::dispose(std::exchange(playNameArray_, names));
}

// The string lists are cleared because reads ignore them while `lectures_` is set.
void PlayDataManager::setupWithUrlList(std::shared_ptr<const LectureList> lectures) {
    WorkerPool::dispose(std::exchange(lectures_, std::move(lectures)));
    WorkerPool::dispose(std::exchange(playURLArray_, {}));
    WorkerPool::dispose(std::exchange(playNameArray_, {}));
}

// Does nothing when no lectures are held. Otherwise it copies their URLs and names into the lists
// and drops the lectures, so later reads use the lists.
void PlayDataManager::makeText() {
    if (!lectures_) return;
    playURLArray_ = lectures_->urls();
    playNameArray_ = lectures_->names();
    WorkerPool::dispose(std::exchange(lectures_, nullptr));
}

qsizetype PlayDataManager::count() const {
    return lectures_ ? lectures_->size() : playURLArray_.size();
}

// Takes the first exact match. For example, URLs [a, b, a] and "a" give 0; no match gives
// NotFound.
void PlayDataManager::currentWithUrlStr(const QString& urlString) {
    qsizetype index = -1;
    if (lectures_) {
        for (qsizetype i = 0; i < lectures_->size() && index < 0; ++i)
            if (lectures_->url(i) == urlString) index = i;
    } else {
        index = playURLArray_.indexOf(urlString);
    }
    currentIndex_ = index < 0 ? NotFound : static_cast<quint64>(index);
}

// Matches only when the stored URLs are in the same fully encoded file-URL form.
void PlayDataManager::currentWithPath(const QString& path) {
    currentWithUrlStr(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded));
}

void PlayDataManager::next() {
    currentIndex_ = ArrayExtension::nextIndex(count(), currentIndex_);
}

void PlayDataManager::prev() {
    currentIndex_ = ArrayExtension::prevIndex(count(), currentIndex_);
}

// NotFound is refused explicitly, as is any index at or past count().
std::optional<QString> PlayDataManager::urlAt(quint64 index) const {
    if (index == NotFound || index >= static_cast<quint64>(count())) return std::nullopt;
    const auto position = static_cast<qsizetype>(index);
    return lectures_ ? lectures_->url(position) : playURLArray_.at(position);
}

// The name list may be shorter than the URL list. With 3 URLs and 2 names, nameAt(2) is none.
std::optional<QString> PlayDataManager::nameAt(quint64 index) const {
    if (index == NotFound || count() == 0) return std::nullopt;
    const auto position = static_cast<qsizetype>(index);
    if (lectures_)
        return position < lectures_->size() ? std::optional(lectures_->name(position))
                                            : std::nullopt;
    if (position >= playNameArray_.size()) return std::nullopt;
    return playNameArray_.at(position);
}

std::optional<QString> PlayDataManager::currentURLStr() const {
    if (currentIndex_ == NotFound || count() == 0) return std::nullopt;
    // An index left past the end, for example after a shorter list replaced the old one, is logged
    // and gives none.
    if (currentIndex_ >= static_cast<quint64>(count())) {
        qCWarning(zuvoApp).noquote() << "==== currentIndex Error";
        return std::nullopt;
    }
    return urlAt(currentIndex_);
}

std::optional<QString> PlayDataManager::currentName() const {
    return nameAt(currentIndex_);
}

std::optional<QUrl> PlayDataManager::currentURL() const {
    return urlOf(currentURLStr());
}

// NotFound when nothing is current or the list is empty; otherwise ArrayExtension::nextIndex()
// decides.
quint64 PlayDataManager::nextIndex() const {
    if (currentIndex_ == NotFound || count() == 0) return NotFound;
    return ArrayExtension::nextIndex(count(), currentIndex_);
}

std::optional<QString> PlayDataManager::nextURLStr() const {
    return urlAt(nextIndex());
}

std::optional<QString> PlayDataManager::nextName() const {
    return nameAt(nextIndex());
}

std::optional<QUrl> PlayDataManager::nextURL() const {
    return urlOf(nextURLStr());
}

quint64 PlayDataManager::prevIndex() const {
    if (currentIndex_ == NotFound || count() == 0) return NotFound;
    return ArrayExtension::prevIndex(count(), currentIndex_);
}

std::optional<QString> PlayDataManager::prevURLStr() const {
    return urlAt(prevIndex());
}

std::optional<QString> PlayDataManager::prevName() const {
    return nameAt(prevIndex());
}

std::optional<QUrl> PlayDataManager::prevURL() const {
    return urlOf(prevURLStr());
}

// Later entries shift down, so a current index past the removed one drops by one. For example,
// current 3 with 1 removed gives 2. Removing the current entry leaves its number, which then names
// the entry that followed.
void PlayDataManager::removeIndex(quint64 index) {
    if (count() == 0) return;
    if (index >= static_cast<quint64>(count())) {
        qCWarning(zuvoApp).noquote() << "removeIndex: index" << index << "outside the play list";
        return;
    }
    makeText();
    const auto position = static_cast<qsizetype>(index);
    playURLArray_.removeAt(position);
    if (position < playNameArray_.size()) playNameArray_.removeAt(position);
    if (currentIndex_ != NotFound && currentIndex_ > index) --currentIndex_;
}

// For example, count 5 with current 4 is true.
bool PlayDataManager::isCurrentIndexLast() const {
    return currentIndex_ != NotFound && static_cast<quint64>(count()) == currentIndex_ + 1;
}
