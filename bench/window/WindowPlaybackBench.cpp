// The player window (ZuvoPlayerViewController on the player engine, drawing through libmpv's
// render API) playing a 30-second 720p clip to its end, beside libmpv alone drawing the same
// clip through its render API in a bare QOpenGLWidget of the same size with the same player
// options. Each side runs in a fresh process (this program started again with a mode flag) and
// plays the clip from the demo site's media responder over loopback HTTP with the media
// credential. The parent reads each child's CPU seconds and peak RSS from wait4() and prints
// both and the ratios window / libmpv. Run it on a display (xvfb-run).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QOpenGLContext>
#include <QOpenGLWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <mpv/client.h>
#include <mpv/render_gl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "native/ZuvoPlayerUtil.h"
#include "player/AppDataManager.h"
#include "player/AuthManager.h"
#include "player/MpvPlayer.h"
#include "player/MpvRenderWidget.h"
#include "player/PlayerManager.h"
#include "player/ZuvoPlayerViewController.h"
#include "tests/support/ChildUsage.h"
#include "tests/support/ClipMaker.h"
#include "tests/support/DemoSite.h"
#include "ui_ZuvoPlayerViewController.h"

namespace {

const QString credential = QStringLiteral("benchviewer1:Bn4Cm5Dn6Ep7Fq8G");
const MpvPlayer::Options windowOutputs{.video = true, .audio = false};
// The window's size, and the size of its video area (the window less its control bar), which
// the bare widget gets.
constexpr int kWidth = 960;
constexpr int kHeight = 600;
constexpr int kVideoHeight = 540;

// libmpv alone: one handle with the player's options, drawn by a bare QOpenGLWidget.
class BareMpvWidget : public QOpenGLWidget {
public:
    explicit BareMpvWidget(mpv_handle* handle) : handle_(handle) {
        connect(this, &QOpenGLWidget::frameSwapped, this,
                [this] { mpv_render_context_report_swap(render_); });
    }
    ~BareMpvWidget() override {
        makeCurrent();
        if (render_) mpv_render_context_free(render_);
        doneCurrent();
    }
    quint64 frames = 0;

protected:
    void initializeGL() override {
        mpv_opengl_init_params gl{[](void*, const char* name) -> void* {
                                      return reinterpret_cast<void*>(
                                          QOpenGLContext::currentContext()->getProcAddress(name));
                                  },
                                  nullptr};
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
            {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
            {MPV_RENDER_PARAM_INVALID, nullptr}};
        if (mpv_render_context_create(&render_, handle_, params) < 0) QApplication::exit(3);
        mpv_render_context_set_update_callback(
            render_,
            [](void* self) {
                QMetaObject::invokeMethod(static_cast<BareMpvWidget*>(self), "update",
                                          Qt::QueuedConnection);
            },
            this);
    }
    void paintGL() override {
        mpv_opengl_fbo fbo{int(defaultFramebufferObject()), int(width() * devicePixelRatioF()),
                           int(height() * devicePixelRatioF()), 0};
        int flip = 1;
        mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
                                     {MPV_RENDER_PARAM_FLIP_Y, &flip},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        mpv_render_context_render(render_, params);
        ++frames;
    }

private:
    mpv_handle* handle_;
    mpv_render_context* render_ = nullptr;
};

// Child: libmpv alone. Exit status 0 when the clip played to its end with frames drawn.
int playWithLibmpv(int argc, char** argv, const char* mediaUrl) {
    MpvRenderWidget::prepareApplication();
    QApplication app(argc, argv);
    setlocale(LC_NUMERIC, "C");
    mpv_handle* handle = mpv_create();
    if (!handle) return 2;
    for (const MpvPlayer::Setting& option : MpvPlayer::settings(windowOutputs))
        if (mpv_set_option_string(handle, option.name, option.value) < 0 && option.required)
            return 3;
    if (mpv_initialize(handle) < 0) return 4;
    int result = 6;
    {
        BareMpvWidget view(handle);
        view.resize(kWidth, kVideoHeight);
        view.show();
        mpv_observe_property(handle, 1, "eof-reached", MPV_FORMAT_FLAG);
        // mpv reports from its own threads; its events are drained on the GUI thread.
        auto pump = [&] {
            for (;;) {
                const mpv_event* event = mpv_wait_event(handle, 0);
                if (event->event_id == MPV_EVENT_NONE) return;
                if (event->event_id == MPV_EVENT_END_FILE &&
                    static_cast<const mpv_event_end_file*>(event->data)->reason ==
                        MPV_END_FILE_REASON_ERROR)
                    QApplication::exit(5);
                if (event->event_id == MPV_EVENT_PROPERTY_CHANGE) {
                    const auto* change = static_cast<const mpv_event_property*>(event->data);
                    if (change->format == MPV_FORMAT_FLAG && *static_cast<int*>(change->data))
                        QApplication::exit(0);
                }
            }
        };
        mpv_set_wakeup_callback(
            handle,
            [](void* pumpPointer) {
                auto* f = static_cast<decltype(pump)*>(pumpPointer);
                QMetaObject::invokeMethod(
                    qApp, [f] { (*f)(); }, Qt::QueuedConnection);
            },
            &pump);
        const char* load[] = {"loadfile", mediaUrl, "replace", nullptr};
        if (mpv_command(handle, load) < 0) return 5;
        int play = 0;
        mpv_set_property(handle, "pause", MPV_FORMAT_FLAG, &play);
        result = QApplication::exec();
        mpv_set_wakeup_callback(handle, nullptr, nullptr);
        if (result == 0 && view.frames == 0) result = 7;
        std::printf("libmpv alone: %llu frames drawn\n", (unsigned long long)view.frames);
    }
    mpv_terminate_destroy(handle);
    return result;
}

// Child: the player window on the engine. Exit status 0 when the clip played to its end with
// frames drawn.
int playWithWindow(int argc, char** argv, const char* streamUrl) {
    MpvRenderWidget::prepareApplication();
    QApplication app(argc, argv);
    setlocale(LC_NUMERIC, "C");
    ZuvoPlayerUtil::setCredential(credential);
    auto engine = PlayerManager::create([] { return std::make_unique<MpvPlayer>(windowOutputs); },
                                        PlayerManager::Timers::Run);
    int result = 6;
    quint64 frames = 0;
    {
        ZuvoPlayerViewController window(*engine);
        window.resize(kWidth, kHeight);
        window.show();
        QObject::connect(engine.get(), &PlayerManager::statusChanged, [](int status) {
            if (status == PlayerManager::PlayerStatusFailed) QApplication::exit(7);
        });
        engine->reloadPlayerWithUrlStr(QString::fromUtf8(streamUrl));
        QObject::connect(engine->avPlayer(), &MediaPlayer::itemDidPlayToEnd,
                         [] { QApplication::exit(0); });
        engine->play();
        result = QApplication::exec();
        frames = window.ui().avPlayerView->framesDrawn();
    }
    engine.reset();
    std::printf("window: %llu frames drawn\n", (unsigned long long)frames);
    return result == 0 && frames == 0 ? 8 : result;
}

struct Fixture {
    QTemporaryDir clips;
    QTemporaryDir home;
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
        qputenv("XDG_CONFIG_HOME", home.path().toUtf8());  // the children's preferences
    }
    QString streamUrl() const { return site->baseUrl() + "/media/lecture30.mp4"; }
};

void BM_WindowPlaysClipToEnd(benchmark::State& state) {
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
        const support::ChildUsage s = support::runThisProgram({"--mode=window", stream});
        if (!usage.add(f, s)) {
            state.SkipWithError(!f.ok ? "libmpv alone did not play the clip to its end"
                                      : "the window did not play the clip to its end");
            return;
        }
    }
    state.counters["libmpv_cpu_s"] = usage.floorCpu();
    state.counters["window_cpu_s"] = usage.sideCpu();
    state.counters["cpu_ratio"] = usage.cpuRatio();
    state.counters["libmpv_rss_MiB"] = usage.floor.peakRssMiB;
    state.counters["window_rss_MiB"] = usage.side.peakRssMiB;
    state.counters["rss_ratio"] = usage.rssRatio();
    std::printf(
        "30 s 720p clip to its end, drawn at %dx%d, %d runs: CPU %.2f s window / %.2f s libmpv "
        "= %.3f; peak RSS %.1f MiB window / %.1f MiB libmpv = %.3f\n",
        kWidth, kHeight, usage.runs, usage.sideCpu(), usage.floorCpu(), usage.cpuRatio(),
        usage.side.peakRssMiB, usage.floor.peakRssMiB, usage.rssRatio());
}
BENCHMARK(BM_WindowPlaysClipToEnd)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--mode=libmpv") == 0)
        return playWithLibmpv(argc, argv, argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--mode=window") == 0)
        return playWithWindow(argc, argv, argv[2]);
    // DemoSite needs an application object for its process.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
