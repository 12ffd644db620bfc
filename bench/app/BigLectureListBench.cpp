// The launch road against the demo site serving a lecture list of a million records: the
// GUI thread's longest single block from the launch URL until the launched lecture is loaded
// into the player and started, beside the idle loop sampled as long; and the time the road
// spent reading the list (parsing it and forming the play list, on a worker), beside the same
// reading of the same bytes in a fresh process without a GUI object
// (`bench_app_big_list --read-floor <file>`).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "app/AlertPresenter.h"
#include "app/AppSettings.h"
#include "app/FileManager.h"
#include "app/LectureList.h"
#include "app/PlayDataManager.h"
#include "app/PlayerEngine.h"
#include "app/SessionRequests.h"
#include "app/SiteManager.h"
#include "app/ViewControllerManager.h"
#include "app/ZuvoPlayerAppController.h"
#include "bench/app/BenchSite.h"
#include "bench/app/LoopLatencySampler.h"
#include "platform/WorkerPool.h"
#include "tests/support/ChildUsage.h"
#include "tests/support/DemoSite.h"

namespace {

constexpr qsizetype kLectures = 1'000'000;
constexpr qsizetype kLaunchedAt = 999'000;

// Notes what the start of playback loads and when it plays.
class NotingPlayer final : public PlayerEngine {
public:
    std::optional<QString> loaded;
    int plays = 0;
    void reloadPlayerWithUrlStr(const std::optional<QString>& urlString) override {
        loaded = urlString;
    }
    void changeCurrentTime(float) override {}
    void play() override { ++plays; }
};

// Accepts the resume offer (the catalogue's lecture "4502" has a last position) at once and
// counts the alerts that report a failure (one button).
class ResumingPresenter final : public AlertPresenter {
public:
    std::atomic<int> failures{0};
    void show(const QString&, const QStringList& buttons, Answered answered) override {
        if (buttons.size() < 2) ++failures;
        answered(0);
    }
    void close() override {}
};

std::unique_ptr<support::DemoSite> site;
std::shared_ptr<NotingPlayer> player;
std::shared_ptr<ResumingPresenter> presenter;

struct Figures {
    long launches = 0;
    double roadSeconds = 0;
    double longestBlockMs = 0;
    double longestBlockAfterFirstMs = 0;
    double idleLongestMs = 0;
    double readMs = 0;  // the road's reading of the list, summed over the launches
} figures;

void BM_MillionEntryLaunch(benchmark::State& state) {
    const QString url = support::DemoSite::launchUrl("DEMO1", "4502");
    const QString expected = site->baseUrl() + "/media/lecture2.mp4";
    LoopLatencySampler sampler;
    for (auto _ : state) {
        player->loaded.reset();
        const int playsBefore = player->plays;
        sampler.start();
        const auto start = std::chrono::steady_clock::now();
        if (!SiteManager::instance()->parseUrl(url)) {
            state.SkipWithError("the launch URL was refused");
            break;
        }
        const bool played = QTest::qWaitFor([&] { return player->plays > playsBefore; }, 120000);
        const auto end = std::chrono::steady_clock::now();
        // The library writes of this launch end outside the measured time, still sampled.
        (void)QTest::qWaitFor([] { return WorkerPool::pending() == 0; }, 60000);
        QTest::qWait(20);
        sampler.stop();
        if (!played) {
            state.SkipWithError("the launched lecture never reached the player");
            break;
        }
        if (player->loaded != expected ||
            PlayDataManager::instance()->currentIndex() != quint64(kLaunchedAt) ||
            SiteManager::instance()->lectureListArray().size() != kLectures) {
            state.SkipWithError("the player was given another lecture or list");
            break;
        }
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        figures.readMs += SiteManager::instance()->lectureList()->readMilliseconds();
        figures.roadSeconds += seconds;
        ++figures.launches;
    }
    figures.longestBlockMs = sampler.longestMs(false);
    figures.longestBlockAfterFirstMs = sampler.longestMs(true);
    // The idle loop sampled for as long, in slices as long as a launch.
    figures.idleLongestMs = sampleIdleLoop(figures.launches, figures.roadSeconds);
    if (presenter->failures > 0) state.SkipWithError("a failure alert was shown");
}
BENCHMARK(BM_MillionEntryLaunch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The fresh process: reads the list in `path` as the road does, prints the time and what it
// chose.
int runReadFloor(const char* path) {
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly)) return 1;
    const QByteArray plain = file.readAll();
    QElapsedTimer clock;
    clock.start();
    const auto list = LectureList::read(plain, QStringLiteral("4502"));
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    std::printf("read_ms %.3f\nrecords %lld\nselected %lld\n", ms,
                static_cast<long long>(list->records().size()),
                static_cast<long long>(list->selected()));
    return 0;
}

// The fastest of `runs` fresh-process readings of `path`; negative when one failed or chose
// another lecture.
double freshReadMs(const QString& path, int runs) {
    double best = -1;
    for (int run = 0; run < runs; ++run) {
        const auto values =
            support::runThisProgramForValues({QStringLiteral("--read-floor"), path}, 300000);
        if (!values) return -1;
        const double ms = values->value("read_ms").toDouble();
        if (ms <= 0 || values->value("records").toLongLong() != kLectures ||
            values->value("selected").toLongLong() != kLaunchedAt)
            return -1;
        best = best < 0 ? ms : std::min(best, ms);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--read-floor") == 0) return runReadFloor(argv[2]);
    QTemporaryDir home;
    prepareBenchEnvironment(home.path());
    QApplication application(argc, argv);
    qInstallMessageHandler(quietBenchLog);
    presenter = std::make_shared<ResumingPresenter>();
    ViewControllerManager::setPresenter(presenter);
    SessionRequests::install();
    player = std::make_shared<NotingPlayer>();
    ZuvoPlayerAppController::instance()->setPlayer(player);

    site = std::make_unique<support::DemoSite>(
        support::DemoSite::longListConfig(kLectures, kLaunchedAt));
    if (!site->isRunning()) {
        std::fprintf(stderr, "the demo site did not start: %s\n", qPrintable(site->errorString()));
        return 1;
    }
    AppSettings::settings()->setValue(AppSettings::SetupUrlKey, site->setupUrl());

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bool measured = false;
    if (figures.launches > 0) {
        std::printf("\nlectures in the list: %lld, the launched one at %lld\n",
                    static_cast<long long>(kLectures), static_cast<long long>(kLaunchedAt));
        std::printf("launch road (URL to the launched lecture playing): %.1f ms per launch\n",
                    1000.0 * figures.roadSeconds / double(figures.launches));
        std::printf(
            "GUI thread's longest single block (1 ms timer): %.2f ms, %.2f ms after the first "
            "launch (goal <= 100)\n",
            figures.longestBlockMs, figures.longestBlockAfterFirstMs);
        std::printf("the idle event loop sampled as long, for reference: longest gap %.2f ms\n",
                    figures.idleLongestMs);
        const double roadReadMs = figures.readMs / double(figures.launches);
        std::printf(
            "reading the list on the road (parse and selection, on a worker): "
            "%.1f ms per launch\n",
            roadReadMs);
        // The same bytes, as the library keeps them, read in a fresh process.
        QFile stored(FileManager().libraryRootPath() + "/DEMO1/266/lecture.json");
        const std::optional<QByteArray> plain =
            stored.open(QIODevice::ReadOnly)
                ? FileManager::decodeForType(stored.readAll(), QStringLiteral("AES"))
                : std::nullopt;
        QTemporaryDir scratch;
        QFile copy(scratch.filePath("lecture.json"));
        const bool written =
            plain && copy.open(QIODevice::WriteOnly) && copy.write(*plain) == plain->size();
        copy.close();
        const double floorMs = written ? freshReadMs(copy.fileName(), 3) : -1;
        measured = floorMs > 0;
        if (measured)
            std::printf(
                "the same %lld bytes read in a fresh process without a GUI object: %.1f "
                "ms, ratio road / fresh %.3f\n",
                static_cast<long long>(plain->size()), floorMs, roadReadMs / floorMs);
        else
            std::printf("the fresh-process reading failed or chose another lecture\n");
    } else {
        std::printf("no launch ran to its end\n");
    }
    site.reset();
    WorkerPool::join();
    return measured ? 0 : 1;
}
