#pragma once

#include "player/MediaPlayer.h"

#include <QString>
#include <QStringList>

#include <cmath>
#include <memory>

// A scripted media player for the engine's tests. It records every call the engine makes in a
// journal shared by all players of one test (so a replaced, destroyed player's calls stay
// readable), behaves as the interface promises (synchronous notices for the engine's changes,
// loadItem pauses a playing player, nothing plays while the item stands at its end, a seek
// lands inside the call), and lets the test play the parts of the media: the item becoming
// ready or failing, its position, its end.
class FakeMediaPlayer final : public MediaPlayer {
public:
    struct Journal {
        QStringList calls;  // "p<n> <call>", n = the player's number from 1
        int made = 0;
    };

    explicit FakeMediaPlayer(std::shared_ptr<Journal> journal)
        : journal_(std::move(journal)), number_(++journal_->made) {
        record(QStringLiteral("made"));
    }
    ~FakeMediaPlayer() override { record(QStringLiteral("destroyed")); }

    Status status() const override { return status_; }
    double rate() const override { return atEnd_ ? 0.0 : rate_; }
    void setRate(double rate) override {
        record(QStringLiteral("rate %1").arg(rate));
        rate_ = rate;
        emit rateChanged();
    }
    void play() override {
        record(QStringLiteral("play"));
        rate_ = 1.0;
        emit rateChanged();
    }
    void pause() override {
        record(QStringLiteral("pause"));
        rate_ = 0.0;
        emit rateChanged();
    }
    float volume() const override { return volume_; }
    void setVolume(float volume) override {
        record(QStringLiteral("volume %1").arg(volume));
        volume_ = volume;
        emit volumeChanged();
    }
    bool isMuted() const override { return muted_; }
    void setMuted(bool muted) override {
        record(QStringLiteral("muted %1").arg(muted));
        muted_ = muted;
        emit mutedChanged();
    }
    void loadItem(const QString& url) override {
        record(QStringLiteral("load ") + url);
        hasItem_ = true;
        atEnd_ = false;
        position_ = NAN;
        length_ = NAN;
        if (rate_ != 0.0) {
            rate_ = 0.0;
            emit rateChanged();
        }
    }
    bool hasItem() const override { return hasItem_; }
    double itemCurrentTime() const override { return hasItem_ ? position_ : NAN; }
    double itemDuration() const override { return hasItem_ ? length_ : NAN; }
    void seekItem(double seconds) override {
        record(QStringLiteral("seek %1").arg(seconds));
        position_ = seconds;
        const bool wasAtEnd = atEnd_;
        atEnd_ = false;
        emit seekCompleted();
        if (wasAtEnd && rate_ != 0.0) emit rateChanged();  // plays on from the new position
    }
    bool isAtEnd() const override { return atEnd_; }
    void stop() override {
        record(QStringLiteral("stop"));
        hasItem_ = false;
        atEnd_ = false;
        if (!noisyStop_) return;
        rate_ = 0.0;
        status_ = Status::Unknown;
        emit rateChanged();
        emit statusChanged();
        emit itemDidPlayToEnd();
    }
    // Makes stop() say everything it can on the way out (which must not reach an engine that
    // is replacing this player).
    void setNoisyStop() { noisyStop_ = true; }

    // The media's side.
    void setPosition(double seconds, double duration) {
        position_ = seconds;
        length_ = duration;
    }
    // The item reports a landed position (as a newly loaded item reports its first one).
    void land(double seconds, double duration) {
        setPosition(seconds, duration);
        emit seekCompleted();
    }
    // The item plays on by `seconds`.
    void advance(double seconds) { position_ += seconds; }
    void setStatus(Status status) {
        status_ = status;
        emit statusChanged();
    }
    // The item arrives at its end: it stands there, playing nothing (its rate reads 0), and
    // says so once.
    void reachEnd() {
        position_ = length_;
        atEnd_ = true;
        emit rateChanged();
        emit itemDidPlayToEnd();
    }
    // The player repeats its notice of the end (as one reporting the end twice would).
    void repeatEndNotice() { emit itemDidPlayToEnd(); }
    // The item's media breaks off while it plays: the item fails and is gone, and the player
    // stops playing.
    void breakOff() {
        hasItem_ = false;
        atEnd_ = false;
        status_ = Status::Failed;
        emit statusChanged();
        rate_ = 0.0;
        emit rateChanged();
    }

private:
    void record(const QString& call) {
        journal_->calls << QStringLiteral("p%1 %2").arg(number_).arg(call);
    }

    std::shared_ptr<Journal> journal_;
    int number_;
    Status status_ = Status::Unknown;
    double rate_ = 0.0;
    float volume_ = 1.0f;
    bool muted_ = false;
    bool hasItem_ = false;
    bool noisyStop_ = false;
    bool atEnd_ = false;
    double position_ = NAN;
    double length_ = NAN;
};
