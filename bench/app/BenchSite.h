#pragma once

#include <QByteArray>
#include <QMap>
#include <QMutex>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include "app/AlertPresenter.h"
#include "tests/support/LoopbackServer.h"

// What the launch-road benchmarks share: a loopback learning site "BENCH" whose answers are
// sealed once, before the run (so the site does no cipher work while the road is measured),
// an alert presenter that answers at once, and a quiet log.
//
// The site answers the set-up "/setup_mobile.php", the site option "/manager" (key
// BenchSite::SiteKey, endpoints on itself), the course "/course", the lecture list "/lecture"
// (three lectures, "4501" to "4503", media "/media/<n>.mp4" that it does not serve), the play
// log "/playlog" ("101", last position 0) and the images; anything else gets 404. It notes when
// each play-log request arrives, with its body and the process's key-derivation count then.
// An overlay replaces answers by path with plain JSON texts (made from the site's base URL),
// sealed as the defaults are; without images the site option names none and none are served.
// Thread: any.
class BenchSite {
public:
    static inline const QString SiteKey = QStringLiteral("bench-site-key");

    struct Arrival {
        std::chrono::steady_clock::time_point time;
        long derivations = 0;
        QByteArray body;
    };

    // Plain JSON answers by path ("/manager", ...), made from the site's base URL.
    using Overlay = std::function<std::map<QByteArray, QByteArray>(const QString& base)>;

    explicit BenchSite(const Overlay& overlay = {}, bool images = true);
    QString setupUrl() const { return url("/setup_mobile.php"); }
    QString url(const char* path) const { return server_.baseUrl() + path; }
    // The size of the answer served at `path` (sealed and base64 where the site seals it).
    qsizetype answerBytes(const char* path) const;

    std::vector<Arrival> playLogs() const;
    size_t playLogCount() const { return playLogCount_.load(); }

private:
    support::HttpReply reply(const support::HttpRequestRecord& request);

    mutable QMutex mutex_;
    QMap<QByteArray, QByteArray> answers_;
    std::vector<Arrival> playLogs_;
    std::atomic<size_t> playLogCount_{0};
    support::LoopbackServer server_;
};

// Answers every alert at once with its first button, counting them.
class SilentPresenter final : public AlertPresenter {
public:
    std::atomic<int> shown{0};
    void show(const QString&, const QStringList&, Answered answered) override {
        ++shown;
        answered(0);
    }
    void close() override {}
};

// Before the application object is made: the offscreen platform when there is no display, and
// the settings and library below `home` (a temporary folder), so the user's own stay untouched.
void prepareBenchEnvironment(const QString& home);

// Keeps only critical log messages (ZUVO_BENCH_LOG=1 keeps all, with times): install with
// qInstallMessageHandler.
void quietBenchLog(QtMsgType type, const QMessageLogContext& context, const QString& text);
