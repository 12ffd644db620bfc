// The launch road on loopback, from the launch URL to the stored lecture list, measured beside
// its crypto floor in the same run. The floor is the number of container operations the road
// performs (counted through the key derivations: each operation derives two keys) times the
// cost of one one-shot container operation. The loopback site answers with bytes sealed before
// the run, so every cipher operation measured is the player's own.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "app/AlertPresenter.h"
#include "app/AppSettings.h"
#include "app/SiteManager.h"
#include "app/ViewControllerManager.h"
#include "bench/app/BenchSite.h"
#include "bench/app/DerivationCounter.h"
#include "crypto/QLCryptor.h"
#include "tests/support/LoopbackServer.h"

namespace {

struct Figures {
    double seconds = 0;
    long iterations = 0;
    long derivations = 0;
};
Figures road;
Figures oneShot;
// One-shot operations timed between the launches, so the floor is sampled under the same load
// as the road.
Figures interleaved;

// One encryption and one decryption of a set-up-sized body, added to `figures` as two
// operations; returns their wall time.
double timeOneShotPair(Figures& figures) {
    static const QByteArray body(600, 'x');
    static const QByteArray sealed =
        *QLCryptor().encryptToDataWithData(body, QStringLiteral("AES"));
    const long before = derivationCount();
    const auto start = std::chrono::steady_clock::now();
    auto encrypted = QLCryptor().encryptToDataWithData(body, QStringLiteral("AES"));
    auto decrypted = QLCryptor().decryptToDataWithData(sealed, QStringLiteral("AES"));
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(encrypted);
    benchmark::DoNotOptimize(decrypted);
    const double seconds = std::chrono::duration<double>(end - start).count();
    figures.seconds += seconds;
    figures.iterations += 2;
    figures.derivations += derivationCount() - before;
    return seconds;
}
std::shared_ptr<SilentPresenter> presenter;

void BM_LaunchRoad(benchmark::State& state) {
    BenchSite site;
    AppSettings::settings()->setValue(AppSettings::SetupUrlKey, site.setupUrl());
    const QString url = QStringLiteral(
        "zuvoplayer://127.0.0.1?s=BENCH&u=test01&c=266&p=110053&t=stream&l=4502&sid=high&e=__0");
    SiteManager* session = SiteManager::instance();
    road = {};
    interleaved = {};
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
        road.derivations += derivationCount() - before;
        ++road.iterations;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        // Let the image fetches of this launch finish outside the measured time, then sample
        // the floor.
        QTest::qWait(20);
        timeOneShotPair(interleaved);
    }
    if (presenter->shown > 0) state.SkipWithError("an alert was shown");
}
BENCHMARK(BM_LaunchRoad)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// One one-shot container operation: an encryption and a decryption of a set-up-sized body
// alternate, each counted as one operation.
void BM_OneShotContainerOperation(benchmark::State& state) {
    oneShot = {};
    for (auto _ : state) state.SetIterationTime(timeOneShotPair(oneShot) / 2);
}
BENCHMARK(BM_OneShotContainerOperation)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    QApplication application(argc, argv);
    qInstallMessageHandler(quietBenchLog);
    presenter = std::make_shared<SilentPresenter>();
    ViewControllerManager::setPresenter(presenter);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (road.iterations == 0 || oneShot.iterations == 0 || interleaved.iterations == 0) return 0;
    const auto perOperationMs = [](const Figures& f) {
        return 1000.0 * f.seconds / double(f.iterations);
    };
    const double roadMs = 1000.0 * road.seconds / double(road.iterations);
    const double derivationsPerOperation = double(oneShot.derivations) / double(oneShot.iterations);
    const double operations =
        double(road.derivations) / double(road.iterations) / derivationsPerOperation;
    const double floorMs = operations * perOperationMs(interleaved);
    const double separateFloorMs = operations * perOperationMs(oneShot);
    std::printf(
        "\nlaunch road (URL parsed to lecture list stored): %.2f ms per launch (%ld launches)\n",
        roadMs, road.iterations);
    std::printf("container operations on the road: %.2f (%.2f key derivations per operation)\n",
                operations, derivationsPerOperation);
    std::printf("one one-shot container operation: %.3f ms between the launches, %.3f ms alone\n",
                perOperationMs(interleaved), perOperationMs(oneShot));
    std::printf("crypto floor: %.2f ms (%.2f ms with the separate figure)\n", floorMs,
                separateFloorMs);
    std::printf("ratio road / floor: %.3f (goal <= 1.2); with the separate figure %.3f\n",
                roadMs / floorMs, roadMs / separateFloorMs);
    return 0;
}
