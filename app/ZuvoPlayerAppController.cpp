#include "app/ZuvoPlayerAppController.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/IdText.h"
#include "app/LectureList.h"
#include "app/PlayDataManager.h"
#include "app/PlayerEngine.h"
#include "app/SiteManager.h"
#include "app/ViewControllerManager.h"
#include "platform/LogCategories.h"

namespace {

// The decimal number at the start of `text`, after white space: an optional sign, digits with
// an optional fraction, and an optional exponent; whatever follows it is not read ("120초" is
// 120). None when the text does not start with one.
std::optional<double> leadingNumber(QStringView text) {
    qsizetype at = 0;
    while (at < text.size() && text.at(at).isSpace()) ++at;
    const qsizetype start = at;
    const auto isDigit = [&text](qsizetype i) {
        return i < text.size() && text.at(i) >= QLatin1Char('0') && text.at(i) <= QLatin1Char('9');
    };
    const auto skipDigits = [&](qsizetype i) {
        while (isDigit(i)) ++i;
        return i;
    };
    if (at < text.size() && (text.at(at) == QLatin1Char('+') || text.at(at) == QLatin1Char('-')))
        ++at;
    const qsizetype whole = at;
    at = skipDigits(at);
    bool digits = at > whole;
    if (at < text.size() && text.at(at) == QLatin1Char('.')) {
        const qsizetype fraction = at + 1;
        at = skipDigits(fraction);
        digits = digits || at > fraction;
    }
    if (!digits) return std::nullopt;
    if (at < text.size() && (text.at(at) == QLatin1Char('e') || text.at(at) == QLatin1Char('E'))) {
        qsizetype exponent = at + 1;
        if (exponent < text.size() &&
            (text.at(exponent) == QLatin1Char('+') || text.at(exponent) == QLatin1Char('-')))
            ++exponent;
        if (isDigit(exponent)) at = skipDigits(exponent);
    }
    bool ok = false;
    const double number = text.mid(start, at - start).toDouble(&ok);
    // Out of range: infinite, which makes no offer.
    if (!ok && !std::isinf(number)) return std::nullopt;
    return number;
}

// `movieLastTime` read as a number: a JSON number, or text starting with one.
std::optional<double> numberOf(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return std::nullopt;
    bool ok = false;
    double number = 0;
    switch (value.typeId()) {
        case QMetaType::QString:
            return leadingNumber(value.toString());
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::Float:
            number = value.toDouble(&ok);
            break;
        default:
            break;
    }
    if (!ok) return std::nullopt;
    return number;
}

}  // namespace

ZuvoPlayerAppController* ZuvoPlayerAppController::instance() {
    static ZuvoPlayerAppController* shared = new ZuvoPlayerAppController();  // process lifetime
    return shared;
}

ZuvoPlayerAppController::ZuvoPlayerAppController()
    : player_(PlayerEngine::loggingOnly()), playData_(PlayDataManager::instance()) {
    connect(SiteManager::instance(), &SiteManager::lectureListArrayChanged, this,
            &ZuvoPlayerAppController::playDataLoad, Qt::DirectConnection);
    connect(SiteManager::instance(), &SiteManager::playLogPrepared, this,
            &ZuvoPlayerAppController::playLogPrepared, Qt::DirectConnection);
}

void ZuvoPlayerAppController::setPlayer(std::shared_ptr<PlayerEngine> player) {
    player_ = player ? std::move(player) : PlayerEngine::loggingOnly();
}

void ZuvoPlayerAppController::setPlayDataManager(PlayDataManager* playData) {
    playData_ = playData ? playData : PlayDataManager::instance();
}

bool ZuvoPlayerAppController::startWithEventURL(const QString& urlString) {
    qCDebug(zuvoApp).noquote() << "Launch URL received";
    const std::optional<QString> decoded = SiteManager::removingPercentEncoding(urlString);
    if (!decoded) {
        qCWarning(zuvoApp).noquote() << "Launch URL refused: its escapes do not decode";
        ViewControllerManager::showOneButtonAlertWithMessage(SiteManager::RefusedLaunchMessage);
        return false;
    }
    return SiteManager::instance()->parseUrl(*decoded);
}

qsizetype ZuvoPlayerAppController::selectedIndex(const QVariantList& lectures,
                                                 const QString& lectureId) {
    return LectureList::selectedIndex(lectures, lectureId);
}

std::optional<QString> ZuvoPlayerAppController::resumeMessage(const QVariant& movieLastTime) {
    const std::optional<double> seconds = numberOf(movieLastTime);
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0.0) return std::nullopt;
    // Whole seconds in 64 bits; larger values than any clip could hold are capped.
    const qint64 t = *seconds >= 9.0e18 ? qint64(9'000'000'000'000'000'000) : qint64(*seconds);
    return QStringLiteral("이어보시겠습니까 (이어보기 시간 %1:%2:%3)")
        .arg(t / 3600, 2, 10, QLatin1Char('0'))
        .arg((t / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(t % 60, 2, 10, QLatin1Char('0'));
}

void ZuvoPlayerAppController::followLaunch(quint64 generation) {
    if (generation == launch_) return;
    launch_ = generation;
    report_.reset();
    waitingForReport_ = false;
    loadedIndex_ = 0;
}

void ZuvoPlayerAppController::playDataLoad() {
    SiteManager* session = SiteManager::instance();
    const quint64 generation = session->launchGeneration();
    followLaunch(generation);
    const QString launched = session->queryDict().value(QStringLiteral("lectureId")).toString();
    // The list comes read and is shared, not copied, so that taking it over costs the GUI
    // thread no more for a long list than for a short one.
    std::shared_ptr<const LectureList> list = session->lectureList();
    if (!list) list = LectureList::fromRecords({}, launched);
    const qsizetype selected = list->launchedId() == launched
                                   ? list->selected()
                                   : LectureList::selectedIndex(list->records(), launched);
    // The play list reads each lecture's URL and title from the shared list when asked.
    playData_->setupWithUrlList(list);
    playData_->current(static_cast<quint64>(selected));
    qCDebug(zuvoApp).noquote() << "Play list built with" << list->size() << "lectures";
    if (!list->records().isEmpty())
        qCDebug(zuvoApp).noquote()
            << "Selected lecture" << selected << "lectureId"
            << IdText::of(list->records().at(selected).toMap().value(QStringLiteral("lectureId")));

    player_->reloadPlayerWithUrlStr(playData_->currentURLStr());
    loadedIndex_ = static_cast<quint64>(selected);
    if (list->records().isEmpty()) {
        // No lecture to resume: the player was handed none, and the old lecture stopped.
        waitingForReport_ = false;
        player_->play();
        return;
    }
    if (report_) {
        startPlayback(generation);
    } else {
        waitingForReport_ = true;
        qCDebug(zuvoApp).noquote() << "Playback waits for the play-log preparation";
    }
}

void ZuvoPlayerAppController::playLogPrepared(quint64 generation, const QVariantMap& record) {
    // Emitted for the current launch only, at once (a direct connection).
    followLaunch(generation);
    if (report_) return;  // a later preparation of the launch: continuous play's
    report_ = record;
    if (!waitingForReport_) return;  // used when the list is stored
    waitingForReport_ = false;
    startPlayback(generation);
}

void ZuvoPlayerAppController::startPlayback(quint64 generation) {
    const std::shared_ptr<PlayerEngine> player = player_;
    if (playData_->currentIndex() != loadedIndex_) {
        // Continuous play moved on before the report came: the offer was for another lecture.
        player->play();
        return;
    }
    const QVariant lastTime =
        report_ ? report_->value(QStringLiteral("movieLastTime")) : QVariant();
    const std::optional<QString> message = resumeMessage(lastTime);
    if (!message) {
        player->play();
        return;
    }
    ViewControllerManager::showAlertWithMessage(
        *message, {QStringLiteral("확인"), QStringLiteral("취소")},
        [player, generation, lastTime](int answer) {
            if (!SiteManager::instance()->isCurrentLaunch(generation)) {
                qCDebug(zuvoApp).noquote() << "Resume answer of a replaced launch ignored";
                return;
            }
            // Capped to the float range: converting a larger double to float is undefined.
            if (answer == 0)
                player->changeCurrentTime(static_cast<float>(
                    std::min(*numberOf(lastTime), double(std::numeric_limits<float>::max()))));
            player->play();
        },
        ViewControllerManager::WhenOpen::Replace);
}
