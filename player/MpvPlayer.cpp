#include "player/MpvPlayer.h"

#include "native/ZuvoPlayerUtil.h"
#include "platform/LogCategories.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>
#include <QRegularExpression>
#include <QThreadPool>
#include <QUrl>

#include <mpv/client.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <utility>

namespace {

// The mpv properties this player reads, sets or observes.
namespace property {
constexpr char pause[] = "pause";
constexpr char speed[] = "speed";
constexpr char volume[] = "volume";
constexpr char mute[] = "mute";
constexpr char eofReached[] = "eof-reached";
constexpr char timePos[] = "time-pos";
constexpr char duration[] = "duration";
constexpr char videoOutParams[] = "video-out-params";
constexpr char audioParams[] = "audio-params";
}  // namespace property

// reply_userdata of the observed properties.
enum Observed : uint64_t {
    ObservedPause = 1,
    ObservedSpeed,
    ObservedVolume,
    ObservedMute,
    ObservedEof,
    ObservedVideoOut,  // available once a picture has been decoded
    ObservedAudio      // available once a sound has been decoded
};

// reply_userdata of the player's stop commands.
constexpr uint64_t ReplyStop = 100;
// reply_userdata of the hook on the start of each file.
constexpr uint64_t ReplyStartHook = 101;

constexpr std::chrono::milliseconds defaultLoadDeadline{60000};

// libmpv's speed range.
constexpr double minSpeed = 0.01;
constexpr double maxSpeed = 100.0;

}  // namespace

// The libmpv handle that receives ffmpeg's log lines for the whole process, and the players it
// hands them to. GUI thread (its wakeup callback aside).
class MpvPlayer::FfmpegLog {
public:
    // The process's log; started, when it is first asked for, before the caller's handle.
    static FfmpegLog& instance() {
        static FfmpegLog* log = new FfmpegLog;  // goes with the application object
        return *log;
    }

    void add(MpvPlayer* player) { players_.push_back(player); }
    void remove(MpvPlayer* player) { std::erase(players_, player); }

    // Prints every line libmpv has for it so far and hands each to the players with an item.
    void drain() {
        posted_ = false;
        while (handle_) {
            mpv_event* event = mpv_wait_event(handle_, 0);
            if (event->event_id == MPV_EVENT_NONE) break;
            if (event->event_id != MPV_EVENT_LOG_MESSAGE) continue;
            const auto* message = static_cast<const mpv_event_log_message*>(event->data);
            const QString text = QString::fromUtf8(message->text).trimmed();
            MpvPlayer::printLogLine(message->log_level, message->prefix, text);
            for (MpvPlayer* player : players_)
                if (player->hasItem()) player->readLogLine(message->prefix, text);
        }
    }

private:
    FfmpegLog() : handle_(mpv_create()) {
        if (!handle_) return;
        for (const char* option :
             {"config", "load-scripts", "ytdl", "input-default-bindings", "input-vo-keyboard"})
            mpv_set_option_string(handle_, option, "no");
        mpv_set_option_string(handle_, "idle", "yes");
        mpv_set_option_string(handle_, "vo", "null");
        mpv_set_option_string(handle_, "ao", "null");
        // The same level as the players' own lines (see there).
        mpv_request_log_messages(handle_, MpvPlayer::logLevel());
        mpv_set_wakeup_callback(
            handle_,
            [](void* context) {
                auto* self = static_cast<FfmpegLog*>(context);
                if (self->posted_.exchange(true) || !QCoreApplication::instance()) return;
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [self] { self->drain(); }, Qt::QueuedConnection);
            },
            this);
        if (mpv_initialize(handle_) < 0) {
            mpv_set_wakeup_callback(handle_, nullptr, nullptr);
            mpv_terminate_destroy(handle_);
            handle_ = nullptr;
            return;
        }
        // Once the application object goes, every player has gone.
        qAddPostRoutine([] {
            FfmpegLog& log = instance();
            if (!log.handle_) return;
            mpv_set_wakeup_callback(log.handle_, nullptr, nullptr);
            mpv_terminate_destroy(std::exchange(log.handle_, nullptr));
        });
    }

    mpv_handle* handle_;
    std::atomic<bool> posted_{false};
    std::vector<MpvPlayer*> players_;
};

std::vector<MpvPlayer::Setting> MpvPlayer::settings(const Options& options) {
    std::vector<Setting> list = {
        {"config", "no", true},
        {"load-scripts", "no", true},
        {"ytdl", "no", true},
        {"input-default-bindings", "no", true},
        {"input-vo-keyboard", "no", true},
        {"osc", "no", false},
        {"load-stats-overlay", "no", false},
        {"load-osd-console", "no", false},
        {"load-console", "no", false},
        {"load-auto-profiles", "no", false},
        {"tls-verify", "yes", true},
        // ffmpeg's HTTP reader retries a broken read while its wait stays within
        // reconnect_delay_max (reconnectDelayMax).
        {"stream-lavf-o", "protocol_whitelist=[http,https,tcp,tls,crypto],reconnect_delay_max=7",
         true},
        {"network-timeout", "60", true},
        {"idle", "yes", true},
        {"keep-open", "yes", true},
        {"pause", "yes", true},
        // Without a render context (no window drew yet, or none can) libmpv would fail the
        // item: it plays on unseen instead.
        {"vo", options.video ? "libmpv,null" : "null", true},
    };
    if (!options.audio) list.push_back({"ao", "null", true});
    return list;
}

MpvPlayer::MpvPlayer(const Options& options, QObject* parent) : MediaPlayer(parent) {
    loadTimer_.setSingleShot(true);
    loadTimer_.setInterval(defaultLoadDeadline);
    connect(&loadTimer_, &QTimer::timeout, this, [this] {
        failItem(QStringLiteral("the media did not load within %1 s")
                     .arg(double(loadTimer_.interval()) / 1000.0));
    });
    // libmpv refuses to create a handle unless numbers are read and printed with a "." (Qt
    // sets the user's locale when the application starts).
    std::setlocale(LC_NUMERIC, "C");
    // Before this player's handle starts, so that ffmpeg's lines go to the process's log.
    FfmpegLog::instance().add(this);
    handle_ = mpv_create();
    if (!handle_) {
        error_ = QStringLiteral("libmpv could not create a player");
        return;
    }
    for (const Setting& option : settings(options)) {
        const int rc = mpv_set_option_string(handle_, option.name, option.value);
        if (rc < 0 && option.required) {
            error_ = QStringLiteral("libmpv refused the option %1: %2")
                         .arg(QLatin1String(option.name), QLatin1String(mpv_error_string(rc)));
            mpv_terminate_destroy(handle_);
            handle_ = nullptr;
            return;
        }
    }
    // The end of an item is judged from warn and error lines of ffmpeg's: the level is never
    // above warn; libmpv's own traces come too when the player's are asked for
    // (zuvo.player.debug). What reaches the program's log is decided where they are printed.
    mpv_request_log_messages(handle_, logLevel());
    // Each file starts once the log lines of the one before have been read.
    mpv_hook_add(handle_, ReplyStartHook, "on_before_start_file", 0);
    mpv_observe_property(handle_, ObservedPause, property::pause, MPV_FORMAT_FLAG);
    mpv_observe_property(handle_, ObservedSpeed, property::speed, MPV_FORMAT_DOUBLE);
    mpv_observe_property(handle_, ObservedVolume, property::volume, MPV_FORMAT_DOUBLE);
    mpv_observe_property(handle_, ObservedMute, property::mute, MPV_FORMAT_FLAG);
    mpv_observe_property(handle_, ObservedEof, property::eofReached, MPV_FORMAT_FLAG);
    mpv_observe_property(handle_, ObservedVideoOut, property::videoOutParams, MPV_FORMAT_NODE);
    mpv_observe_property(handle_, ObservedAudio, property::audioParams, MPV_FORMAT_NODE);
    // Called on any of libmpv's threads: only post one drain to the GUI thread.
    mpv_set_wakeup_callback(
        handle_,
        [](void* context) {
            auto* self = static_cast<MpvPlayer*>(context);
            if (self->drainPosted_.exchange(true)) return;
            QMetaObject::invokeMethod(self, &MpvPlayer::drainEvents, Qt::QueuedConnection);
        },
        this);
    const int rc = mpv_initialize(handle_);
    if (rc < 0) {
        error_ =
            QStringLiteral("libmpv could not start: %1").arg(QLatin1String(mpv_error_string(rc)));
        mpv_set_wakeup_callback(handle_, nullptr, nullptr);
        mpv_terminate_destroy(handle_);
        handle_ = nullptr;
    }
}

MpvPlayer::~MpvPlayer() {
    FfmpegLog::instance().remove(this);
    emit handleAboutToBeDestroyed();
    if (!handle_) return;
    // After this returns libmpv calls no callback of ours any more.
    mpv_set_wakeup_callback(handle_, nullptr, nullptr);
    mpv_handle* handle = handle_;
    handle_ = nullptr;
    if (startHook_) mpv_hook_continue(handle, *startHook_);
    const char* stopCommand[] = {"stop", nullptr};
    mpv_command_async(handle, 0, stopCommand);  // silent at once, gone later
    // Shutting libmpv down joins its threads and closes its connections: not on the GUI thread
    // while the program runs (the thread pool is joined when the application object goes).
    if (QCoreApplication::instance())
        QThreadPool::globalInstance()->start([handle] { mpv_terminate_destroy(handle); });
    else
        mpv_terminate_destroy(handle);
}

double MpvPlayer::rate() const {
    // libmpv unpaused at the end of an item plays nothing.
    return paused_ || atEnd_ ? 0.0 : speed_;
}

void MpvPlayer::setLoadDeadline(std::chrono::milliseconds deadline) {
    loadTimer_.setInterval(deadline);
}

void MpvPlayer::setAtEnd(bool atEnd) {
    if (atEnd == atEnd_) return;
    atEnd_ = atEnd;
    if (!paused_) emit rateChanged();
}

void MpvPlayer::setPaused(bool paused) {
    paused_ = paused;
    if (!handle_) return;
    int flag = paused ? 1 : 0;
    mpv_set_property(handle_, property::pause, MPV_FORMAT_FLAG, &flag);
}

void MpvPlayer::setSpeed(double speed) {
    speed_ = speed;
    if (!handle_) return;
    mpv_set_property(handle_, property::speed, MPV_FORMAT_DOUBLE, &speed);
}

void MpvPlayer::setRate(double rate) {
    if (rate == 0.0 || std::isnan(rate) || rate < 0.0) {
        // libmpv plays no backwards or stopped speed: those pause.
        setPaused(true);
    } else {
        setSpeed(std::clamp(rate, minSpeed, maxSpeed));
        setPaused(false);
    }
    emit rateChanged();
}

void MpvPlayer::play() {
    setRate(1.0);
}

void MpvPlayer::pause() {
    setPaused(true);
    emit rateChanged();
}

void MpvPlayer::setVolume(float volume) {
    volume_ = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
    if (handle_) {
        double percent = double(volume_) * 100.0;
        mpv_set_property(handle_, property::volume, MPV_FORMAT_DOUBLE, &percent);
    }
    emit volumeChanged();
}

void MpvPlayer::setMuted(bool muted) {
    muted_ = muted;
    if (handle_) {
        int flag = muted ? 1 : 0;
        mpv_set_property(handle_, property::mute, MPV_FORMAT_FLAG, &flag);
    }
    emit mutedChanged();
}

void MpvPlayer::clearItem() {
    entryId_ = 0;
    itemLoaded_ = false;
    atEnd_ = false;
    endReported_ = false;
    seeking_ = false;
    seekPastEnd_ = false;
    lastFrameCheck_ = false;
    loadCheck_ = false;
    loadTimer_.stop();
    pendingSeek_.reset();
    deferredLoad_.reset();
}

void MpvPlayer::loadItem(const QString& url) {
    clearItem();
    const QString scheme = QUrl(url).scheme().toLower();
    if (!handle_) {
        failItem(error_);
        return;
    }
    if (scheme != u"http" && scheme != u"https") {
        failItem(QStringLiteral("only http and https media are played"));
        return;
    }
    // libmpv would start the new item at once: it waits for play().
    if (!paused_) {
        setPaused(true);
        emit rateChanged();
    }
    entryId_ = nextStartedEntry;
    loadTimer_.start();
    // libmpv may run an asynchronous command after a later synchronous one: a stop still on
    // its way would stop this item. The load waits for it.
    if (stopsInFlight_ > 0)
        deferredLoad_ = url.toUtf8();
    else
        startLoad(url.toUtf8());
}

void MpvPlayer::startLoad(const QByteArray& url) {
    const char* command[] = {"loadfile", url.constData(), "replace", nullptr};
    mpv_node result;
    const int rc = mpv_command_ret(handle_, command, &result);
    if (rc < 0) {
        failItem(QLatin1String(mpv_error_string(rc)));
        return;
    }
    if (result.format == MPV_FORMAT_NODE_MAP) {
        for (int i = 0; i < result.u.list->num; ++i) {
            if (qstrcmp(result.u.list->keys[i], "playlist_entry_id") == 0 &&
                result.u.list->values[i].format == MPV_FORMAT_INT64)
                entryId_ = result.u.list->values[i].u.int64;
        }
    }
    mpv_free_node_contents(&result);
}

void MpvPlayer::sendStop() {
    const char* command[] = {"stop", nullptr};
    if (mpv_command_async(handle_, ReplyStop, command) >= 0) ++stopsInFlight_;
}

bool MpvPlayer::hasItem() const {
    return entryId_ != 0;
}

double MpvPlayer::readDouble(const char* name) const {
    double value = NAN;
    if (!handle_ || mpv_get_property(handle_, name, MPV_FORMAT_DOUBLE, &value) < 0) return NAN;
    return value;
}

double MpvPlayer::itemCurrentTime() const {
    if (!itemLoaded_) return NAN;
    // libmpv stands at the end of a file it could not decode a frame of, and gives the whole
    // length as its position: the item has not left its start.
    int64_t width = 0;
    int64_t rate = 0;
    if (mpv_get_property(handle_, "video-out-params/w", MPV_FORMAT_INT64, &width) < 0 &&
        mpv_get_property(handle_, "audio-params/samplerate", MPV_FORMAT_INT64, &rate) < 0)
        return 0.0;
    return readDouble(property::timePos);
}

double MpvPlayer::itemDuration() const {
    return itemLoaded_ ? readDouble(property::duration) : NAN;
}

void MpvPlayer::seekItem(double seconds) {
    if (!hasItem() || std::isnan(seconds)) return;
    // libmpv reads a negative absolute target from the end of the file; before the start is the
    // start.
    const double target = std::max(seconds, 0.0);
    if (!itemLoaded_) {
        setAtEnd(false);
        pendingSeek_ = target;  // libmpv seeks only in a loaded file
        return;
    }
    // libmpv (keep-open) lands a seek at or past the duration at the last frame. Standing at
    // the end, such a seek does not leave it; any other seek leaves it at once: a play() right
    // after the seek plays from the target.
    const double duration = readDouble(property::duration);
    seekPastEnd_ = std::isfinite(duration) && target >= duration;
    if (!seekPastEnd_) setAtEnd(false);
    const QByteArray text = QByteArray::number(target, 'f', 3);
    const char* command[] = {"seek", text.constData(), "absolute", nullptr};
    mpv_command_async(handle_, 0, command);
}

void MpvPlayer::stop() {
    clearItem();
    if (!handle_) return;
    sendStop();
}

void MpvPlayer::failItem(const QString& reason, StopMedia stopMedia) {
    // Nothing of the failed item goes on loading or playing (nor what a playlist named). A
    // load still waiting for earlier stops never reached libmpv.
    const bool sendsStop = stopMedia == StopMedia::Yes && hasItem() && handle_ && !deferredLoad_;
    clearItem();
    if (sendsStop) sendStop();
    status_ = Status::Failed;
    qCWarning(zuvoPlayer).noquote() << "Player: the item failed:" << reason;
    emit statusChanged();
}

void MpvPlayer::drainEvents() {
    drainPosted_ = false;
    QPointer<MpvPlayer> alive(this);
    while (alive && handle_) {
        mpv_event* event = mpv_wait_event(handle_, 0);
        if (event->event_id == MPV_EVENT_NONE) break;
        handleEvent(*event);
    }
    if (alive && handle_) settleDrain();
}

void MpvPlayer::settleDrain() {
    QPointer<MpvPlayer> alive(this);
    // ffmpeg's lines written so far, this item's among them.
    FfmpegLog::instance().drain();
    if (!alive || !handle_) return;
    if (std::exchange(loadCheck_, false) && itemLoaded_) {
        // An index or a playlist cut short: what loaded is not the media.
        const QString broke = transferBreak(false);
        if (!broke.isEmpty())
            failItem(QStringLiteral("the media broke off while it loaded: ") + broke);
    }
    if (!alive) return;
    if (std::exchange(lastFrameCheck_, false) && itemLoaded_) decideLastFrame();
    if (!alive || !handle_ || !startHook_) return;
    // Every line of the file before has been read: the next one starts with a transfer of its
    // own.
    transfer_ = {};
    mpv_hook_continue(handle_, *std::exchange(startHook_, std::nullopt));
}

void MpvPlayer::handleEvent(const mpv_event& event) {
    switch (event.event_id) {
        case MPV_EVENT_HOOK: {
            const auto* hook = static_cast<const mpv_event_hook*>(event.data);
            // Goes on once the drain has read the log (settleDrain()).
            if (event.reply_userdata == ReplyStartHook) {
                if (startHook_) mpv_hook_continue(handle_, *startHook_);
                startHook_ = hook->id;
            } else {
                mpv_hook_continue(handle_, hook->id);
            }
            break;
        }
        case MPV_EVENT_START_FILE: {
            const auto* started = static_cast<const mpv_event_start_file*>(event.data);
            if (entryId_ == nextStartedEntry) entryId_ = started->playlist_entry_id;
            startedEntry_ = started->playlist_entry_id;
            break;
        }
        case MPV_EVENT_FILE_LOADED: {
            // Only the load of the current item counts, not that of one it replaced.
            if (!hasItem() || itemLoaded_ || startedEntry_ != entryId_) break;
            itemLoaded_ = true;
            atEnd_ = false;
            endReported_ = false;
            loadTimer_.stop();
            loadCheck_ = true;
            if (pendingSeek_) {
                const double target = *pendingSeek_;
                pendingSeek_.reset();
                seekItem(target);
            }
            status_ = Status::ReadyToPlay;
            emit statusChanged();
            break;
        }
        case MPV_EVENT_END_FILE: {
            const auto* ended = static_cast<const mpv_event_end_file*>(event.data);
            if (!hasItem() || ended->playlist_entry_id != entryId_) break;  // an earlier item
            if (ended->reason == MPV_END_FILE_REASON_ERROR) {
                // libmpv has ended the file and plays nothing else: nothing to stop.
                failItem(QLatin1String(mpv_error_string(ended->error)), StopMedia::No);
            } else if (ended->reason == MPV_END_FILE_REASON_REDIRECT) {
                failItem(QStringLiteral("the media is a playlist; only media files are played"));
            } else if (ended->reason == MPV_END_FILE_REASON_EOF) {
                if (itemLoaded_)
                    reachedLastFrame();
                else
                    failItem(QStringLiteral("the media ended before it loaded"));
            }
            break;
        }
        case MPV_EVENT_COMMAND_REPLY:
            if (event.reply_userdata == ReplyStop && stopsInFlight_ > 0 && --stopsInFlight_ == 0 &&
                deferredLoad_) {
                const QByteArray url = *deferredLoad_;
                deferredLoad_.reset();
                startLoad(url);
            }
            break;
        case MPV_EVENT_SEEK:
            // A seek has started (libmpv may refuse one, in a stream it cannot seek in, say):
            // the playback restart that follows is where it lands.
            if (itemLoaded_) seeking_ = true;
            break;
        case MPV_EVENT_PLAYBACK_RESTART: {
            // After a load and after every seek: the position has landed.
            if (!itemLoaded_) break;
            const bool sought = std::exchange(seeking_, false);
            const bool pastEnd = sought && std::exchange(seekPastEnd_, false);
            QPointer<MpvPlayer> alive(this);
            emit seekCompleted();
            if (!alive || !sought || !itemLoaded_) break;
            // eof-reached is reported only when it changes, and libmpv may set it after this
            // event or clear and set it again unseen: a seek to the end lands at the end.
            int eof = 0;
            mpv_get_property(handle_, property::eofReached, MPV_FORMAT_FLAG, &eof);
            if (pastEnd || eof)
                reachedLastFrame();
            else
                leaveEnd();
            break;
        }
        case MPV_EVENT_PROPERTY_CHANGE: {
            const auto* change = static_cast<const mpv_event_property*>(event.data);
            const bool isFlag = change->format == MPV_FORMAT_FLAG;
            const bool isDouble = change->format == MPV_FORMAT_DOUBLE;
            const int flag = isFlag ? *static_cast<const int*>(change->data) : 0;
            const double number = isDouble ? *static_cast<const double*>(change->data) : NAN;
            switch (event.reply_userdata) {
                case ObservedPause:
                    if (isFlag && bool(flag) != paused_) {
                        paused_ = flag;
                        emit rateChanged();
                    }
                    break;
                case ObservedSpeed:
                    if (isDouble && number != speed_) {
                        speed_ = number;
                        if (!paused_) emit rateChanged();
                    }
                    break;
                case ObservedVolume:
                    if (isDouble && float(number / 100.0) != volume_) {
                        volume_ = std::clamp(float(number / 100.0), 0.0f, 1.0f);
                        emit volumeChanged();
                    }
                    break;
                case ObservedMute:
                    if (isFlag && bool(flag) != muted_) {
                        muted_ = flag;
                        emit mutedChanged();
                    }
                    break;
                case ObservedVideoOut:
                case ObservedAudio:
                    if (change->format != MPV_FORMAT_NONE) transfer_.decoded = true;
                    break;
                case ObservedEof:
                    // Each arrival at the last frame once; a seek back leaves it. While a seek
                    // is on its way its landing decides.
                    if (!isFlag || !itemLoaded_ || seeking_) break;
                    if (flag)
                        reachedLastFrame();
                    else
                        leaveEnd();
                    break;
                default:
                    break;
            }
            break;
        }
        case MPV_EVENT_LOG_MESSAGE: {
            const auto* message = static_cast<const mpv_event_log_message*>(event.data);
            const QString text = QString::fromUtf8(message->text).trimmed();
            printLogLine(message->log_level, message->prefix, text);
            readLogLine(message->prefix, text);
            break;
        }
        default:
            break;
    }
}

void MpvPlayer::leaveEnd() {
    lastFrameCheck_ = false;
    endReported_ = false;
    setAtEnd(false);
}

void MpvPlayer::reachedLastFrame() {
    if (atEnd_) return;  // standing there already
    // The log lines that tell how the transfer went may still wait behind this event.
    lastFrameCheck_ = true;
}

void MpvPlayer::decideLastFrame() {
    if (atEnd_) return;
    // libmpv stands at the last frame it got also when the transfer broke off: a failure, not
    // an end.
    const QString broke = transferBreak(true);
    if (!broke.isEmpty()) {
        failItem(QStringLiteral("the media broke off: ") + broke);
        return;
    }
    setAtEnd(true);
    // A seek past the end that lands there again is the same stay, not a new arrival.
    if (std::exchange(endReported_, true)) return;
    emit itemDidPlayToEnd();
}

const char* MpvPlayer::logLevel() {
    return zuvoPlayer().isDebugEnabled() ? "v" : "warn";
}

void MpvPlayer::printLogLine(int level, const char* prefix, const QString& text) {
    const QString line = QStringLiteral("libmpv [%1] %2").arg(QString::fromUtf8(prefix), text);
    const QString redacted = redactLogLine(line, ZuvoPlayerUtil::getCredential());
    if (level <= MPV_LOG_LEVEL_ERROR)
        qCCritical(zuvoPlayer).noquote() << redacted;
    else if (level <= MPV_LOG_LEVEL_WARN)
        qCWarning(zuvoPlayer).noquote() << redacted;
    else if (level <= MPV_LOG_LEVEL_INFO)
        qCInfo(zuvoPlayer).noquote() << redacted;
    else
        qCDebug(zuvoPlayer).noquote() << redacted;
}

void MpvPlayer::readLogLine(const char* prefix, const QString& text) {
    // ffmpeg's HTTP reader (its lines start with the protocol's name).
    static const QRegularExpression shortRead(
        QStringLiteral("^https?: Stream ends prematurely at \\d+, should be \\d+"));
    static const QRegularExpression retry(
        QStringLiteral("^https?: Will reconnect at \\d+ in (\\d+) second"));
    static const QRegularExpression noReconnect(
        QStringLiteral("^https?: Failed to reconnect at \\d+"));
    // The demuxers: data an MP4 index promised is not there; an HLS segment or playlist
    // could not be had.
    static const QRegularExpression partialFile(
        QStringLiteral(": stream \\d+, offset 0x[0-9a-fA-F]+: partial file$"));
    static const QRegularExpression hlsFailure(
        QStringLiteral("^hls: Failed to (open segment|reload playlist) "));
    const auto brokeOff = [this](const QString& why) {
        if (transfer_.brokeOff.isEmpty()) transfer_.brokeOff = why;
    };
    if (qstrcmp(prefix, "ffmpeg") == 0) {
        if (shortRead.match(text).hasMatch()) {
            // The read before it was not retried, or ffmpeg's final retry ended short too.
            if (!transfer_.shortRead.isEmpty()) brokeOff(transfer_.shortRead);
            if (transfer_.lastRetry) {
                brokeOff(text);
                transfer_.gaveUp = text;
            }
            transfer_.shortRead = text;
            transfer_.lastRetry = false;
        } else if (const QRegularExpressionMatch match = retry.match(text); match.hasMatch()) {
            // ffmpeg waits that long, then takes the body up again where it broke.
            transfer_.shortRead.clear();
            transfer_.lastRetry = 2 * match.captured(1).toLongLong() + 1 > reconnectDelayMax;
        } else if (noReconnect.match(text).hasMatch()) {
            brokeOff(text);
        }
    } else if (qstrcmp(prefix, "ffmpeg/demuxer") == 0) {
        if (partialFile.match(text).hasMatch() || hlsFailure.match(text).hasMatch()) brokeOff(text);
    }
}

QString MpvPlayer::transferBreak(bool atLastFrame) const {
    // While the item loads, its reads go on: only a read given up after the final retry counts
    // (the others may be lines of a read ahead that came after the load in the same drain).
    if (!atLastFrame) return transfer_.gaveUp;
    if (!transfer_.brokeOff.isEmpty()) return transfer_.brokeOff;
    // Every read has ended: one that ended short without a retry was given up.
    if (!transfer_.shortRead.isEmpty()) return transfer_.shortRead;
    // libmpv stands at the end of a file it could not decode a frame of (it shows the whole
    // length then).
    if (!transfer_.decoded) return QStringLiteral("nothing of the media could be decoded");
    return {};
}

QString MpvPlayer::redactLogLine(const QString& line, const QString& secret) {
    static const QRegularExpression userInfo(
        QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://)[^/?#\\s@]*@"));
    QString redacted = line;
    if (!secret.isEmpty()) {
        // As it stands, and as it appears in a media URL's user information.
        const QByteArray subDelimiters("!$&'()*+,;=");
        const qsizetype split = secret.indexOf(u':');
        QString encoded =
            QString::fromLatin1(QUrl::toPercentEncoding(secret.left(split), subDelimiters));
        if (split >= 0)
            encoded += u':' + QString::fromLatin1(
                                  QUrl::toPercentEncoding(secret.mid(split + 1), subDelimiters));
        redacted.replace(secret, QStringLiteral("***"));
        redacted.replace(encoded, QStringLiteral("***"));
    }
    redacted.replace(userInfo, QStringLiteral("\\1"));
    // A URL's query may carry a token.
    static const QRegularExpression query(
        QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://[^?#\\s]*)[?][^#\\s]*"));
    redacted.replace(query, QStringLiteral("\\1"));
    return redacted;
}
