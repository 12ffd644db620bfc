#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>

class LaunchRequests;
class LectureList;
class PlayLogRequests;

// The session record: the launch parameters of the current launch and what the site's answers
// brought for it. One shared instance, created on first use, living until the process ends.
//
// Thread: the GUI (main) thread only, for every call, hook and signal.
//
// Launch generation: every accepted launch URL starts a new launch and increases
// launchGeneration(). Asynchronous work started for a launch captures the generation when it
// starts and hands it back with its answer; answers of a superseded launch are dropped by the
// hooks below (they log and change nothing), so one site's parameters never reach another
// site's endpoints. Request code should also ask isCurrentLaunch() before sending a follow-up
// request (for example the site-option request after the set-up answer).
class SiteManager : public QObject {
    Q_OBJECT
public:
    // The alert of a launch URL that is refused.
    static inline const QString RefusedLaunchMessage =
        QStringLiteral("실행 주소가 올바르지 않습니다.");

    // The shared session record; `queryDict` starts empty, every other property empty (none).
    static SiteManager* instance();

    // The most lecture ids one launch URL's `lectureId` may hold (comma-separated pieces).
    static constexpr qsizetype MaximumLectureIds = 1024;

    // The launch parameters as parsed from one launch URL, or nullopt when the URL is refused.
    // `url` is the launch URL after its one whole-string percent decoding. Accepted only with
    // the scheme "zuvoplayer", all nine values present and non-empty, `siteId` and `courseId`
    // usable as one path component (LibraryPath::isSafeComponent) and free of control, format
    // and line or paragraph separator characters (IdText::holdsControlOrFormatCharacters), and
    // `lectureId` holding at most MaximumLectureIds comma-separated pieces, each of them empty
    // (kept as it is) or usable as the two ids are. On refusal `*reason` (when given) says why,
    // for the log. Pure: any thread.
    static std::optional<QVariantMap> launchParametersFromUrl(const QString& url,
                                                              QString* reason = nullptr);

    // Decodes every %XX escape of `text`; nullopt when an escape is malformed or the decoded
    // bytes are not UTF-8. Used for both decodings of a launch URL. Pure: any thread.
    static std::optional<QString> removingPercentEncoding(const QString& text);

    // Replaces the launch parameters with those of `url` (the launch URL text after its whole-
    // string decoding; see launchParametersFromUrl), starts a
    // new launch generation, forgets the replaced launch's `playLogInfo` (its last position is
    // never offered on a later launch's lecture), drops the site records kept in memory for the
    // replaced launch (SiteRecordCache) and runs the site set-up
    // (the launch requests' getSite); the open alert, if any, is closed first without acting
    // on its answer (it belonged to the replaced launch). A refused URL shows the one-button
    // alert (RefusedLaunchMessage), logs, leaves everything as it was and sends nothing.
    // Returns whether the URL was accepted.
    bool parseUrl(const QString& url);

    // The current launch generation (0 before the first accepted launch URL).
    quint64 launchGeneration() const { return launchGeneration_; }
    // Whether `generation` is still the current launch.
    bool isCurrentLaunch(quint64 generation) const { return generation == launchGeneration_; }
    // `plain` (the deciphered answer of a request of launch `generation`) when there is one and
    // that launch is still the current one. None otherwise: a missing answer is logged as
    // "<what> answer does not decode or decipher; kept the stored <kept>", an answer of a
    // superseded launch as dropped.
    std::optional<QByteArray> answerForLaunch(const std::optional<QByteArray>& plain,
                                              quint64 generation, const QString& what,
                                              const QString& kept) const;

    // The live launch parameters: `siteId`, `userId`, `courseId`, `payId`, `linkType`,
    // `lectureId`, `saleId`, `extraId`, `lmsDomain`, later joined by `subtitleType`,
    // `enableOffline`, `lectureUrl` and `courseUrl`. Returned as a copy.
    QVariantMap queryDict() const { return queryDict_; }
    // Writes one launch parameter into the live `queryDict` when `generation` is the current
    // launch; dropped (and logged) otherwise. The set-up exchange writes its four keys here.
    void setQueryValue(const QString& key, const QVariant& value, quint64 generation);

    // --- Completion hooks. Each takes the plain (deciphered) JSON bytes of an answer and the
    // --- generation captured when its request was started; a superseded generation is dropped.

    // The site-option answer: stores it as `siteInfoDic`, then, with one copy of `queryDict`,
    // starts the course request, the play-log preparation and the lecture-list request in this
    // order.
    void siteDownloadCompleted(const QByteArray& data, quint64 generation);
    // The course answer: stores it as `courseInfoDic` (none when it does not parse).
    void courseDownloadCompleted(const QByteArray& data, quint64 generation);
    // The lecture answer: reads it (LectureList::read, on this thread) and stores it as
    // lectureListCompleted() does. An answer that is not a JSON array is logged and stored as an
    // empty list.
    void lectureInfoDownloadCompleted(const QByteArray& data, quint64 generation);
    // The lecture answer read already (on a worker: LectureList::read): stores its records as
    // `lectureListArray` and the list itself (none: an empty one) as lectureList(), then emits
    // lectureListArrayChanged(). Costs no more for a long list than for a short one: the
    // replaced list is freed on a worker thread.
    void lectureListCompleted(std::shared_ptr<const LectureList> list, quint64 generation);
    // The bookmark answer: stores it as `bookMarkInfo` (empty when it is not a JSON object).
    void bookMarkDownloadCompleted(const QByteArray& data, quint64 generation);
    // The prepared play-log records: `playLogInfo` becomes the first one (none when empty),
    // then a "delete" bookmark at time 0 is sent. The play-log requests report the launched
    // lecture's record here as soon as it is in (PlayLogRequests::sendPrepareLog).
    void preparePlayLogCompleted(const QVariantList& records, quint64 generation);

    // Continuous play moved to lecture `index` of `lectureListArray`: sets `queryDict`'s
    // `lectureId` to that lecture's id and sends a play-log preparation with the live
    // `queryDict`. When the stored list belongs to a replaced launch (a later launch brought no
    // list of its own, so the old list plays on), the preparation is sent with that launch's
    // parameters (as they were when its list was stored) and generation instead, leaving the
    // current launch's `queryDict` and `playLogInfo` alone: every lecture's play logs are built
    // from its own preparation. An index outside the list or a record without a usable `lectureId`
    // is logged and ignored.
    void reloadPlayLoginfo(qint64 index);
    // Send one bookmark request of type "save" / "delete" at `time` seconds.
    void saveBookMark(float time);
    void deleteBookMark(float time);

    // --- Properties (getters return copies; an empty map/list means none).
    QVariantMap siteInfoDic() const { return siteInfoDic_; }
    void setSiteInfoDic(const QVariantMap& value) { siteInfoDic_ = value; }
    QVariant courseInfoDic() const { return courseInfoDic_; }
    void setCourseInfoDic(const QVariant& value) { courseInfoDic_ = value; }
    QVariantMap userInfo() const { return userInfo_; }
    void setUserInfo(const QVariantMap& value) { userInfo_ = value; }
    QVariantMap bookMarkInfo() const { return bookMarkInfo_; }
    void setBookMarkInfo(const QVariantMap& value) { bookMarkInfo_ = value; }
    QVariantMap playLogInfo() const { return playLogInfo_; }
    void setPlayLogInfo(const QVariantMap& value) { playLogInfo_ = value; }
    // The records of the stored lecture list (shared, not copied).
    QVariantList lectureListArray() const;
    // Stores the list as the current launch's and emits lectureListArrayChanged(), also when
    // the list is unchanged. Reads `value` into a LectureList on this thread (for the launched
    // `lectureId` of `queryDict`).
    void setLectureListArray(const QVariantList& value);
    // The stored lecture list, read and shared with the play list (none before the first one).
    std::shared_ptr<const LectureList> lectureList() const { return lectureList_; }
    // The launch whose lectures the player plays: the launch the stored lecture list belongs
    // to, or the current launch while no list is stored. The play-log client builds a new
    // item's logs from a preparation of this launch.
    quint64 playingLaunch() const {
        return lectureList_ ? lectureListGeneration_ : launchGeneration_;
    }

    // Where the site set-up, the course and the lecture-list requests go (the program's:
    // SessionRequests::install()). None at first: a launch then sends nothing (logged).
    void setLaunchRequests(std::shared_ptr<LaunchRequests> requests);
    std::shared_ptr<LaunchRequests> launchRequests() const { return launchRequests_; }
    // Where the play-log preparation and the bookmark requests go (the program's play-log
    // client, PlayLogClient::shared(), is put in place by SessionRequests::install(); tests put
    // their own). None at first: nothing is sent then.
    void setPlayLogRequests(std::shared_ptr<PlayLogRequests> requests);
    std::shared_ptr<PlayLogRequests> playLogRequests() const { return playLogRequests_; }

    // Test support: back to the start state (empty properties, no site records kept in memory,
    // generation kept increasing).
    void reset();

signals:
    // Emitted synchronously by every setLectureListArray() call.
    void lectureListArrayChanged();
    // Emitted synchronously at the end of every preparePlayLogCompleted() of the current
    // launch: `record` is the report's first record (empty for an empty report).
    void playLogPrepared(quint64 generation, const QVariantMap& record);

private:
    SiteManager();
    void storeLectureList(std::shared_ptr<const LectureList> list);

    quint64 launchGeneration_ = 0;
    QVariantMap queryDict_;
    QVariantMap siteInfoDic_;
    QVariant courseInfoDic_;
    QVariantMap userInfo_;
    QVariantMap bookMarkInfo_;
    QVariantMap playLogInfo_;
    std::shared_ptr<const LectureList> lectureList_;
    quint64 lectureListGeneration_ = 0;  // the launch the stored lecture list belongs to
    QVariantMap lectureListParameters_;  // that launch's parameters, for continuous play
    std::shared_ptr<LaunchRequests> launchRequests_;
    std::shared_ptr<PlayLogRequests> playLogRequests_;
};
