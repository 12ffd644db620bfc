#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <memory>
#include <optional>

class PlayerEngine;
class PlayDataManager;

// The app controller: takes each launch URL to the session record, and when the session
// record's lecture list is stored builds the play list, loads the launched lecture, offers to
// resume from the launch's own play-log preparation report and starts playback. One shared
// instance; it observes SiteManager's lecture list and preparation reports from its creation
// on. Thread: GUI thread.
//
// Start of playback, per launch: the lecture is loaded as soon as the list is stored, and waits
// paused for the launch's preparation report (the first report of that launch; its request's
// time limit bounds the wait). With several ids in `lectureId` the report is the first id's,
// made as soon as that id's preparation has answered: the other ids' preparations never hold
// playback (PlayLogClient). A report that came first is used when the list is stored. With a
// last position above 0 the resume offer shows ("확인" seeks there, "취소" does not) and
// playback starts once it is answered; otherwise playback starts at once. Later reports of the
// launch (continuous play prepares each lecture it moves to) make no offer. A valid launch URL
// closes any open alert, the earlier launch's offer among them, without acting on its answer.
class ZuvoPlayerAppController : public QObject {
    Q_OBJECT
public:
    // The shared controller, created on first use (which connects it to the session record).
    static ZuvoPlayerAppController* instance();

    // Decodes the percent-escapes of the whole string once and hands the result to
    // SiteManager::parseUrl. A string whose escapes do not decode is refused there as any
    // other unusable launch URL (alert unless one is open, log, nothing sent). An accepted URL
    // closes the open alert, if any, without acting on its answer (SiteManager::parseUrl).
    // Returns whether it was accepted.
    bool startWithEventURL(const QString& urlString);

    // Builds the play list from SiteManager's lecture list (SiteManager::lectureList(), which
    // the play list then shares and reads by index), selects the launched lecture (the last record
    // whose `lectureId` equals the launch's, else the first) and loads it; then starts playback as
    // the class comment says. An empty list hands the player no lecture (the old one stops) and
    // plays at once. A `streamUrl` that is not an http or https URL with a host keeps its place
    // as "".
    void playDataLoad();

    // A preparation report of the current launch, `generation` (SiteManager::playLogPrepared,
    // emitted for the current launch only): `record` is its first prepared record, empty when
    // none. Only the launch's first report counts.
    void playLogPrepared(quint64 generation, const QVariantMap& record);

    // The player the start of playback drives (never null; defaults to a logging-only one).
    void setPlayer(std::shared_ptr<PlayerEngine> player);
    std::shared_ptr<PlayerEngine> player() const { return player_; }
    // The play list it fills (defaults to PlayDataManager::instance(); not owned).
    void setPlayDataManager(PlayDataManager* playData);

    // --- Pure rules, any thread.

    // The index to select in `lectures` for the launched `lectureId`: the position of the first
    // record equal in content to the last matching record; 0 when none matches
    // (LectureList::selectedIndex).
    static qsizetype selectedIndex(const QVariantList& lectures, const QString& lectureId);
    // The resume offer's message for a prepared `movieLastTime` (a number, or text read by the
    // decimal number it starts with: "120초" is 120), or nullopt when no offer is made (absent,
    // not a number, text that starts with none, not finite, or not above 0).
    static std::optional<QString> resumeMessage(const QVariant& movieLastTime);

private:
    ZuvoPlayerAppController();
    // Forgets the start of playback of an earlier launch when `generation` is a new one.
    void followLaunch(quint64 generation);
    // The launched lecture is loaded and the report known: offer to resume, or play.
    void startPlayback(quint64 generation);

    std::shared_ptr<PlayerEngine> player_;
    PlayDataManager* playData_ = nullptr;

    // The start of playback of the launch `launch_`.
    quint64 launch_ = 0;
    std::optional<QVariantMap> report_;  // its first preparation report's first record
    bool waitingForReport_ = false;      // its lecture is loaded and waits for the report
    quint64 loadedIndex_ = 0;            // the play-list index loaded for it
};
