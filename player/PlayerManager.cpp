#include "player/PlayerManager.h"

#include "platform/LogCategories.h"
#include "player/AppDataManager.h"
#include "player/AuthManager.h"
#include "player/MpvPlayer.h"

#include <QDebug>
#include <QTimer>
#include <QUuid>

#include <cmath>
#include <limits>
#include <optional>

namespace {

constexpr int infoTickMs = 500;
constexpr int playLogTickMs = 20000;
constexpr float infoTickSeconds = 0.5f;

QString newStudyId() {
    return QUuid::createUuid().toString(QUuid::Id128).toUpper();
}

// `seconds` as a finite float; none when it is not a number, infinite or beyond the float
// range (narrowing such a double is undefined).
std::optional<float> finiteFloat(double seconds) {
    if (!std::isfinite(seconds) || std::abs(seconds) > double(std::numeric_limits<float>::max()))
        return std::nullopt;
    return float(seconds);
}

// A seek target in whole seconds, as the engine always asks for them.
double wholeSeconds(double seconds) {
    return std::round(seconds);
}

}  // namespace

PlayerManager& PlayerManager::instance() {
    static PlayerManager* const shared = [] {
        auto factory = [] {
            return std::unique_ptr<MediaPlayer>(
                std::make_unique<MpvPlayer>(MpvPlayer::Options{.video = true, .audio = true}));
        };
        // Lives until the process ends, like the GUI thread it belongs to.
        return create(factory, Timers::Run).release();
    }();
    return *shared;
}

std::unique_ptr<PlayerManager> PlayerManager::create(PlayerFactory factory, Timers timers) {
    std::unique_ptr<PlayerManager> engine(new PlayerManager(std::move(factory), timers));
    return engine;
}

PlayerManager::PlayerManager(PlayerFactory factory, Timers timers) : factory_(std::move(factory)) {
    loadInitData();
    if (timers == Timers::Run) playerInfoSetLoop();
}

PlayerManager::~PlayerManager() {
    playerInfoSetLoopStop();
    resetPlayer();
}

void PlayerManager::setPlayLogSink(std::shared_ptr<PlayLogSink> sink) {
    sink_ = std::move(sink);
}

void PlayerManager::setSession(std::shared_ptr<PlayerSession> session) {
    session_ = std::move(session);
}

void PlayerManager::setPlayerFactory(PlayerFactory factory) {
    factory_ = std::move(factory);
}

PlayLogTimes PlayerManager::playLogTimes() const {
    return PlayLogTimes{playedTime_, playedMediaTime_, finalMediaTime_, currentTime_};
}

// Property setters: every set notifies, also when the value is unchanged.
void PlayerManager::setStatus(int value) {
    status_ = value;
    emit statusChanged(value);
}
void PlayerManager::setLoopMode(int value) {
    loopMode_ = value;
    emit loopModeChanged(value);
}
void PlayerManager::setCurrentTime(float value) {
    currentTime_ = value;
    emit currentTimeChanged(value);
}
void PlayerManager::setDuration(float value) {
    duration_ = value;
    emit durationChanged(value);
}
void PlayerManager::setRate(float value) {
    rate_ = value;
    emit rateChanged(value);
}
void PlayerManager::setVolume(float value) {
    volume_ = value;
    emit volumeChanged(value);
}
void PlayerManager::setIsMute(bool value) {
    isMute_ = value;
    emit isMuteChanged(value);
}
void PlayerManager::setPlayedTime(float value) {
    playedTime_ = value;
    emit playedTimeChanged(value);
}
void PlayerManager::setPlayedMediaTime(float value) {
    playedMediaTime_ = value;
    emit playedMediaTimeChanged(value);
}
void PlayerManager::setSavedPlayedTime(float value) {
    savedPlayedTime_ = value;
    emit savedPlayedTimeChanged(value);
}
void PlayerManager::setFinalMediaTime(float value) {
    finalMediaTime_ = value;
    emit finalMediaTimeChanged(value);
}

void PlayerManager::loadInitData() {
    AppDataManager& preferences = AppDataManager::instance();
    setLoopMode(preferences.playerLoopMode());
    setVolume(preferences.playerVolume());
    setStatus(PlayerStatusUnknown);
}

void PlayerManager::preparePlayer() {
    resetPlayer();
    std::unique_ptr<MediaPlayer> player = factory_();
    MediaPlayer* raw = player.get();
    connect(raw, &MediaPlayer::statusChanged, this, &PlayerManager::playerStatusChanged);
    connect(raw, &MediaPlayer::rateChanged, this, &PlayerManager::playerRateChanged);
    connect(raw, &MediaPlayer::volumeChanged, this, &PlayerManager::playerVolumeChanged);
    connect(raw, &MediaPlayer::mutedChanged, this, &PlayerManager::playerMutedChanged);
    connect(raw, &MediaPlayer::itemDidPlayToEnd, this, &PlayerManager::itemDidFinishPlaying);
    connect(raw, &MediaPlayer::seekCompleted, this, &PlayerManager::playerSeekCompleted);
    player_ = std::move(player);
    emit avPlayerChanged(raw);
    setStatus(PlayerStatusPrepared);
    changeVolume(AppDataManager::instance().playerVolume());
}

void PlayerManager::reloadPlayerWithUrlStr(const QString& urlString) {
    preparePlayer();
    reloadPlayerItemWithUrlStr(urlString);
}

void PlayerManager::reloadPlayerItemWithUrlStr(const QString& urlString) {
    if (!player_) return;
    resetPlayerItem();
    const std::optional<QString> mediaUrl = AuthManager::instance().authUrlStr(urlString);
    if (!mediaUrl) {
        // The stream URL itself may carry a token: it is not logged either.
        qCWarning(zuvoPlayer).noquote()
            << "Player: the lecture's stream URL is not an http(s) URL with a "
               "host; nothing is loaded";
        player_->stop();
        setStatus(PlayerStatusFailed);
        emit itemReplaced();
        return;
    }
    itemUrl_ = urlString;
    player_->loadItem(*mediaUrl);
    studyId_ = newStudyId();
    emit itemReplaced();
    sendPlayLog(QStringLiteral("start"));
}

void PlayerManager::reloadFailedItem() {
    const std::optional<QString> mediaUrl = AuthManager::instance().authUrlStr(itemUrl_);
    if (!mediaUrl) return;  // it made one when the item was first loaded
    // The same item goes on: its study id and times stay, and it resumes where it stopped.
    const float resumeAt = currentTime_;
    qCDebug(zuvoPlayer).noquote()
        << QStringLiteral("Player: the failed item is loaded again, from %1 s").arg(resumeAt);
    itemFailed_ = false;
    endHandled_ = false;
    countedPosition_.reset();
    player_->loadItem(*mediaUrl);
    // A seek before the item has loaded waits for the load.
    if (resumeAt > 0.0f) player_->seekItem(resumeAt);
    emit itemReplaced();
}

void PlayerManager::resetPlayer() {
    setPlayedTime(0.0f);
    setSavedPlayedTime(0.0f);
    itemUrl_.clear();
    itemFailed_ = false;
    if (!player_) return;
    // The old player says nothing more to the engine, and stops loading and playing at once.
    disconnect(player_.get(), nullptr, this, nullptr);
    player_->stop();
    std::unique_ptr<MediaPlayer> old = std::move(player_);
    emit avPlayerChanged(nullptr);
    old.reset();
}

void PlayerManager::resetPlayerItem() {
    setPlayedTime(0.0f);
    setSavedPlayedTime(0.0f);
    // Each item has its own study id: its logs start from nothing, and no position of an
    // earlier item reaches it. The position and duration are zeroed without a notice: the
    // window keeps its picture of them until the new item reports its own (its first landed
    // position or playing tick).
    setPlayedMediaTime(0.0f);
    setFinalMediaTime(0.0f);
    currentTime_ = 0.0f;
    duration_ = 0.0f;
    endHandled_ = false;
    itemUrl_.clear();
    itemFailed_ = false;
    countedPosition_.reset();
}

void PlayerManager::play() {
    if (!player_) return;
    if (itemFailed_ && !itemUrl_.isEmpty()) reloadFailedItem();
    // An item standing at its end plays again from its start.
    else if (player_->hasItem() && player_->isAtEnd())
        player_->seekItem(0.0);
    player_->play();
    player_->setMuted(false);
}

void PlayerManager::pause() {
    if (!player_) return;
    setStatus(PlayerStatusPaused);
    player_->pause();
}

void PlayerManager::stop() {
    if (!player_) return;
    player_->pause();
    setStatus(PlayerStatusStopped);
}

void PlayerManager::playOrPause() {
    if (status_ == PlayerStatusPaused || status_ == PlayerStatusFailed)
        play();
    else
        pause();
}

void PlayerManager::addCurrentTime(float seconds) {
    if (!player_ || !player_->hasItem()) return;
    const double target = player_->itemCurrentTime() + wholeSeconds(seconds);
    if (!std::isfinite(target)) return;
    player_->seekItem(target);
}

void PlayerManager::changeCurrentTime(float seconds) {
    if (!player_ || !player_->hasItem() || !std::isfinite(seconds)) return;
    player_->seekItem(wholeSeconds(seconds));
}

void PlayerManager::changeRate(float newRate) {
    // The property first: the rate notice of the player's change compares with the new choice.
    setRate(newRate);
    if (player_) player_->setRate(newRate);
}

void PlayerManager::changeVolume(float newVolume) {
    if (std::isnan(newVolume)) return;
    const float volume = std::clamp(newVolume, 0.0f, 1.0f);
    if (player_) player_->setVolume(volume);
    AppDataManager::instance().playerVolumeSet(volume);
}

void PlayerManager::muteToggle() {
    if (player_) player_->setMuted(!player_->isMuted());
}

void PlayerManager::loopModeToggle() {
    setLoopMode(loopMode_ == PlayerLoopModeOff ? PlayerLoopModeContinuous : PlayerLoopModeOff);
    AppDataManager::instance().playerLoopModeSet(loopMode_);
}

void PlayerManager::playerInfoSetLoop() {
    if (playerInfoTimer_) playerInfoSetLoopStop();
    const auto start = [this](int intervalMs, void (PlayerManager::*tick)()) {
        auto timer = std::make_unique<QTimer>(this);  // a child too: findable, dropped first
        timer->setObjectName(QStringLiteral("PlayerManager timer %1 ms").arg(intervalMs));
        timer->setInterval(intervalMs);
        connect(timer.get(), &QTimer::timeout, this, tick);
        timer->start();
        return timer;
    };
    playerInfoTimer_ = start(infoTickMs, &PlayerManager::playerInfoSet);
    playLogTimer_ = start(playLogTickMs, &PlayerManager::playLogSet);
}

void PlayerManager::playerInfoSetLoopStop() {
    playerInfoTimer_.reset();
    playLogTimer_.reset();
}

void PlayerManager::playerInfoSet() {
    if (status_ != PlayerStatusPlaying) return;
    // Only a tick in which the position moved forward was played: an item still loading, or
    // stalled waiting for its media, counts nothing, whatever the player's rate says.
    const double position = player_ ? player_->itemCurrentTime() : NAN;
    const bool moved = std::isfinite(position) && countedPosition_ && position > *countedPosition_;
    if (std::isfinite(position)) countedPosition_ = position;
    if (moved) {
        // While no rate is chosen (0.0) the player plays at 1.0.
        const float chosenRate = rate_ != 0.0f ? rate_ : 1.0f;
        setPlayedTime(playedTime_ + infoTickSeconds / chosenRate);
        setPlayedMediaTime(playedMediaTime_ + infoTickSeconds);
    }
    refreshPositionAndDuration();
    if (currentTime_ > finalMediaTime_) setFinalMediaTime(currentTime_);
}

void PlayerManager::refreshPositionAndDuration() {
    // A position or duration the player does not know (yet) keeps the last known one.
    setCurrentTime(finiteFloat(player_ ? player_->itemCurrentTime() : NAN).value_or(currentTime_));
    setDuration(finiteFloat(player_ ? player_->itemDuration() : NAN).value_or(duration_));
}

void PlayerManager::playLogSet() {
    if (status_ == PlayerStatusPlaying) sendPlayLog(QStringLiteral("update"));
}

void PlayerManager::finishPlaying() {
    sendPlayLog(QStringLiteral("finish"));
}

void PlayerManager::nextPlay() {
    if (AppDataManager::instance().playerLoopMode() != PlayerLoopModeContinuous) return;
    if (!session_) return;
    session_->next();
    const std::optional<QString> url = session_->currentURLStr();
    if (!url) {
        qCWarning(zuvoPlayer).noquote() << "Player: the play list has no next lecture";
        return;
    }
    session_->reloadPlayLoginfo(qint64(session_->currentIndex()));
    reloadPlayerItemWithUrlStr(*url);
    play();
}

void PlayerManager::playerStatusChanged() {
    if (!player_) return;
    const MediaPlayer::Status playerStatus = player_->status();
    qCDebug(zuvoPlayer).noquote()
        << QStringLiteral("==== avPlayer.status:%1").arg(int(playerStatus));
    // The player logs why its item failed.
    if (playerStatus == MediaPlayer::Status::Failed) {
        itemFailed_ = true;
        setStatus(PlayerStatusFailed);
    } else if (playerStatus == MediaPlayer::Status::Unknown)
        setStatus(PlayerStatusUnknown);
}

void PlayerManager::playerRateChanged() {
    if (!player_) return;
    // play() always sets the player's rate to 1.0: keep a chosen rate across it. While no
    // rate is chosen (0.0) the player plays at 1.0 instead of being paused again.
    if (player_->rate() == 1.0 && rate_ != 1.0f && rate_ != 0.0f) player_->setRate(rate_);
    const double playerRate = player_->rate();
    // A player without an item (its load failed, its media broke off, or its URL loaded
    // nothing) plays nothing: the failure stays visible, and no played time or "update" is
    // counted for it.
    if (!player_->hasItem()) return;
    if (playerRate > 0.0)
        setStatus(PlayerStatusPlaying);
    else if (playerRate == 0.0)
        setStatus(PlayerStatusPaused);
}

void PlayerManager::playerVolumeChanged() {
    if (!player_) return;
    qCDebug(zuvoPlayer).noquote()
        << QStringLiteral("==== avPlayer.volume:%1").arg(player_->volume(), 0, 'f', 6);
    setVolume(player_->volume());
}

void PlayerManager::playerMutedChanged() {
    if (!player_) return;
    qCDebug(zuvoPlayer).noquote()
        << QStringLiteral("==== avPlayer.muted:%1").arg(int(player_->isMuted()));
    setIsMute(player_->isMuted());
}

void PlayerManager::itemDidFinishPlaying() {
    // One arrival at the end is handled once; the next one follows a seek or a new item. A
    // notice while the player does not stand at an end (a late one of an item already left)
    // is no arrival.
    if (endHandled_ || !player_ || !player_->isAtEnd()) return;
    endHandled_ = true;
    finishPlaying();
    nextPlay();
}

void PlayerManager::playerSeekCompleted() {
    if (!player_) return;
    // The position moved without playing: the window shows it at once, nothing is counted.
    endHandled_ = false;
    const double position = player_->itemCurrentTime();
    countedPosition_ = std::isfinite(position) ? std::optional(position) : std::nullopt;
    refreshPositionAndDuration();
}

void PlayerManager::sendPlayLog(const QString& action) {
    if (sink_) sink_->sendPlayerLogWithAction(action, studyId_, playLogTimes());
}
