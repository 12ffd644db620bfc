#pragma once

#include "player/MediaPlayer.h"

#include <QString>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

struct mpv_handle;
struct mpv_event;

// A MediaPlayer on libmpv: one mpv handle per player.
//
// The handle is created hardened: no scripts, no config files, no ytdl, no input bindings,
// TLS verified, only the http, https, tcp, tls and crypto protocols, idle with keep-open (the
// player stays at the last frame at the end of an item), paused until play(). libmpv's own
// log lines reach the program's log at their level (errors critical, warnings warnings; the
// lower ones only when zuvo.player's debug messages are on at the player's creation) with
// every URL's user information and the media credential blanked out.
//
// The end of an item: libmpv stands at the last frame it has (eof-reached). That is an end of
// item only when the position reached the item's duration; media that broke off (the server
// went away for good, the body ended early) fails the item instead. An item that has not
// loaded within the load deadline (60 s unless set) fails too, whatever the host does. A media
// answer that turns out to be a playlist fails: only the media file itself is played, never
// an entry the answer names.
//
// Events: libmpv's wakeup callback (on any thread) only posts one queued drain to this object;
// the drain runs on the GUI thread and turns mpv's events into this class's signals.
//
// Drawing the video (a window): make the player with Options::video = true (vo=libmpv), then
// create an mpv render context on handle() (mpv_render_context_create) in the widget's GL
// context, before an item is loaded (PlayerManager::avPlayerChanged() with the new player comes
// before its first item): an item that starts without a render context plays unseen. Before the
// handle is destroyed, handleAboutToBeDestroyed() is emitted (direct connection, GUI thread): free
// the render context there (with its GL context current). The handle itself is terminated
// afterwards on a worker thread, so destroying a player never holds the GUI thread while libmpv
// shuts its threads and connections down.
//
// Thread: GUI thread, like every MediaPlayer.
class MpvPlayer final : public MediaPlayer {
    Q_OBJECT

public:
    struct Options {
        bool video = false;  // vo=libmpv (drawn through a render context), else vo=null
        bool audio = true;   // the default audio output; else ao=null
    };

    // One libmpv option a player's handle is created with.
    struct Setting {
        const char* name;
        const char* value;
        bool required;  // false: an option that some libmpv versions do not know
    };
    // The options of a player's handle, in the order they are set (for tools that compare a
    // bare libmpv handle with a player).
    static std::vector<Setting> settings(const Options& options);

    // Creates and initialises the handle. On failure (libmpv refused an option or could not
    // start) the player stays without a handle: every item fails and handle() is null;
    // errorString() says why.
    explicit MpvPlayer(const Options& options, QObject* parent = nullptr);
    // Emits handleAboutToBeDestroyed(), stops the player, then terminates the handle.
    ~MpvPlayer() override;

    // The libmpv handle, owned by this player (null when creation failed). Use it only to
    // create a render context or to read properties; it is valid until
    // handleAboutToBeDestroyed().
    mpv_handle* handle() const { return handle_; }
    QString errorString() const { return error_; }

    Status status() const override { return status_; }
    double rate() const override;
    void setRate(double rate) override;
    void play() override;
    void pause() override;
    float volume() const override { return volume_; }
    void setVolume(float volume) override;
    bool isMuted() const override { return muted_; }
    void setMuted(bool muted) override;
    void loadItem(const QString& url) override;
    bool hasItem() const override;
    double itemCurrentTime() const override;
    double itemDuration() const override;
    void seekItem(double seconds) override;
    bool isAtEnd() const override { return atEnd_; }
    void stop() override;

    // The load deadline of the next items (default 60 s): an item whose media has not loaded
    // within it after loadItem() fails.
    void setLoadDeadline(std::chrono::milliseconds deadline);
    // How far short of its duration an item may stand at its last frame and still count as
    // played to its end.
    static constexpr double endTolerance = 1.0;

    // Removes user information, every URL's query and `secret` from a log line of libmpv.
    static QString redactLogLine(const QString& line, const QString& secret);

signals:
    // The handle is about to be destroyed: free every render context made on it now.
    void handleAboutToBeDestroyed();

private:
    void drainEvents();
    void handleEvent(const mpv_event& event);
    void setPaused(bool paused);
    void setSpeed(double speed);
    double readDouble(const char* name) const;
    // Whether failing an item also stops what libmpv may still load or play of it.
    enum class StopMedia : bool { No = false, Yes = true };
    void failItem(const QString& reason, StopMedia stopMedia = StopMedia::Yes);
    // Forgets the current item: no entry, not loaded, not at its end, no seek or load waiting.
    void clearItem();
    void startLoad(const QByteArray& url);
    void sendStop();
    void reachedLastFrame();
    void leaveEnd();
    void setAtEnd(bool atEnd);

    mpv_handle* handle_ = nullptr;
    QString error_;
    std::atomic<bool> drainPosted_{false};

    Status status_ = Status::Unknown;
    bool paused_ = true;
    double speed_ = 1.0;
    float volume_ = 1.0f;
    bool muted_ = false;

    // The playlist entry of the current item (0: none), whether it is loaded and whether its
    // end has been reported.
    // nextStartedEntry: loading, the entry is the next one libmpv starts.
    static constexpr int64_t nextStartedEntry = -1;
    int64_t entryId_ = 0;
    int64_t startedEntry_ = 0;  // the entry libmpv started last
    bool itemLoaded_ = false;
    bool atEnd_ = false;        // the item stands at its end
    bool endReported_ = false;  // this stay at the end has been reported (itemDidPlayToEnd)
    bool seeking_ = false;      // a seek has started and has not landed yet
    bool seekPastEnd_ = false;  // the last seek asked for aims at or past the item's duration
    QTimer loadTimer_;
    std::optional<double> pendingSeek_;       // asked for before the item was loaded
    int stopsInFlight_ = 0;                   // stop commands libmpv has not answered yet
    std::optional<QByteArray> deferredLoad_;  // the item's URL, loaded once they are answered
};
