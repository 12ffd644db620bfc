#include "bench/app/BenchSite.h"

#include "bench/app/DerivationCounter.h"
#include "crypto/QLCryptor.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTime>

#include <cstdio>

namespace {

QByteArray seal(const QJsonDocument& document, const std::optional<QString>& key) {
    const QByteArray json = document.toJson(QJsonDocument::Compact);
    const auto sealed = key ? QLCryptor().encryptToDataWithData(json, QStringLiteral("AES"), key)
                            : QLCryptor().encryptToDataWithData(json, QStringLiteral("AES"));
    return sealed->toBase64();
}

}  // namespace

BenchSite::BenchSite()
    : server_([this](const support::HttpRequestRecord& request) { return reply(request); }) {
    const QString base = server_.baseUrl();
    const QJsonObject setup{{"resultCode", "101"},
                            {"errorMsg", ""},
                            {"siteId", "BENCH"},
                            {"encryptMethod", "AES"},
                            {"managerUrl", base + "/manager"},
                            {"subtitleType", "N"},
                            {"enableOffline", "false"}};
    const QJsonObject option{{"resultCode", "101"},
                             {"errorMsg", ""},
                             {"siteId", "BENCH"},
                             {"secretKey", SiteKey},
                             {"lectureUrl", base + "/lecture"},
                             {"courseUrl", base + "/course"},
                             {"siteIcon", base + "/icon.png"},
                             {"siteSplash", base + "/splash.png"},
                             {"playLogUrl", base + "/playlog"},
                             {"fileDeleteUrl", base + "/delete"},
                             {"playLogSave", "Y"},
                             {"overlapType", "N"},
                             {"subtitleType", "N"}};
    const QJsonObject course{{"siteId", "BENCH"}, {"courseId", "266"}, {"payId", "110053"}};
    QJsonArray lectures;
    for (int i = 1; i <= 3; ++i)
        lectures.append(QJsonObject{{"lectureId", QString::number(4500 + i)},
                                    {"lectureName", QStringLiteral("Lecture %1").arg(i)},
                                    {"streamUrl", base + QStringLiteral("/media/%1.mp4").arg(i)}});
    const QJsonObject logged{{"resultCode", "101"}, {"errorMsg", ""}, {"movieLastTime", 0}};
    QMutexLocker lock(&mutex_);
    answers_["/setup_mobile.php"] = seal(QJsonDocument(setup), std::nullopt);
    answers_["/manager"] = seal(QJsonDocument(option), std::nullopt);
    answers_["/course"] = seal(QJsonDocument(course), SiteKey);
    answers_["/lecture"] = seal(QJsonDocument(lectures), SiteKey);
    answers_["/playlog"] = seal(QJsonDocument(logged), SiteKey);
    answers_["/icon.png"] = QByteArray(64, 'i');
    answers_["/splash.png"] = QByteArray(256, 's');
}

std::vector<BenchSite::Arrival> BenchSite::playLogs() const {
    QMutexLocker lock(&mutex_);
    return playLogs_;
}

support::HttpReply BenchSite::reply(const support::HttpRequestRecord& request) {
    const auto now = std::chrono::steady_clock::now();
    const long derivations = derivationCount();
    QMutexLocker lock(&mutex_);
    if (request.target == "/playlog") {
        playLogs_.push_back(Arrival{now, derivations, request.body});
        ++playLogCount_;
    }
    support::HttpReply reply;
    if (!answers_.contains(request.target)) reply.status = 404;
    reply.body = answers_.value(request.target);
    return reply;
}

void prepareBenchEnvironment(const QString& home) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_DATA_HOME", (home + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + "/config").toUtf8());
}

void quietBenchLog(QtMsgType type, const QMessageLogContext&, const QString& text) {
    static const bool all = qEnvironmentVariableIntValue("ZUVO_BENCH_LOG") == 1;
    if (all || type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s %s\n",
                     qPrintable(QTime::currentTime().toString(QStringLiteral("ss.zzz"))),
                     qPrintable(text));
}
