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
// resume and starts playback. One shared instance; it observes SiteManager's lecture list from
// its creation on. Thread: GUI thread.
class ZuvoPlayerAppController : public QObject {
    Q_OBJECT
public:
    // The shared controller, created on first use (which connects it to the session record).
    static ZuvoPlayerAppController* instance();

    // Decodes the percent-escapes of the whole string once and hands the result to
    // SiteManager::parseUrl. A string whose escapes do not decode is refused there as any
    // other unusable launch URL (alert, log, nothing sent). Returns whether it was accepted.
    bool startWithEventURL(const QString& urlString);

    // Builds the play list from SiteManager's lecture list (the forms it was read into,
    // SiteManager::lectureList()), selects the launched lecture (the last record whose
    // `lectureId` equals the launch's, else the first), loads it, offers to resume at the
    // prepared `movieLastTime` (two-button alert "확인" / "취소"), and plays.
    // When a newer launch starts while the resume alert is open, its answer does nothing.
    // A `streamUrl` that is not an http or https URL with a host keeps its place as "".
    void playDataLoad();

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
    // The resume offer's message for a prepared `movieLastTime` (a number or numeric text), or
    // nullopt when no offer is made (absent, not a number, not finite, or not above 0).
    static std::optional<QString> resumeMessage(const QVariant& movieLastTime);

private:
    ZuvoPlayerAppController();

    std::shared_ptr<PlayerEngine> player_;
    PlayDataManager* playData_ = nullptr;
};
