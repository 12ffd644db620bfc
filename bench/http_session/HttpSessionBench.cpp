// The HTTP session manager against the library underneath it.
//
// Throughput: 2,000 small GETs through BVHTTPSessionManager (plain response serializer, so both
// sides hand back the same bytes) beside the floor, the same 2,000 GETs through a
// QNetworkAccessManager used directly in a fresh process of this program
// (`bench_http_session --qnam-gets <server URL>`, which warms up with one run and times the
// next), both with 16 requests in flight against the same loopback server, each side seven
// times in turns. Every answer's body is checked on both sides. The ratios printed are the
// manager's throughput over QNetworkAccessManager's, of the best run of each side and the
// median of the turns (goal: >= 0.8).
//
// Memory: one 1 GiB download to a file through a download task; the server makes the bytes as
// it sends them (nothing stored). The growth of the peak resident memory over the memory before
// the download is printed (goal: < 32 MiB) beside the floor's, the same bytes downloaded to a
// file by a QNetworkAccessManager with the same 1 MiB read buffer in a fresh process of this
// program (`bench_http_session --qnam-download <server URL>`), with their ratio. On both sides
// the file's size and SHA-256 are checked against the bytes the server sent.
//
// The server runs in a child process of its own, so only the client's memory and time count.

#include "bench/support/DownloadBytes.h"
#include "http/BVHTTPSessionManager.h"
#include "platform/URLSessionDownloadTask.h"
#include "tests/support/ChildUsage.h"
#include "tests/support/ForkedLoopbackServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kRequests = 2000;
constexpr int kInFlight = 16;
constexpr int kRounds = 7;
constexpr qint64 kDownloadBytes = qint64(1) << 30;
const QByteArray kAnswer = "{\"resultCode\":\"101\",\"items\":[1,2,3]}";

support::ForkedLoopbackServer* server = nullptr;

QString serverBaseUrl() {
    return server ? server->baseUrl() : QString();
}

support::HttpReply answer(const support::HttpRequestRecord& request) {
    support::HttpReply reply;
    if (request.target == "/big") {
        reply.raw = [](const support::RawWriter& out) {
            if (!out.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Length: " +
                          QByteArray::number(kDownloadBytes) + "\r\n\r\n"))
                return;
            for (qint64 offset = 0; offset < kDownloadBytes; offset += bench::DownloadChunkBytes) {
                const int length =
                    int(qMin<qint64>(bench::DownloadChunkBytes, kDownloadBytes - offset));
                if (!out.send(bench::downloadChunk(offset, length))) return;
            }
        };
        return reply;
    }
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = kAnswer;
    return reply;
}

struct Side {
    double bestSeconds = 0;
    double lastSeconds = 0;
    int wrong = 0;
    void record(double seconds) {
        lastSeconds = seconds;
        if (bestSeconds == 0 || seconds < bestSeconds) bestSeconds = seconds;
    }
};

struct Figures {
    Side manager, qnam;
    // The manager's throughput over QNetworkAccessManager's in each turn (the two runs of a turn
    // follow each other, so a change of the machine's load touches both alike).
    std::vector<double> pairRatios;
    bool floorFailed = false;
    bool downloadRan = false, downloadOk = false;
    qint64 downloadSize = 0;
    QByteArray downloadHash;
    qint64 residentBeforeKiB = 0, peakDuringKiB = 0;
    bool floorDownloadRan = false, floorDownloadOk = false;
    qint64 floorBeforeKiB = 0, floorPeakKiB = 0;
    double downloadSeconds = 0;
    QString downloadError;
};

Figures& figures() {
    static Figures f;
    return f;
}

// `kRequests` GETs through the manager, `kInFlight` at a time; the number of wrong answers.
int runManager(const std::shared_ptr<BVHTTPSessionManager>& manager) {
    QEventLoop loop;
    int started = 0, answered = 0, wrong = 0;
    std::function<void()> startOne = [&] {
        ++started;
        const auto done = [&](bool ok) {
            if (!ok) ++wrong;
            if (++answered == kRequests) loop.quit();
            if (started < kRequests) startOne();
        };
        manager->GET(
            QStringLiteral("api/item"), {},
            [done](const auto&, const QVariant& object) { done(object.toByteArray() == kAnswer); },
            [done](const auto&, const Error&) { done(false); });
    };
    for (int i = 0; i < kInFlight; ++i) startOne();
    loop.exec();
    return wrong;
}

// The same GETs through QNetworkAccessManager on this thread, to the server at `baseUrl`.
int runQnam(QNetworkAccessManager& qnam, const QString& baseUrl) {
    QEventLoop loop;
    int started = 0, answered = 0, wrong = 0;
    const QUrl url(baseUrl + QStringLiteral("/api/item"));
    std::function<void()> startOne = [&] {
        ++started;
        QNetworkReply* reply = qnam.get(QNetworkRequest(url));
        QObject::connect(reply, &QNetworkReply::finished, &loop, [&, reply] {
            const bool ok = reply->error() == QNetworkReply::NoError && reply->readAll() == kAnswer;
            reply->deleteLater();
            if (!ok) ++wrong;
            if (++answered == kRequests) loop.quit();
            if (started < kRequests) startOne();
        });
    };
    for (int i = 0; i < kInFlight; ++i) startOne();
    loop.exec();
    return wrong;
}

// The floor's fresh process: a warm-up run and a timed run through QNetworkAccessManager;
// prints the timed run's seconds and its wrong answers.
int runQnamGets(int argc, char** argv, const QString& baseUrl) {
    QCoreApplication app(argc, argv);
    QNetworkAccessManager qnam;
    const int warmUpWrong = runQnam(qnam, baseUrl);
    QElapsedTimer timer;
    timer.start();
    const int wrong = runQnam(qnam, baseUrl);
    std::printf("seconds %.9f\nwrong %d\n", timer.nsecsElapsed() / 1e9, wrong + warmUpWrong);
    return 0;
}

void BM_SmallGets(benchmark::State& state) {
    auto manager = BVHTTPSessionManager::initWithBaseURL(QUrl(serverBaseUrl()));
    manager->setResponseSerializer(BVHTTPResponseSerializer::serializer());
    // Warm the manager up: connections made, code paged in (the floor warms up in its process).
    runManager(manager);
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const auto floor = support::runThisProgramForValues(
                {QStringLiteral("--qnam-gets"), serverBaseUrl()}, 120000);
            const double floorSeconds = floor ? floor->value("seconds").toDouble() : 0;
            bool counted = false;
            const int floorWrong = floor ? floor->value("wrong").toInt(&counted) : 0;
            if (floorSeconds <= 0 || !counted) {
                figures().floorFailed = true;
                state.SkipWithError("the fresh process for the floor failed");
                break;
            }
            figures().qnam.wrong += floorWrong;
            figures().qnam.record(floorSeconds);
            QElapsedTimer timer;
            timer.start();
            figures().manager.wrong += runManager(manager);
            figures().manager.record(timer.nsecsElapsed() / 1e9);
            figures().pairRatios.push_back(figures().qnam.lastSeconds /
                                           figures().manager.lastSeconds);
        }
    }
    manager->session()->invalidateAndCancel();
    if (figures().manager.bestSeconds > 0 && figures().qnam.bestSeconds > 0) {
        state.counters["manager_req_per_s"] = kRequests / figures().manager.bestSeconds;
        state.counters["qnam_req_per_s"] = kRequests / figures().qnam.bestSeconds;
    }
}
BENCHMARK(BM_SmallGets)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Download1GiB(benchmark::State& state) {
    Figures& f = figures();
    for (auto _ : state) {
        QTemporaryDir folder;
        auto manager = BVHTTPSessionManager::initWithBaseURL(QUrl(serverBaseUrl()));
        const QString target = folder.filePath(QStringLiteral("download.bin"));
        QEventLoop loop;
        std::optional<Error> failure;
        f.residentBeforeKiB = support::processStatusKiB("VmRSS");
        if (!support::resetPeakResident()) f.residentBeforeKiB = support::processStatusKiB("VmHWM");
        QElapsedTimer timer;
        timer.start();
        auto task = manager->downloadTaskWithRequest(
            URLRequest(QUrl(serverBaseUrl() + QStringLiteral("/big"))), nullptr,
            [target](const QUrl&, const auto&) { return QUrl::fromLocalFile(target); },
            [&](const auto&, const QVariant&, const std::optional<Error>& error) {
                failure = error;
                loop.quit();
            });
        if (!task) break;
        task->resume();
        loop.exec();
        f.downloadSeconds = timer.nsecsElapsed() / 1e9;
        f.peakDuringKiB = support::processStatusKiB("VmHWM");
        manager->session()->invalidateAndCancel();
        f.downloadRan = true;
        if (failure) {
            f.downloadError = failure->description();
            continue;
        }
        f.downloadSize = QFileInfo(target).size();
        f.downloadHash = bench::fileHash(target);
        f.downloadOk = f.downloadSize == kDownloadBytes &&
                       f.downloadHash == bench::downloadHash(kDownloadBytes);
    }
    state.counters["rss_growth_MiB"] = (f.peakDuringKiB - f.residentBeforeKiB) / 1024.0;
}
BENCHMARK(BM_Download1GiB)->Unit(benchmark::kMillisecond)->Iterations(1);

// The download floor's fresh process: the 1 GiB to a file through QNetworkAccessManager, read
// as it arrives with the download task's read buffer; prints the resident memory before, the
// peak during and whether the file is whole.
int runQnamDownload(int argc, char** argv, const QString& baseUrl) {
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    QFile file(folder.filePath(QStringLiteral("download.bin")));
    if (!file.open(QIODevice::WriteOnly)) return 1;
    QNetworkAccessManager qnam;
    qint64 beforeKiB = support::processStatusKiB("VmRSS");
    if (!support::resetPeakResident()) beforeKiB = support::processStatusKiB("VmHWM");
    QNetworkReply* reply = qnam.get(QNetworkRequest(QUrl(baseUrl + QStringLiteral("/big"))));
    reply->setReadBufferSize(1024 * 1024);
    bool written = true;
    QObject::connect(reply, &QIODevice::readyRead, [&] {
        const QByteArray bytes = reply->readAll();
        written = written && file.write(bytes) == bytes.size();
    });
    QObject::connect(reply, &QNetworkReply::finished, &app, &QCoreApplication::quit);
    app.exec();
    const QByteArray rest = reply->readAll();
    written = written && file.write(rest) == rest.size();
    file.close();
    const qint64 peakKiB = support::processStatusKiB("VmHWM");
    const bool whole = written && reply->error() == QNetworkReply::NoError &&
                       file.size() == kDownloadBytes &&
                       bench::fileHash(file.fileName()) == bench::downloadHash(kDownloadBytes);
    std::printf("before_kib %lld\npeak_kib %lld\nwhole %d\n", static_cast<long long>(beforeKiB),
                static_cast<long long>(peakKiB), whole ? 1 : 0);
    return 0;
}

void BM_Download1GiBFloor(benchmark::State& state) {
    Figures& f = figures();
    for (auto _ : state) {
        const auto values = support::runThisProgramForValues(
            {QStringLiteral("--qnam-download"), serverBaseUrl()}, 600000);
        f.floorDownloadRan = true;
        f.floorBeforeKiB = values ? values->value("before_kib").toLongLong() : 0;
        f.floorPeakKiB = values ? values->value("peak_kib").toLongLong() : 0;
        f.floorDownloadOk =
            values && values->value("whole") == "1" && f.floorBeforeKiB > 0 && f.floorPeakKiB > 0;
        if (!f.floorDownloadOk) state.SkipWithError("the floor's download failed or was wrong");
    }
    state.counters["rss_growth_MiB"] = (f.floorPeakKiB - f.floorBeforeKiB) / 1024.0;
}
BENCHMARK(BM_Download1GiBFloor)->Unit(benchmark::kMillisecond)->Iterations(1);

bool printSummary() {
    const Figures& f = figures();
    bool ok = true;
    if (f.floorFailed) {
        std::printf("\n(THE FRESH PROCESS FOR THE QNetworkAccessManager FLOOR FAILED)\n");
        ok = false;
    }
    if (f.manager.bestSeconds > 0 && f.qnam.bestSeconds > 0) {
        const double managerRate = kRequests / f.manager.bestSeconds;
        const double qnamRate = kRequests / f.qnam.bestSeconds;
        std::printf("\n%d small GETs, %d in flight, best of %d runs each:\n", kRequests, kInFlight,
                    kRounds);
        std::printf("  BVHTTPSessionManager:   %8.0f requests/s\n", managerRate);
        std::printf("  QNetworkAccessManager:  %8.0f requests/s (fresh process)\n", qnamRate);
        std::vector<double> ratios = f.pairRatios;
        std::sort(ratios.begin(), ratios.end());
        std::printf(
            "  throughput ratio: %.3f of the best runs, %.3f median of the turns (goal: >= "
            "0.8)\n",
            managerRate / qnamRate, ratios.empty() ? 0.0 : ratios[ratios.size() / 2]);
        if (f.manager.wrong || f.qnam.wrong) {
            std::printf("  (WRONG ANSWERS: manager %d, QNetworkAccessManager %d)\n",
                        f.manager.wrong, f.qnam.wrong);
            ok = false;
        }
    }
    if (f.downloadRan) {
        std::printf("\n1 GiB download to a file:\n");
        std::printf("  resident before: %.1f MiB, peak during: %.1f MiB\n",
                    f.residentBeforeKiB / 1024.0, f.peakDuringKiB / 1024.0);
        std::printf("  peak resident growth: %.1f MiB (goal: < 32 MiB), %.1f s\n",
                    (f.peakDuringKiB - f.residentBeforeKiB) / 1024.0, f.downloadSeconds);
        if (!f.downloadError.isEmpty()) {
            std::printf("  (DOWNLOAD FAILED: %s)\n", qPrintable(f.downloadError));
            ok = false;
        } else {
            std::printf("  file: %lld bytes, SHA-256 %s: %s\n",
                        static_cast<long long>(f.downloadSize), f.downloadHash.toHex().constData(),
                        f.downloadOk ? "matches the bytes sent" : "DOES NOT MATCH");
            ok = ok && f.downloadOk;
        }
    }
    if (f.floorDownloadRan) {
        if (f.floorDownloadOk) {
            const double floorGrowthMiB = (f.floorPeakKiB - f.floorBeforeKiB) / 1024.0;
            std::printf(
                "  floor (QNetworkAccessManager to a file, fresh process): peak resident growth "
                "%.1f MiB (before %.1f MiB, peak %.1f MiB), file whole\n",
                floorGrowthMiB, f.floorBeforeKiB / 1024.0, f.floorPeakKiB / 1024.0);
            if (f.downloadRan && floorGrowthMiB > 0)
                std::printf("  growth ratio download task / floor: %.2f\n",
                            (f.peakDuringKiB - f.residentBeforeKiB) / 1024.0 / floorGrowthMiB);
        } else {
            std::printf("  (THE FLOOR'S DOWNLOAD FAILED OR ITS FILE WAS WRONG)\n");
            ok = false;
        }
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--qnam-gets") == 0)
        return runQnamGets(argc, argv, QString::fromLocal8Bit(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "--qnam-download") == 0)
        return runQnamDownload(argc, argv, QString::fromLocal8Bit(argv[2]));
    // Before any thread exists.
    support::ForkedLoopbackServer forked(answer);
    if (!forked.isRunning()) {
        std::fprintf(stderr, "could not start the loopback server\n");
        return 1;
    }
    server = &forked;
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return printSummary() ? 0 : 1;
}
