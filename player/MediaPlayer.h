#pragma once

#include <QObject>
#include <QString>

// The media player under the engine: one current item at a time, a rate, a volume and a mute
// flag, and the notices the engine observes. The program uses MpvPlayer; the engine's tests use a
// scripted player.
//
// Rate: 0.0 means not playing (paused, or standing at the end of the item); any other value is
// the playback speed while playing (play() sets it to 1.0). Changing the item does not change
// the rate, except that loadItem() leaves the player paused (see there).
//
// Notices: every change the engine makes through this interface (setRate, play, pause,
// setVolume, setMuted) emits its signal synchronously, inside the call, also when the value
// does not change; changes the player makes on its own (it pauses at the end of an item, say)
// are emitted when it reports them. All signals are emitted on the thread that owns the
// object, the GUI thread. Thread: GUI thread only.
class MediaPlayer : public QObject {
    Q_OBJECT

public:
    // What the player can do with its item.
    enum class Status {
        Unknown,      // nothing loaded yet, or still loading
        ReadyToPlay,  // the current item is loaded
        Failed,       // the current item failed to load, or the transfer of its media broke
                      // off (see itemDidPlayToEnd()); it will not play
    };
    Q_ENUM(Status)

    using QObject::QObject;
    ~MediaPlayer() override = default;

    virtual Status status() const = 0;

    // The playback rate: 0.0 while paused or at the end of the item, else the speed.
    virtual double rate() const = 0;
    // Sets the rate; 0.0 pauses, any other value plays at that speed. Emits rateChanged().
    virtual void setRate(double rate) = 0;
    // Plays at rate 1.0. Emits rateChanged().
    virtual void play() = 0;
    // Pauses (rate 0.0). Emits rateChanged().
    virtual void pause() = 0;

    // Volume from 0.0 to 1.0.
    virtual float volume() const = 0;
    // Sets the volume (clamped to 0.0..1.0). Emits volumeChanged().
    virtual void setVolume(float volume) = 0;
    virtual bool isMuted() const = 0;
    // Emits mutedChanged().
    virtual void setMuted(bool muted) = 0;

    // Replaces the current item with the media at `url` (an http or https URL; any other
    // scheme fails the item). The player is paused first when it is playing (rateChanged() is
    // emitted then), so the new item waits for play(). The outcome arrives later: status()
    // becomes ReadyToPlay (statusChanged()) or Failed (statusChanged()).
    virtual void loadItem(const QString& url) = 0;
    // Whether there is a current item (loaded, loading or at its end; not after a failure).
    virtual bool hasItem() const = 0;
    // The current item's position and duration in seconds; NaN without an item or while
    // unknown.
    virtual double itemCurrentTime() const = 0;
    virtual double itemDuration() const = 0;
    // Seeks the current item to `seconds` (before the start means the start). Without an item
    // nothing happens. seekCompleted() follows once the position has moved (maybe inside the
    // call).
    virtual void seekItem(double seconds) = 0;
    // Whether the current item stands at its end: it played (or was sought) to its end and has
    // not moved since. play() there plays nothing until the item is sought back.
    virtual bool isAtEnd() const = 0;

    // Stops playback and drops the current item; no further notices are emitted for it.
    virtual void stop() = 0;

signals:
    void statusChanged();
    void rateChanged();
    void volumeChanged();
    void mutedChanged();
    // The current item played to the end of its media and stands there. The end is where the
    // media ends, whatever length it declares (an HLS playlist that rounds its segment lengths
    // up, a sound track that outlasts the picture). Emitted once per arrival: a seek back and
    // a second run to the end is a second arrival; a seek past the end from the end is the
    // same stay, and isAtEnd() holds on. Media whose transfer broke off is never an end, at
    // whatever byte it broke: the body ended short of its length, a read failed for good, a
    // part of the media could not be had, or nothing of it could be decoded. The item fails
    // (Failed) instead, where the end would have come, or as soon as it loads when its index
    // or playlist came cut short. The player tells the two apart by what happened to the
    // transfer, never by comparing a position with the declared duration.
    void itemDidPlayToEnd();
    // A seek of the current item has landed (also the first position of a newly loaded item):
    // itemCurrentTime() and itemDuration() give the new values.
    void seekCompleted();
};
