#include "app/PlayDataManager.h"

#include "platform/LogCategories.h"
#include "platform/WorkerPool.h"

#include <QDebug>

#include <utility>

namespace {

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

void PlayDataManager::setupWithUrlList(const QStringList& urls, const QStringList& names) {
    // The replaced lists may be long: they are freed off the GUI thread.
    WorkerPool::dispose(std::exchange(playURLArray_, urls));
    WorkerPool::dispose(std::exchange(playNameArray_, names));
}

void PlayDataManager::currentWithUrlStr(const QString& urlString) {
    const qsizetype index = playURLArray_.indexOf(urlString);
    currentIndex_ = index < 0 ? NotFound : static_cast<quint64>(index);
}

void PlayDataManager::currentWithPath(const QString& path) {
    currentWithUrlStr(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded));
}

void PlayDataManager::next() {
    currentIndex_ = ArrayExtension::nextIndex(playURLArray_.size(), currentIndex_);
}

void PlayDataManager::prev() {
    currentIndex_ = ArrayExtension::prevIndex(playURLArray_.size(), currentIndex_);
}

std::optional<QString> PlayDataManager::urlAt(quint64 index) const {
    if (index == NotFound || index >= static_cast<quint64>(playURLArray_.size()))
        return std::nullopt;
    return playURLArray_.at(static_cast<qsizetype>(index));
}

std::optional<QString> PlayDataManager::nameAt(quint64 index) const {
    if (index == NotFound || playURLArray_.isEmpty() ||
        index >= static_cast<quint64>(playNameArray_.size()))
        return std::nullopt;
    return playNameArray_.at(static_cast<qsizetype>(index));
}

std::optional<QString> PlayDataManager::currentURLStr() const {
    if (currentIndex_ == NotFound || playURLArray_.isEmpty()) return std::nullopt;
    if (currentIndex_ >= static_cast<quint64>(playURLArray_.size())) {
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

quint64 PlayDataManager::nextIndex() const {
    if (currentIndex_ == NotFound || playURLArray_.isEmpty()) return NotFound;
    return ArrayExtension::nextIndex(playURLArray_.size(), currentIndex_);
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
    if (currentIndex_ == NotFound || playURLArray_.isEmpty()) return NotFound;
    return ArrayExtension::prevIndex(playURLArray_.size(), currentIndex_);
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

void PlayDataManager::removeIndex(quint64 index) {
    if (playURLArray_.isEmpty()) return;
    if (index >= static_cast<quint64>(playURLArray_.size())) {
        qCWarning(zuvoApp).noquote() << "removeIndex: index" << index << "outside the play list";
        return;
    }
    const auto position = static_cast<qsizetype>(index);
    playURLArray_.removeAt(position);
    if (position < playNameArray_.size()) playNameArray_.removeAt(position);
    if (currentIndex_ != NotFound && currentIndex_ > index) --currentIndex_;
}

bool PlayDataManager::isCurrentIndexLast() const {
    return currentIndex_ != NotFound &&
           static_cast<quint64>(playURLArray_.size()) == currentIndex_ + 1;
}
