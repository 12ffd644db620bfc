// Playing a 30-second 720p clip to its end through the player engine (PlayerManager on an
// MpvPlayer) beside libmpv alone on the same file, with the same options and the same null
// outputs. Each side runs in a fresh process (this program started again with a mode flag)
// and plays the clip from the demo site's media responder over loopback HTTP with the media
// credential. The parent reads each child's CPU seconds and peak RSS from wait4() and prints
// both and the ratios engine / libmpv.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <mpv/client.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "native/ZuvoPlayerUtil.h"
#include "player/AuthManager.h"
#include "player/MpvPlayer.h"
#include "player/PlayerManager.h"
#include "tests/support/ChildUsage.h"
#include "tests/support/ClipMaker.h"
#include "tests/support/DemoSite.h"

namespace {

const QString credential = QStringLiteral("benchviewer1:Bn4Cm5Dn6Ep7Fq8G");
const MpvPlayer::Options nullOutputs{.video = false, .audio = false};

// Child: libmpv alone. Exit status 0 when the clip played to its end.
int playWithLibmpv(const char* mediaUrl) {
    mpv_handle* handle = mpv_create();
    if (!handle) return 2;
    for (const MpvPlayer::Setting& option : MpvPlayer::settings(nullOutputs))
        if (mpv_set_option_string(handle, option.name, option.value) < 0 && option.required)
            return 3;
    if (mpv_initialize(handle) < 0) return 4;
    mpv_observe_property(handle, 1, "eof-reached", MPV_FORMAT_FLAG);
    const char* load[] = {"loadfile", mediaUrl, "replace", nullptr};
    if (mpv_command(handle, load) < 0) return 5;
    int play = 0;
    mpv_set_property(handle, "pause", MPV_FORMAT_FLAG, &play);
    int result = 6;
    for (;;) {
        const mpv_event* event = mpv_wait_event(handle, -1);
        if (event->event_id == MPV_EVENT_END_FILE &&
            static_cast<const mpv_event_end_file*>(event->data)->reason ==
                MPV_END_FILE_REASON_ERROR)
            break;
        if (event->event_id == MPV_EVENT_PROPERTY_CHANGE) {
            const auto* change = static_cast<const mpv_event_property*>(event->data);
            if (change->format == MPV_FORMAT_FLAG && *static_cast<int*>(change->data)) {
                result = 0;
                break;
            }
        }
    }
    mpv_terminate_destroy(handle);
    return result;
}

class FinishSink final : public PlayLogSink {
public:
    void sendPlayerLogWithAction(const QString& action, const QString&,
                                 const PlayLogTimes&) override {
        if (action == u"finish") {
            finished = true;
            QCoreApplication::quit();
        }
    }
    bool finished = false;
};

// Child: the player engine. Exit status 0 when the clip played to its end.
int playWithEngine(int argc, char** argv, const char* streamUrl) {
    QCoreApplication app(argc, argv);
    ZuvoPlayerUtil::setCredential(credential);
    auto engine = PlayerManager::create([] { return std::make_unique<MpvPlayer>(nullOutputs); },
                                        PlayerManager::Timers::Run);
    auto sink = std::make_shared<FinishSink>();
    engine->setPlayLogSink(sink);
    QObject::connect(engine.get(), &PlayerManager::statusChanged, [](int status) {
        if (status == PlayerManager::PlayerStatusFailed) QCoreApplication::exit(7);
    });
    engine->reloadPlayerWithUrlStr(QString::fromUtf8(streamUrl));
    engine->play();
    const int rc = app.exec();
    engine.reset();
    return rc == 0 && sink->finished ? 0 : (rc ? rc : 8);
}

struct Fixture {
    QTemporaryDir clips;
    std::unique_ptr<support::DemoSite> site;
    QString error;
    Fixture() {
        error = support::ClipMaker::make(clips.filePath("lecture30.mp4"), 30, 1280, 720);
        if (!error.isEmpty()) return;
        QJsonObject config = support::DemoSite::defaultConfig();
        config["mediaDir"] = clips.path();
        config["mediaCredential"] = credential;
        site = std::make_unique<support::DemoSite>(config);
        if (!site->isRunning()) error = site->errorString();
    }
    QString streamUrl() const { return site->baseUrl() + "/media/lecture30.mp4"; }
};

void BM_PlayClipToEnd(benchmark::State& state) {
    static Fixture fixture;
    if (!fixture.error.isEmpty()) {
        state.SkipWithError(fixture.error.toStdString().c_str());
        return;
    }
    const std::string stream = fixture.streamUrl().toStdString();
    const std::string media =
        AuthManager::instance().authUrlStr(fixture.streamUrl(), credential)->toStdString();
    support::PairedUsage usage;
    for (auto _ : state) {
        const support::ChildUsage f = support::runThisProgram({"--mode=libmpv", media});
        const support::ChildUsage s = support::runThisProgram({"--mode=engine", stream});
        if (!usage.add(f, s)) {
            state.SkipWithError(!f.ok ? "libmpv alone did not play the clip to its end"
                                      : "the engine did not play the clip to its end");
            return;
        }
    }
    state.counters["libmpv_cpu_s"] = usage.floorCpu();
    state.counters["engine_cpu_s"] = usage.sideCpu();
    state.counters["cpu_ratio"] = usage.cpuRatio();
    state.counters["libmpv_rss_MiB"] = usage.floor.peakRssMiB;
    state.counters["engine_rss_MiB"] = usage.side.peakRssMiB;
    state.counters["rss_ratio"] = usage.rssRatio();
    std::printf(
        "30 s 720p clip to its end, %d runs: CPU %.2f s engine / %.2f s libmpv = %.3f; "
        "peak RSS %.1f MiB engine / %.1f MiB libmpv = %.3f\n",
        usage.runs, usage.sideCpu(), usage.floorCpu(), usage.cpuRatio(), usage.side.peakRssMiB,
        usage.floor.peakRssMiB, usage.rssRatio());
}
BENCHMARK(BM_PlayClipToEnd)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--mode=libmpv") == 0) return playWithLibmpv(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--mode=engine") == 0)
        return playWithEngine(argc, argv, argv[2]);
    // DemoSite needs an application object for its process.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
