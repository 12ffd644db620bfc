#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>

#include "app/ArrayExtension.h"

class LectureList;

// The play list: the launched course's lecture URLs and titles in list order, and which one is
// current. Index arithmetic wraps at both ends; "no current lecture" is the index NotFound.
// The lectures come as two lists of text, or as a read lecture list whose URL and title are read
// by index (LectureList::url / name) when asked: a long list then costs the play list nothing
// per lecture.
// Thread: GUI thread. The shared instance lives until the process ends; tests may make their own.
class PlayDataManager {
public:
    static constexpr quint64 NotFound = ArrayExtension::NotFound;

    // The shared play list, created once: no lectures, currentIndex NotFound.
    static PlayDataManager* instance();
    PlayDataManager() = default;

    // The lists as text. Made of a lecture list when one is held: in time and memory linear in it.
    QStringList playURLArray() const;
    QStringList playNameArray() const;
    // Replace one list (a held lecture list is first made into text).
    void setPlayURLArray(const QStringList& urls);
    void setPlayNameArray(const QStringList& names);
    quint64 currentIndex() const { return currentIndex_; }
    void setCurrentIndex(quint64 index) { currentIndex_ = index; }

    // Replaces both lists (shared, not copied; the replaced ones are freed on a worker thread);
    // currentIndex stays as it was.
    void setupWithUrlList(const QStringList& urls, const QStringList& names);
    // Replaces both lists by the URLs and titles of `lectures` (none: an empty list), held
    // shared and read by index; the replaced lists are freed on a worker thread; currentIndex
    // stays as it was.
    void setupWithUrlList(std::shared_ptr<const LectureList> lectures);
    // Sets currentIndex to `index` without any test (the getters check bounds).
    void current(quint64 index) { currentIndex_ = index; }
    // currentIndex becomes the position of the first URL equal to `urlString`, else NotFound.
    // Linear in the list (a held lecture list's records are read one by one).
    void currentWithUrlStr(const QString& urlString);
    // As currentWithUrlStr with the file URL ("file:///...") of `path`.
    void currentWithPath(const QString& path);
    // Moves to the next / previous lecture, wrapping.
    void next();
    void prev();

    // Getters: nullopt (index getters: NotFound) when no lecture is current, the list is empty,
    // or the index falls outside the list. currentURLStr logs "==== currentIndex Error" when
    // currentIndex lies beyond the end.
    std::optional<QString> currentURLStr() const;
    std::optional<QString> currentName() const;
    std::optional<QUrl> currentURL() const;
    quint64 nextIndex() const;
    std::optional<QString> nextURLStr() const;
    std::optional<QString> nextName() const;
    std::optional<QUrl> nextURL() const;
    quint64 prevIndex() const;
    std::optional<QString> prevURLStr() const;
    std::optional<QString> prevName() const;
    std::optional<QUrl> prevURL() const;

    // Removes lecture `index` from both lists, keeping the same lecture current when it was
    // after the removed one. An index outside the list is ignored (logged). A held lecture list
    // is first made into text.
    void removeIndex(quint64 index);
    // Whether the current lecture is the last one (false when none is current).
    bool isCurrentIndexLast() const;

private:
    // The number of lectures (playURLArray's length).
    qsizetype count() const;
    std::optional<QString> urlAt(quint64 index) const;
    std::optional<QString> nameAt(quint64 index) const;
    // Makes a held lecture list into the two lists of text, and lets it go.
    void makeText();

    // Either `lectures_` (when set) or the two lists of text hold the play list.
    std::shared_ptr<const LectureList> lectures_;
    QStringList playURLArray_;
    QStringList playNameArray_;
    quint64 currentIndex_ = NotFound;
};
