#include "app/ZuvoPlayerAppController.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/EncryptedPayload.h"
#include "app/IdText.h"
#include "app/PlayDataManager.h"
#include "app/PlayerEngine.h"
#include "app/SiteManager.h"
#include "app/ViewControllerManager.h"
#include "platform/LogCategories.h"

namespace {

const QString kRefusedLaunchMessage = QStringLiteral("실행 주소가 올바르지 않습니다.");

// `movieLastTime` read as a number: a JSON number, or text holding one.
std::optional<double> numberOf(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return std::nullopt;
    bool ok = false;
    double number = 0;
    switch (value.typeId()) {
        case QMetaType::QString:
            number = value.toString().trimmed().toDouble(&ok);
            break;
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
}

void ZuvoPlayerAppController::setPlayer(std::shared_ptr<PlayerEngine> player) {
    player_ = player ? std::move(player) : PlayerEngine::loggingOnly();
}

void ZuvoPlayerAppController::setPlayDataManager(PlayDataManager* playData) {
    playData_ = playData ? playData : PlayDataManager::instance();
}

bool ZuvoPlayerAppController::startWithEventURL(const QString& urlString) {
    qCInfo(zuvoApp).noquote() << "Launch URL received";
    const std::optional<QString> decoded = SiteManager::removingPercentEncoding(urlString);
    if (!decoded) {
        qCWarning(zuvoApp).noquote() << "Launch URL refused: its escapes do not decode";
        ViewControllerManager::showOneButtonAlertWithMessage(kRefusedLaunchMessage);
        return false;
    }
    return SiteManager::instance()->parseUrl(*decoded);
}

qsizetype ZuvoPlayerAppController::selectedIndex(const QVariantList& lectures,
                                                 const QString& lectureId) {
    if (lectureId.isEmpty()) return 0;
    // The last record carrying the id wins; it is then placed at the first record equal to it
    // in content. Two linear passes, so a long list costs no more than reading it.
    qsizetype last = -1;
    for (qsizetype i = lectures.size() - 1; i >= 0; --i) {
        if (IdText::of(lectures.at(i).toMap().value(QStringLiteral("lectureId"))) == lectureId) {
            last = i;
            break;
        }
    }
    if (last < 0) return 0;
    const QVariant& record = lectures.at(last);
    for (qsizetype i = 0; i < last; ++i)
        if (lectures.at(i) == record) return i;
    return last;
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

void ZuvoPlayerAppController::playDataLoad() {
    SiteManager* session = SiteManager::instance();
    const quint64 generation = session->launchGeneration();
    const QVariantList lectures = session->lectureListArray();
    const QString launched = session->queryDict().value(QStringLiteral("lectureId")).toString();

    QStringList urls;
    QStringList names;
    urls.reserve(lectures.size());
    names.reserve(lectures.size());
    for (const QVariant& record : lectures) {
        const QVariantMap fields = record.toMap();
        // Only a web URL from the answer reaches the player; any other keeps its place empty.
        const QVariant streamUrl = fields.value(QStringLiteral("streamUrl"));
        const std::optional<QString> webUrl = EncryptedPayload::webUrl(streamUrl);
        if (!webUrl && !streamUrl.toString().isEmpty())
            qCWarning(zuvoApp).noquote()
                << "Lecture" << urls.size() << "has no http(s) streamUrl; not played";
        urls.append(webUrl.value_or(QString()));
        names.append(fields.value(QStringLiteral("lectureName")).toString());
    }
    const qsizetype selected = selectedIndex(lectures, launched);
    playData_->setupWithUrlList(urls, names);
    playData_->current(static_cast<quint64>(selected));
    qCInfo(zuvoApp).noquote() << "Play list built with" << urls.size() << "lectures";
    if (!lectures.isEmpty())
        qCInfo(zuvoApp).noquote() << "Selected lecture" << selected << "lectureId"
                                  << IdText::of(lectures.at(selected).toMap().value(
                                         QStringLiteral("lectureId")));

    const std::shared_ptr<PlayerEngine> player = player_;
    player->reloadPlayerWithUrlStr(playData_->currentURLStr());

    const QVariantMap playLog = session->playLogInfo();
    const QVariant lastTime = playLog.value(QStringLiteral("movieLastTime"));
    if (const std::optional<QString> message = resumeMessage(lastTime)) {
        const int answer = ViewControllerManager::showAlertWithMessage(
            *message, {QStringLiteral("확인"), QStringLiteral("취소")});
        if (!session->isCurrentLaunch(generation)) {
            qCInfo(zuvoApp).noquote() << "Resume answer of a replaced launch ignored";
            return;
        }
        // Capped to the float range: converting a larger double to float is undefined.
        if (answer == 0)
            player->changeCurrentTime(static_cast<float>(
                std::min(*numberOf(lastTime), double(std::numeric_limits<float>::max()))));
    }
    player->play();
}
