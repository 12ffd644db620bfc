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
// The end of an item: libmpv stands at the last frame it has (eof-reached). That is the end of
// the item, wherever it stands against the duration the media declares (an HLS playlist may
// round its segment lengths up, an audio track may outlast the video), unless the transfer of
// the media broke off. libmpv stands at its last frame then too, so a break is told from an end
// by what happened to the transfer, as libmpv's log (warn level and above) and its decoders tell:
// - ffmpeg's HTTP reader said the body ended short of its length ("Stream ends prematurely")
//   and no retry followed, or its last retry failed too, or it could not reconnect;
// - the MP4 demuxer found data its index promised missing ("partial file");
// - the HLS demuxer could not open a segment, or reload its playlist;
// - nothing of the item was ever decoded (no picture and no sound).
// A retry that took up the body again where it broke leaves the transfer whole. Such a break
// fails the item at its last frame (what came before the break plays), or as soon as the item
// loads when the break came first (an index or a playlist cut short). An item that has not
// loaded within the load deadline (60 s unless set) fails too, whatever the host does. A media
// answer that turns out to be a playlist fails: only the media file itself is played, never
// an entry the answer names.
//
// ffmpeg's log lines (all of the above but the decoders) reach one libmpv handle of the process
// only: the first that started and still lives. So the process keeps a handle of its own for
// them, started before any player's (FfmpegLog), which hands each line to every player that has
// an item. libmpv hands its log lines over only after its events: the log is read to its end
// before anything that depends on it is decided (at the end of each drain), and the start of
// every file waits until the log of the one before has been read (a hook on libmpv's file
// start), so that each line counts for the item whose transfer wrote it. A file therefore
// starts only while the GUI thread runs its event loop. Lines of another player's transfer (two
// players loading at once, one of them breaking) may count for both.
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
    // ffmpeg's HTTP reader retries a broken read after 0, 1, 3 and 7 s (each wait twice the
    // last plus one, up to this many seconds), then gives up.
    static constexpr int reconnectDelayMax = 7;

    // Removes user information, every URL's query and `secret` from a log line of libmpv.
    static QString redactLogLine(const QString& line, const QString& secret);

signals:
    // The handle is about to be destroyed: free every render context made on it now.
    void handleAboutToBeDestroyed();

private:
    class FfmpegLog;

    void drainEvents();
    void handleEvent(const mpv_event& event);
    // After a drain, with every log line libmpv wrote so far read: decides the checks the drain
    // asked for and lets a waiting file start go on.
    void settleDrain();
    // The level of libmpv's messages asked for: warn, or verbose while the player's debug
    // messages are on.
    static const char* logLevel();
    // Prints one of libmpv's messages at the matching level of the program's log.
    static void printLogLine(int level, const char* prefix, const QString& text);
    // Reads one of libmpv's log lines into transfer_.
    void readLogLine(const char* prefix, const QString& text);
    // Why the current item's media broke off; empty when its transfer is whole as far as
    // known. `atLastFrame`: every read of the item has ended, so one that ended short and was
    // not retried has been given up; else only a read given up after ffmpeg's final retry
    // counts.
    QString transferBreak(bool atLastFrame) const;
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
    // libmpv stands at the item's last frame: the end or a break, decided in settleDrain().
    void reachedLastFrame();
    void decideLastFrame();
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

    // What libmpv told of the transfer of the media of the file it plays (reset when a file
    // starts).
    struct Transfer {
        QString brokeOff;        // why it broke off for good; empty while it did not
        QString shortRead;       // a read that ended short of the length, and no retry followed
        QString gaveUp;          // a read that ended short after ffmpeg's final retry
        bool lastRetry = false;  // the last retry announced was ffmpeg's final one
        bool decoded = false;    // a picture or a sound of the file has been decoded
    };
    Transfer transfer_;
    bool lastFrameCheck_ = false;        // the item stands at its last frame: settleDrain() decides
    bool loadCheck_ = false;             // the item loaded: settleDrain() fails it if it broke off
    std::optional<uint64_t> startHook_;  // a file start that waits for the log to be read
};
