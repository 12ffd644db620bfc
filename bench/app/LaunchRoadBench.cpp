// The launch road on loopback, from the launch URL to the stored lecture list, beside the
// serial floor of the container operations it performs; the GUI thread's longest single block
// during the road; and PBKDF2 inside the running program (with its GUI application object)
// beside a fresh process.
//
// The road's floor is measured in a fresh process of this program started without a GUI object
// (`bench_app --floor <operations>`): the same container operations (an encryption and a
// decryption of a set-up-sized body, alternating) one after another. Pbkdf2Sides.h says how the
// derivations are measured. The road's operations are counted through its key derivations (two per
// operation). The loopback site answers with bytes sealed before the run, so every cipher
// operation measured on the road is the player's own.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTime>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/AlertPresenter.h"
#include "app/AppSettings.h"
#include "app/SessionRequests.h"
#include "app/SiteManager.h"
#include "app/ViewControllerManager.h"
#include "bench/app/BenchSite.h"
#include "bench/app/DerivationCounter.h"
#include "bench/app/LoopLatencySampler.h"
#include "bench/app/Pbkdf2Sides.h"
#include "crypto/QLCryptor.h"
#include "crypto/TSCryptor.h"
#include "crypto/TSCryptorSettings.h"
#include "platform/WorkerPool.h"
#include "tests/support/ChildUsage.h"
#include "tests/support/LoopbackServer.h"

namespace {

struct Figures {
    double seconds = 0;
    long iterations = 0;
    long derivations = 0;
};
Figures road;
double longestGuiBlockMs = 0;
double longestGuiBlockAfterFirstMs = 0;
double idleLoopLongestMs = 0;

// One container operation of the floor: an encryption or a decryption of a set-up-sized body.
void oneContainerOperation(int index) {
    static const QByteArray body(600, 'x');
    static const QByteArray sealed =
        *QLCryptor().encryptToDataWithData(body, QStringLiteral("AES"));
    if (index % 2 == 0) {
        auto encrypted = QLCryptor().encryptToDataWithData(body, QStringLiteral("AES"));
        benchmark::DoNotOptimize(encrypted);
        if (!encrypted) std::abort();
    } else {
        auto decrypted = QLCryptor().decryptToDataWithData(sealed, QStringLiteral("AES"));
        benchmark::DoNotOptimize(decrypted);
        if (decrypted != body) std::abort();
    }
}

std::shared_ptr<SilentPresenter> presenter;

void BM_LaunchRoad(benchmark::State& state) {
    BenchSite site;
    AppSettings::settings()->setValue(AppSettings::SetupUrlKey, site.setupUrl());
    const QString url = QStringLiteral(
        "zuvoplayer://127.0.0.1?s=BENCH&u=test01&c=266&p=110053&t=stream&l=4502&sid=high&e=__0");
    SiteManager* session = SiteManager::instance();
    road = {};
    LoopLatencySampler sampler;
    for (auto _ : state) {
        QEventLoop loop;
        bool stored = false;
        const auto connection =
            QObject::connect(session, &SiteManager::lectureListArrayChanged, &loop, [&] {
                stored = true;
                loop.quit();
            });
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        const long before = derivationCount();
        sampler.start();
        const auto start = std::chrono::steady_clock::now();
        session->parseUrl(url);
        loop.exec();
        const auto end = std::chrono::steady_clock::now();
        QObject::disconnect(connection);
        if (!stored) {
            state.SkipWithError("the lecture list never arrived");
            break;
        }
        road.seconds += std::chrono::duration<double>(end - start).count();
        ++road.iterations;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        // Let the image fetches and library writes of this launch end outside the measured
        // time (they are counted: the road needs them), sampling the loop all the while.
        (void)QTest::qWaitFor([] { return WorkerPool::pending() == 0; }, 5000);
        QTest::qWait(20);
        sampler.stop();
        road.derivations += derivationCount() - before;
    }
    longestGuiBlockMs = sampler.longestMs(false);
    longestGuiBlockAfterFirstMs = sampler.longestMs(true);
    // The same sampling of the idle loop for as long, in slices as long as a launch: what the
    // machine itself (its scheduler, its other load) adds.
    idleLoopLongestMs = sampleIdleLoop(road.iterations, road.seconds);
    if (presenter->shown > 0) state.SkipWithError("an alert was shown");
}
BENCHMARK(BM_LaunchRoad)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The fresh process: no GUI object, nothing else run before. Prints the time of `operations`
// container operations run one after another.
int runFloor(int operations) {
    // Warm the library up as the program's first operation does.
    oneContainerOperation(0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < operations; ++i) oneContainerOperation(i);
    const auto end = std::chrono::steady_clock::now();
    std::printf("floor_ms %.4f\n", 1000.0 * std::chrono::duration<double>(end - start).count());
    return 0;
}

// Runs the floor in a fresh process of this program; the fastest of `runs` runs, in ms.
std::optional<double> freshProcess(int operations, int runs) {
    std::optional<double> best;
    for (int run = 0; run < runs; ++run) {
        const auto values = support::runThisProgramForValues(
            {QStringLiteral("--floor"), QString::number(operations)}, 120000);
        const double floorMs = values ? values->value("floor_ms").toDouble() : 0;
        if (floorMs <= 0) return std::nullopt;
        best = best ? std::min(*best, floorMs) : floorMs;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--floor") == 0) return runFloor(std::atoi(argv[2]));
    if (const int status = Pbkdf2Sides::runChildIfAsked(argc, argv); status >= 0) return status;

    QTemporaryDir home;
    prepareBenchEnvironment(home.path());
    QApplication application(argc, argv);
    qInstallMessageHandler(quietBenchLog);
    presenter = std::make_shared<SilentPresenter>();
    ViewControllerManager::setPresenter(presenter);
    SessionRequests::install();

    Pbkdf2Sides::registerBenchmarks();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nGUI platform: %s\n", qPrintable(QApplication::platformName()));
    if (road.iterations > 0) {
        const double roadMs = 1000.0 * road.seconds / double(road.iterations);
        const double operations = double(road.derivations) / double(road.iterations) / 2.0;
        const int whole = int(operations + 0.5);
        const auto fresh = freshProcess(whole, 5);
        std::printf(
            "launch road (URL parsed to lecture list stored): %.2f ms per launch (%ld launches)\n",
            roadMs, road.iterations);
        std::printf("container operations on the road: %.2f (key derivations / 2)\n", operations);
        if (fresh) {
            std::printf(
                "serial floor of %d operations in a fresh process without a GUI object: "
                "%.2f ms\n",
                whole, *fresh);
            std::printf("ratio road / serial floor: %.3f (goal <= 1.0)\n", roadMs / *fresh);
        } else {
            std::printf("the fresh process for the floor failed\n");
        }
        std::printf(
            "GUI thread's longest single block during the road (1 ms timer): %.2f ms, "
            "%.2f ms after the first launch (goal <= 16)\n",
            longestGuiBlockMs, longestGuiBlockAfterFirstMs);
        std::printf("the idle event loop sampled as long, for reference: longest gap %.2f ms\n",
                    idleLoopLongestMs);
    }
    Pbkdf2Sides::printFigures();
    WorkerPool::join();
    return 0;
}
