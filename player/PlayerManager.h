#pragma once

#include "player/MediaPlayer.h"
#include "player/PlayLogSink.h"
#include "player/PlayerSession.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

// The player engine: one object that owns the media player, loads lecture items into it, plays,
// pauses, seeks, sets rate, volume and mute, keeps the loop mode, measures played time and
// position on a 0.5-second tick, asks for the "start", "update" and "finish" play logs of each
// item, and at the end of an item goes on to the next lecture when continuous play is on.
//
// Its state is published as Qt properties. Every set of a property emits its NOTIFY signal,
// also when the value does not change: the window refreshes its time labels from the info
// tick's sets. (Loading an item zeroes currentTime and duration without a notice.)
//
// Times are seconds held as 32-bit floats and never hold NaN or infinity.
//
// Collaborators are handed in by the program (none: the step that needs one does nothing):
//   setPlayLogSink()  where "start", "update" and "finish" go, with the engine's times;
//   setSession()      the play list and session record that continuous play moves on;
//   setPlayerFactory() how a new media player is made (default: MpvPlayer with video for a
//                     window; tests and head-less runs choose null outputs or a fake).
//
// Thread: GUI thread only, for every call and every signal. The timers run on the GUI thread's
// event loop; the media player's notices arrive there too.
class PlayerManager : public QObject {
    Q_OBJECT
    // The current media player; null before the first load and while a new one is prepared.
    // A window that draws the video reaches libmpv through it (MpvPlayer::handle()).
    Q_PROPERTY(MediaPlayer* avPlayer READ avPlayer NOTIFY avPlayerChanged)
    // A PlayerStatus code.
    Q_PROPERTY(int status READ status NOTIFY statusChanged)
    // A PlayerLoopMode code.
    Q_PROPERTY(int loopMode READ loopMode NOTIFY loopModeChanged)
    // Position of the current item at the last playing info tick or landed seek; 0 from the
    // item's load until the item reports its own.
    Q_PROPERTY(float currentTime READ currentTime NOTIFY currentTimeChanged)
    // Duration of the current item at the last playing info tick or landed seek; 0 from the
    // item's load until the item reports its own.
    Q_PROPERTY(float duration READ duration NOTIFY durationChanged)
    // The chosen playback rate; 0.0 until changeRate() is first called.
    Q_PROPERTY(float rate READ rate NOTIFY rateChanged)
    // The player's volume, 0.0 to 1.0.
    Q_PROPERTY(float volume READ volume NOTIFY volumeChanged)
    // The player's mute state.
    Q_PROPERTY(bool isMute READ isMute NOTIFY isMuteChanged)
    // Declared for the window; nothing sets it.
    Q_PROPERTY(QString urlStr READ urlStr NOTIFY urlStrChanged)
    // Played time of the current item: 0.5 s divided by the chosen rate per playing tick in
    // which the position moved.
    Q_PROPERTY(float playedTime READ playedTime NOTIFY playedTimeChanged)
    // 0.5 s per playing tick of the current item in which the position moved, whatever the rate.
    Q_PROPERTY(float playedMediaTime READ playedMediaTime NOTIFY playedMediaTimeChanged)
    // Set to 0 with playedTime; nothing else uses it.
    Q_PROPERTY(float savedPlayedTime READ savedPlayedTime NOTIFY savedPlayedTimeChanged)
    // The furthest position of the current item seen by the info tick.
    Q_PROPERTY(float finalMediaTime READ finalMediaTime NOTIFY finalMediaTimeChanged)

public:
    // The engine's player state.
    enum PlayerStatus {
        PlayerStatusPaused = 0,    // pause(); the player's rate seen at 0
        PlayerStatusStopped = 1,   // stop()
        PlayerStatusPlaying = 3,   // the player's rate seen above 0
        PlayerStatusPrepared = 4,  // preparePlayer() installed a new player
        PlayerStatusFailed = 5,    // the item failed to load, or its URL loads nothing
        PlayerStatusUnknown = 6,   // at creation
    };
    Q_ENUM(PlayerStatus)

    // What happens at the end of an item; the same codes are saved as a preference.
    enum PlayerLoopMode {
        PlayerLoopModeContinuous = 1,  // the next lecture of the play list is loaded and played
        PlayerLoopModeOff = 2,         // the player stays at the end of the item (default)
    };
    Q_ENUM(PlayerLoopMode)

    // Makes a new media player, owned by the caller; never null.
    using PlayerFactory = std::function<std::unique_ptr<MediaPlayer>()>;

    // Whether a new engine starts its two repeating timers.
    enum class Timers { Run, Off };

    // The shared engine. The first call creates it (loadInitData(), then playerInfoSetLoop())
    // with the libmpv player and video output for a window; it lives until the process ends.
    // GUI thread only; the settings file must be reachable (the preferences are read).
    static PlayerManager& instance();

    // A new engine that is not the shared one, for tests and tools: the preferences are read as
    // for the shared one, new players come from `factory`, and with Timers::Off neither timer
    // runs (the caller drives playerInfoSet() and playLogSet() itself).
    static std::unique_ptr<PlayerManager> create(PlayerFactory factory,
                                                 Timers timers = Timers::Run);

    // Stops observing and drops the player (resetPlayer()).
    ~PlayerManager() override;

    // Where the running play logs go; held shared. Null: no play logs.
    void setPlayLogSink(std::shared_ptr<PlayLogSink> sink);
    // The play list and session record continuous play moves on; held shared. Null: the end of
    // an item goes no further than "finish".
    void setSession(std::shared_ptr<PlayerSession> session);
    // How the next preparePlayer() makes its media player.
    void setPlayerFactory(PlayerFactory factory);

    MediaPlayer* avPlayer() const { return player_.get(); }
    int status() const { return status_; }
    int loopMode() const { return loopMode_; }
    float currentTime() const { return currentTime_; }
    float duration() const { return duration_; }
    float rate() const { return rate_; }
    float volume() const { return volume_; }
    bool isMute() const { return isMute_; }
    QString urlStr() const { return urlStr_; }
    float playedTime() const { return playedTime_; }
    float playedMediaTime() const { return playedMediaTime_; }
    float savedPlayedTime() const { return savedPlayedTime_; }
    float finalMediaTime() const { return finalMediaTime_; }
    // The current item's study id: 32 upper-case hex characters, a new one for every item
    // handed to the player; empty before the first.
    QString studyId() const { return studyId_; }
    // The four times a running play log carries, as they are now.
    PlayLogTimes playLogTimes() const;

    // loopMode and volume from the saved preferences (a saved volume outside 0..1 or not a
    // number is clamped), status 6.
    void loadInitData();
    // Drops the current player (resetPlayer()), makes a new one (observers of avPlayer see
    // null, then the new one), status 4, and applies the saved volume.
    void preparePlayer();
    // preparePlayer(), then reloadPlayerItemWithUrlStr(urlString).
    void reloadPlayerWithUrlStr(const QString& urlString);
    // Loads the lecture with the stream URL `urlString` into the current player: the media URL
    // (AuthManager::authUrlStr) is handed to the player, which waits paused for play(); the
    // item gets a new study id and its "start" play log is asked for. The item's times start
    // from 0. A URL that is not http(s) with a host (an empty one included) loads nothing:
    // the player drops its item, status 5, a log line, no study id and no "start". Without a
    // player nothing happens.
    void reloadPlayerItemWithUrlStr(const QString& urlString);
    // playedTime and savedPlayedTime = 0; the current player is stopped, no notice of it
    // reaches the engine any more, avPlayer becomes null and the player is destroyed.
    void resetPlayer();
    // The item's times = 0 (playedTime, savedPlayedTime, playedMediaTime, finalMediaTime,
    // currentTime, duration): nothing of an earlier item reaches the next one. currentTime and
    // duration change without a notice here; they notify when the item reports its own.
    void resetPlayerItem();

    // Plays (at the chosen rate; at 1.0 while none is chosen) and unmutes; an item standing at
    // its end is sought to its start first. An item that failed (its load, or its media broke
    // off) is loaded again with the same study id and times, and goes on from the position it
    // had reached; failing again fails it again (status 5). Status 3 follows only while the
    // player really plays: a player without an item (its URL loaded nothing) stays at 5.
    void play();
    // With a player: status 0, then the player pauses.
    void pause();
    // With a player: the player pauses, then status 1.
    void stop();
    // Status 0 and 5 (failed) play; any other status pauses.
    void playOrPause();
    // Relative seek by `seconds` rounded to whole seconds, from the item's position; not
    // clamped (the player treats a target before the start as the start). Without an item, or
    // with a position or step that is not finite, nothing happens.
    void addCurrentTime(float seconds);
    // Absolute seek to `seconds` rounded to whole seconds. Without an item, or with a value that
    // is not finite, nothing happens.
    void changeCurrentTime(float seconds);
    // The property rate = `newRate`, then the player's rate (when there is a player).
    void changeRate(float newRate);
    // The player's volume (clamped to 0..1), then the value is saved; the property follows the
    // player.
    void changeVolume(float newVolume);
    // Inverts the player's mute flag (not saved); isMute follows the player.
    void muteToggle();
    // Loop mode 2 becomes 1, any other becomes 2; the result is saved.
    void loopModeToggle();

    // Starts the 0.5 s info timer and the 20 s play-log timer (stopping running ones first).
    void playerInfoSetLoop();
    // Stops both timers.
    void playerInfoSetLoopStop();
    // The info tick. Only in status 3: when the item's position moved forward since the last
    // tick or landed seek, playedTime += 0.5 / rate (when rate is not 0) and playedMediaTime +=
    // 0.5 (an item still loading or stalled waiting for its media counts nothing); then
    // currentTime, finalMediaTime (when passed) and duration from the item; a value the player
    // does not know (NaN) keeps the last finite one.
    void playerInfoSet();
    // The play-log tick: in status 3, asks for "update" with the current study id.
    void playLogSet();
    // Asks for "finish" with the current study id.
    void finishPlaying();
    // With the saved loop mode 1: the play list moves to its next lecture, the session record
    // prepares its play log, the lecture is loaded into the same player and played.
    void nextPlay();

signals:
    void avPlayerChanged(MediaPlayer* player);
    // The current player's item was replaced: a lecture was handed to it (a new one, or a
    // failed one loaded again), or it was emptied (a lecture whose URL loads nothing). Nothing
    // of the item before may be shown from now on; the new item's picture is there once the
    // player reports its first landed position (MediaPlayer::seekCompleted()).
    void itemReplaced();
    void statusChanged(int status);
    void loopModeChanged(int loopMode);
    void currentTimeChanged(float currentTime);
    void durationChanged(float duration);
    void rateChanged(float rate);
    void volumeChanged(float volume);
    void isMuteChanged(bool isMute);
    void urlStrChanged(const QString& urlStr);
    void playedTimeChanged(float playedTime);
    void playedMediaTimeChanged(float playedMediaTime);
    void savedPlayedTimeChanged(float savedPlayedTime);
    void finalMediaTimeChanged(float finalMediaTime);

private:
    PlayerManager(PlayerFactory factory, Timers timers);

    void setStatus(int status);
    void setLoopMode(int loopMode);
    void setCurrentTime(float value);
    void setDuration(float value);
    void setRate(float value);
    void setVolume(float value);
    void setIsMute(bool value);
    void setPlayedTime(float value);
    void setPlayedMediaTime(float value);
    void setSavedPlayedTime(float value);
    void setFinalMediaTime(float value);

    // The player's notices.
    void playerStatusChanged();
    void playerRateChanged();
    void playerVolumeChanged();
    void playerMutedChanged();
    // An arrival at the end of the item: "finish", then nextPlay(); once per arrival (a repeated
    // notice without a seek or a new item between, and one while the player does not stand at
    // its end, are ignored). Media that breaks off is no
    // arrival: the player fails the item (status 5) instead.
    void itemDidFinishPlaying();
    // A landed seek: currentTime and duration from the item, whatever the status, without
    // counting played time.
    void playerSeekCompleted();
    // currentTime and duration from the item; a value the player does not know (NaN) keeps the
    // last finite one.
    void refreshPositionAndDuration();

    void sendPlayLog(const QString& action);
    // Loads the failed current item again and seeks it to the position it had reached.
    void reloadFailedItem();

    PlayerFactory factory_;
    std::unique_ptr<MediaPlayer> player_;
    std::shared_ptr<PlayLogSink> sink_;
    std::shared_ptr<PlayerSession> session_;
    std::unique_ptr<QTimer> playerInfoTimer_;
    std::unique_ptr<QTimer> playLogTimer_;
    QString studyId_;

    int status_ = PlayerStatusUnknown;
    int loopMode_ = PlayerLoopModeOff;
    float currentTime_ = 0.0f;
    float duration_ = 0.0f;
    float rate_ = 0.0f;
    float volume_ = 0.0f;
    bool isMute_ = false;
    QString urlStr_;
    float playedTime_ = 0.0f;
    float playedMediaTime_ = 0.0f;
    float savedPlayedTime_ = 0.0f;
    float finalMediaTime_ = 0.0f;
    // The current item's arrival at its end has been handled ("finish", continuous play).
    bool endHandled_ = false;
    // The current item's stream URL; empty without an item or when its URL loaded nothing.
    QString itemUrl_;
    // The current item failed (its load, or its media broke off): play() loads it again.
    bool itemFailed_ = false;
    // The item's position at the last tick or landed seek: played time counts from it. None
    // until the item reports its first position.
    std::optional<double> countedPosition_;
};
