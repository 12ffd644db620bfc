// From the launch URL to the first "start" play log the site receives, on loopback, with the
// program's own wiring (app controller, session record, play-log client, player engine on
// libmpv with null outputs), measured beside its crypto floor: the same number of container
// operations, timed in a fresh process of this program that creates no GUI object.
//
// The loopback site answers with bytes sealed before the run and does no cipher work while the
// road is measured; it stamps the arrival of each play-log request. After the run the "start"
// bodies are deciphered and checked, and the floor process checks its own round trips.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/AlertPresenter.h"
#include "app/AppSettings.h"
#include "app/PlayListSession.h"
#include "app/PlayLogClient.h"
#include "app/PlayerManagerEngine.h"
#include "app/SessionRequests.h"
#include "app/SiteManager.h"
#include "app/ViewControllerManager.h"
#include "app/ZuvoPlayerAppController.h"
#include "bench/app/BenchSite.h"
#include "bench/app/DerivationCounter.h"
#include "crypto/QLCryptor.h"
#include "player/MpvPlayer.h"
#include "player/PlayerManager.h"
#include "tests/support/LoopbackServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// The size of a play-log body as the player sends it, for the floor's operations.
constexpr int kBodyBytes = 900;

// The deciphered JSON object of a request body "p=<form-encoded base64>".
QJsonObject openBody(const QByteArray& body) {
    const QByteArray raw = QByteArray::fromBase64(QByteArray::fromPercentEncoding(body.mid(2)));
    const auto plain =
        QLCryptor().decryptToDataWithData(raw, QStringLiteral("AES"), BenchSite::SiteKey);
    return plain ? QJsonDocument::fromJson(*plain).object() : QJsonObject();
}

struct RoadFigures {
    double seconds = 0;
    long launches = 0;
    long derivations = 0;
    int startsChecked = 0;  // deciphered "start" bodies with a 32-character study id
};
RoadFigures road;
std::shared_ptr<SilentPresenter> presenter;

void BM_LaunchToFirstStart(benchmark::State& state) {
    BenchSite site;
    AppSettings::settings()->setValue(AppSettings::SetupUrlKey, site.setupUrl());
    std::unique_ptr<PlayerManager> engine = PlayerManager::create(
        [] {
            return std::unique_ptr<MediaPlayer>(
                std::make_unique<MpvPlayer>(MpvPlayer::Options{.video = false, .audio = false}));
        },
        PlayerManager::Timers::Off);
    engine->setPlayLogSink(PlayLogClient::shared());
    SessionRequests::install();
    engine->setSession(std::make_shared<PlayListSession>());
    ZuvoPlayerAppController* controller = ZuvoPlayerAppController::instance();
    controller->setPlayer(std::make_shared<PlayerManagerEngine>(*engine));
    const QString url = QStringLiteral(
        "zuvoplayer://127.0.0.1?s=BENCH&u=test01&c=266&p=110053&t=stream&l=4502&sid=high&e=__0");

    road = {};
    std::vector<size_t> startIndexes;
    for (auto _ : state) {
        // Each launch sends its preparation, then the "start" of the launched lecture.
        const size_t before = site.playLogCount();
        const long derivationsBefore = derivationCount();
        const Clock::time_point start = Clock::now();
        controller->startWithEventURL(url);
        if (!QTest::qWaitFor([&] { return site.playLogCount() >= before + 2; }, 30000)) {
            state.SkipWithError("no start arrived");
            break;
        }
        const BenchSite::Arrival arrival = site.playLogs().at(before + 1);
        const double seconds = std::chrono::duration<double>(arrival.time - start).count();
        state.SetIterationTime(seconds);
        road.seconds += seconds;
        road.derivations += arrival.derivations - derivationsBefore;
        ++road.launches;
        startIndexes.push_back(before + 1);
        // Let this launch's image fetches and answers finish outside the measured time.
        QTest::qWait(30);
    }
    const std::vector<BenchSite::Arrival> logs = site.playLogs();
    for (size_t index : startIndexes) {
        const QJsonObject body = openBody(logs.at(index).body);
        if (body.value("action").toString() == "start" &&
            body.value("studyId").toString().size() == 32 &&
            body.value("lectureId").toString() == "4502")
            ++road.startsChecked;
    }
    if (road.startsChecked != int(startIndexes.size()))
        state.SkipWithError("a measured request was not the launched lecture's start");
    if (presenter->shown > 0) state.SkipWithError("an alert was shown");
}
BENCHMARK(BM_LaunchToFirstStart)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// --- The floor, run in a fresh process: one-shot container operations on a play-log-sized
// --- body, an encryption and a decryption alternating, with the site's key.

std::atomic<long> floorRoundTripsChecked{0};
std::atomic<long> floorOperations{0};
std::atomic<long> floorDerivations{0};

void BM_ContainerOperation(benchmark::State& state) {
    const QByteArray body(kBodyBytes, 'x');
    const QByteArray sealed =
        *QLCryptor().encryptToDataWithData(body, QStringLiteral("AES"), BenchSite::SiteKey);
    bool encrypt = true;
    const long derivationsBefore = derivationCount();
    for (auto _ : state) {
        if (encrypt) {
            auto out =
                QLCryptor().encryptToDataWithData(body, QStringLiteral("AES"), BenchSite::SiteKey);
            benchmark::DoNotOptimize(out);
        } else {
            auto out = QLCryptor().decryptToDataWithData(sealed, QStringLiteral("AES"),
                                                         BenchSite::SiteKey);
            if (out && *out == body) ++floorRoundTripsChecked;
        }
        encrypt = !encrypt;
    }
    floorOperations += long(state.iterations());
    floorDerivations += derivationCount() - derivationsBefore;
}
BENCHMARK(BM_ContainerOperation)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Runs this program again with "--floor"; returns its milliseconds and key derivations per
// container operation (zeros when the floor process failed).
struct Floor {
    double msPerOperation = 0;
    double derivationsPerOperation = 0;
};
Floor measureFloorInFreshProcess(const char* program) {
    QProcess floor;
    floor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    floor.start(QString::fromLocal8Bit(program),
                {QStringLiteral("--floor"), QStringLiteral("--benchmark_color=false")});
    Floor result;
    if (!floor.waitForFinished(120000) || floor.exitCode() != 0) return result;
    const QList<QByteArray> lines = floor.readAllStandardOutput().split('\n');
    const auto value = [](const QByteArray& line, const char* name) {
        return line.mid(int(std::strlen(name)) + 1).toDouble();
    };
    for (const QByteArray& line : lines) {
        std::printf("  floor | %s\n", line.constData());
        if (line.startsWith("floor-ms-per-operation "))
            result.msPerOperation = value(line, "floor-ms-per-operation");
        if (line.startsWith("floor-derivations-per-operation "))
            result.derivationsPerOperation = value(line, "floor-derivations-per-operation");
    }
    return result;
}

int runFloor(int argc, char** argv) {
    // No application object of any kind: the operations run as a bare process would run them.
    std::vector<char*> args(argv, argv + argc);
    args.erase(args.begin() + 1);  // "--floor"
    args.push_back(const_cast<char*>("--benchmark_filter=BM_ContainerOperation"));
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    struct Collect : benchmark::ConsoleReporter {
        Collect() : ConsoleReporter(OO_None) {}
        double msPerOperation = 0;
        double derivationsPerOperation = 0;
        void ReportRuns(const std::vector<Run>& runs) override {
            ConsoleReporter::ReportRuns(runs);
            for (const Run& run : runs)
                if (run.iterations > 0)
                    msPerOperation = 1000.0 * run.real_accumulated_time / double(run.iterations);
        }
    } reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (floorOperations.load() > 0)
        reporter.derivationsPerOperation =
            double(floorDerivations.load()) / double(floorOperations.load());
    if (floorRoundTripsChecked.load() == 0) {
        std::fprintf(stderr, "floor: no decryption gave the body back\n");
        return 1;
    }
    std::printf("floor-round-trips-checked %ld\n", floorRoundTripsChecked.load());
    std::printf("floor-derivations-per-operation %.4f\n", reporter.derivationsPerOperation);
    std::printf("floor-ms-per-operation %.4f\n", reporter.msPerOperation);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--floor") == 0) return runFloor(argc, argv);

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    QApplication application(argc, argv);
    setlocale(LC_NUMERIC, "C");  // the media library reads numbers in the C locale
    qInstallMessageHandler(quietBenchLog);
    presenter = std::make_shared<SilentPresenter>();
    ViewControllerManager::setPresenter(presenter);

    std::vector<char*> args(argv, argv + argc);
    args.push_back(const_cast<char*>("--benchmark_filter=BM_LaunchToFirstStart"));
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    if (road.launches == 0) return 1;

    const Floor floor = measureFloorInFreshProcess(argv[0]);
    if (floor.msPerOperation <= 0 || floor.derivationsPerOperation <= 0) {
        std::fprintf(stderr, "the floor process failed\n");
        return 1;
    }
    const double floorMsPerOperation = floor.msPerOperation;
    const double roadMs = 1000.0 * road.seconds / double(road.launches);
    const double operations =
        double(road.derivations) / double(road.launches) / floor.derivationsPerOperation;
    const double floorMs = operations * floorMsPerOperation;
    std::printf(
        "\nlaunch URL to the first \"start\" at the site: %.2f ms per launch (%ld launches, "
        "%d starts checked)\n",
        roadMs, road.launches, road.startsChecked);
    std::printf("container operations on that road: %.2f\n", operations);
    std::printf("one container operation in a fresh process: %.3f ms\n", floorMsPerOperation);
    std::printf("crypto floor: %.2f ms\n", floorMs);
    std::printf("ratio road / floor: %.3f (goal <= 1.2)\n", roadMs / floorMs);
    return 0;
}
