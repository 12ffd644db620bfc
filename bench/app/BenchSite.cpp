/*
 * Serves a fixed loopback learning site. The constructor builds plain JSON answers from the
 * server's base URL and lets an overlay replace or add them by path. It then seals and
 * base64-encodes each answer once and stores it in answers_. The server's handler, reply, looks
 * answers up by request path under mutex_. For "/playlog" it also records an Arrival, which
 * playLogs and playLogCount read back. Also holds the environment set-up and log filter the
 * benchmarks install.
 */
#include "bench/app/BenchSite.h"

#include "bench/app/DerivationCounter.h"
#include "crypto/QLCryptor.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTime>

#include <cstdio>

namespace {

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Without a key this takes QLCryptor's key-less overload; the result is dereferenced and
// base64-encoded, so answerBytes reports the encoded size.
QByteArray seal(const QByteArray& json, const std::optional<QString>& key) {
    const auto sealed = key ? QLCryptor().encryptToDataWithData(json, QStringLiteral("AES"), key)
                            : QLCryptor().encryptToDataWithData(json, QStringLiteral("AES"));
    return sealed->toBase64();
}

}  // namespace

BenchSite::BenchSite(const Overlay& overlay, bool images)
    : server_([this](const support::HttpRequestRecord& request) { return reply(request); }) {
    const QString base = server_.baseUrl();
    const QJsonObject setup{{"resultCode", "101"},
                            {"errorMsg", ""},
                            {"siteId", "BENCH"},
                            {"encryptMethod", "AES"},
                            {"managerUrl", base + "/manager"},
                            {"subtitleType", "N"},
                            {"enableOffline", "false"}};
    QJsonObject option{{"resultCode", "101"},
                       {"errorMsg", ""},
                       {"siteId", "BENCH"},
                       {"secretKey", SiteKey},
                       {"lectureUrl", base + "/lecture"},
                       {"courseUrl", base + "/course"},
                       {"playLogUrl", base + "/playlog"},
                       {"fileDeleteUrl", base + "/delete"},
                       {"playLogSave", "Y"},
                       {"overlapType", "N"},
                       {"subtitleType", "N"}};
    if (images) {
        option["siteIcon"] = base + "/icon.png";
        option["siteSplash"] = base + "/splash.png";
    }
    const QJsonObject course{{"siteId", "BENCH"}, {"courseId", "266"}, {"payId", "110053"}};
    QJsonArray lectures;
    // Lecture i gets id 4500+i and media path /media/i.mp4, e.g. i = 2 gives "4502" and
    // "/media/2.mp4".
    for (int i = 1; i <= 3; ++i)
        lectures.append(QJsonObject{{"lectureId", QString::number(4500 + i)},
                                    {"lectureName", QStringLiteral("Lecture %1").arg(i)},
                                    {"streamUrl", base + QStringLiteral("/media/%1.mp4").arg(i)}});
    const QJsonObject logged{{"resultCode", "101"}, {"errorMsg", ""}, {"movieLastTime", 0}};
    std::map<QByteArray, QByteArray> plain{
        {"/setup_mobile.php", compact(setup)},
        {"/manager", compact(option)},
        {"/course", compact(course)},
        {"/lecture", QJsonDocument(lectures).toJson(QJsonDocument::Compact)},
        {"/playlog", compact(logged)}};
    // The overlay runs after the defaults, so it can replace or add any path, and its texts then
    // pass through the same sealing rule below: an overlaid "/manager" still gets the built-in
    // key, and any other path gets the site key.
    if (overlay)
        for (auto& [path, json] : overlay(base)) plain[path] = std::move(json);
    // reply takes the same mutex, so a request cannot read answers_ while it is being filled.
    QMutexLocker lock(&mutex_);
    for (const auto& [path, json] : plain) {
        // The set-up and the site option are sealed with the built-in key, the rest with the
        // site's.
        const bool builtin = path == "/setup_mobile.php" || path == "/manager";
        answers_[path] = seal(json, builtin ? std::nullopt : std::optional(SiteKey));
    }
    if (images) {
        // Images are stored as raw filler bytes and are not sealed.
        answers_["/icon.png"] = QByteArray(64, 'i');
        answers_["/splash.png"] = QByteArray(256, 's');
    }
}

qsizetype BenchSite::answerBytes(const char* path) const {
    QMutexLocker lock(&mutex_);
    return answers_.value(path).size();
}

std::vector<BenchSite::Arrival> BenchSite::playLogs() const {
    QMutexLocker lock(&mutex_);
    return playLogs_;
}

support::HttpReply BenchSite::reply(const support::HttpRequestRecord& request) {
    // The time and derivation count are taken before locking, so waiting for the mutex does not
    // shift them.
    const auto now = std::chrono::steady_clock::now();
    const long derivations = derivationCount();
    QMutexLocker lock(&mutex_);
    if (request.target == "/playlog") {
        playLogs_.push_back(Arrival{now, derivations, request.body});
        ++playLogCount_;
    }
    support::HttpReply reply;
    // An unknown path gets 404 and, from QMap::value, an empty body.
    if (!answers_.contains(request.target)) reply.status = 404;
    reply.body = answers_.value(request.target);
    return reply;
}

void prepareBenchEnvironment(const QString& home) {
    // A platform already chosen, or an available display, is left alone.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_DATA_HOME", (home + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + "/config").toUtf8());
}

void quietBenchLog(QtMsgType type, const QMessageLogContext&, const QString& text) {
    // Read once, at the first message; only the value 1 lets every message through. Lines are
    // prefixed with seconds and milliseconds, e.g. "07.042".
    static const bool all = qEnvironmentVariableIntValue("ZUVO_BENCH_LOG") == 1;
    if (all || type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s %s\n",
                     qPrintable(QTime::currentTime().toString(QStringLiteral("ss.zzz"))),
                     qPrintable(text));
}
