// Peak memory of a 1 GiB download through a URLSession download task (written to its
// temporary file as it arrives), beside the floor of the same bytes read with
// QNetworkAccessManager directly into a file with the same read buffer, and beside a 4-byte
// download through the session (the process, the loopback server and the session alone).
// Each side runs in a fresh process (this program started again with --side=NAME); the figure
// is the child's peak resident size from the kernel. The bytes differ from chunk to chunk; each
// child checks its own result once the download has ended (the file's length and its SHA-256,
// read in small blocks, against the bytes sent) and exits non-zero when it is wrong.

#include "bench/support/DownloadBytes.h"
#include "platform/URLSession.h"
#include "tests/support/ChildUsage.h"
#include "tests/support/LoopbackServer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kGiB = 1024 * kMiB;

// `size` bytes of the download pattern, announced with Content-Length.
support::HttpReply streamed(qint64 size) {
    support::HttpReply reply;
    reply.raw = [size](const support::RawWriter& out) {
        if (!out.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                      QByteArray::number(size) + "\r\nConnection: close\r\n\r\n"))
            return;
        for (qint64 offset = 0; offset < size; offset += bench::DownloadChunkBytes) {
            const int length = int(std::min<qint64>(bench::DownloadChunkBytes, size - offset));
            if (!out.send(bench::downloadChunk(offset, length))) return;
        }
    };
    return reply;
}

// The file holds the first `size` bytes of the download pattern, whole and in order.
bool holds(const QString& path, qint64 size) {
    return QFile(path).size() == size && bench::fileHash(path) == bench::downloadHash(size);
}

class Finisher : public URLSessionDelegate {
public:
    qint64 size = 0;
    bool ok = false;
    void URLSessionDownloadTaskDidFinishDownloadingToURL(
        const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDownloadTask>&,
        const QUrl& location) override {
        ok = holds(location.toLocalFile(), size);
    }
    void URLSessionTaskDidCompleteWithError(const std::shared_ptr<URLSession>&,
                                            const std::shared_ptr<URLSessionTask>&,
                                            const std::optional<Error>& error) override {
        if (error) ok = false;
        QMetaObject::invokeMethod(
            qApp, [] { qApp->quit(); }, Qt::QueuedConnection);
    }
};

// Runs `side` inside an application object of its own, beside a loopback server of `size` bytes.
int inApplication(
    qint64 size,
    const std::function<int(QCoreApplication&, const support::LoopbackServer&)>& side) {
    int argc = 1;
    char name[] = "side";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    support::LoopbackServer server(
        [size](const support::HttpRequestRecord&) { return streamed(size); });
    return side(app, server);
}

int runSession(QCoreApplication& app, const support::LoopbackServer& server, qint64 size) {
    QTemporaryDir cache;
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache.path()));
    auto finisher = std::make_shared<Finisher>();
    finisher->size = size;
    auto session = URLSession::sessionWithConfiguration({}, finisher, nullptr);
    auto task =
        session->downloadTaskWithRequest(URLRequest(QUrl(server.baseUrl() + "/lecture.mp4")));
    task->resume();
    app.exec();
    session->finishTasksAndInvalidate();
    return finisher->ok ? 0 : 1;
}

int runFloor(QCoreApplication& app, const support::LoopbackServer& server, qint64 size) {
    QTemporaryDir folder;
    QFile file(folder.filePath("lecture.mp4"));
    if (!file.open(QIODevice::WriteOnly)) return 1;
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(server.baseUrl() + "/lecture.mp4")));
    reply->setReadBufferSize(kMiB);
    QObject::connect(reply, &QIODevice::readyRead, [&] { file.write(reply->readAll()); });
    QObject::connect(reply, &QNetworkReply::finished, &app, &QCoreApplication::quit);
    app.exec();
    file.write(reply->readAll());
    file.close();
    return reply->error() == QNetworkReply::NoError && holds(file.fileName(), size) ? 0 : 1;
}

support::ChildUsage floorRun, sessionRun, tinyRun;

void BM_FloorQNetworkAccessManagerToFile(benchmark::State& state) {
    for (auto _ : state) floorRun = support::runThisProgram({"--side=floor"});
    state.counters["peak_MiB"] = floorRun.peakRssMiB;
    if (!floorRun.ok) state.SkipWithError("the floor's file was wrong");
}

void BM_SessionTinyDownload(benchmark::State& state) {
    for (auto _ : state) tinyRun = support::runThisProgram({"--side=tiny"});
    state.counters["peak_MiB"] = tinyRun.peakRssMiB;
    if (!tinyRun.ok) state.SkipWithError("the tiny download was wrong");
}

void BM_SessionOneGiBDownload(benchmark::State& state) {
    for (auto _ : state) sessionRun = support::runThisProgram({"--side=session"});
    state.counters["peak_MiB"] = sessionRun.peakRssMiB;
    if (!sessionRun.ok) state.SkipWithError("the downloaded file was wrong");
}

BENCHMARK(BM_FloorQNetworkAccessManagerToFile)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SessionTinyDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionOneGiBDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const auto run = [](auto side, qint64 size) {
            return inApplication(size,
                                 [&](QCoreApplication& app, const support::LoopbackServer& server) {
                                     return side(app, server, size);
                                 });
        };
        if (std::strcmp(argv[i], "--side=floor") == 0) return run(runFloor, kGiB);
        if (std::strcmp(argv[i], "--side=session") == 0) return run(runSession, kGiB);
        if (std::strcmp(argv[i], "--side=tiny") == 0) return run(runSession, 4);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf(
        "1 GiB download task: peak %.1f MiB, %.1f MiB above the 4-byte download (%.1f MiB); "
        "floor (QNetworkAccessManager to a file): peak %.1f MiB; ratio to the floor %.2fx\n",
        sessionRun.peakRssMiB, sessionRun.peakRssMiB - tinyRun.peakRssMiB, tinyRun.peakRssMiB,
        floorRun.peakRssMiB,
        floorRun.peakRssMiB > 0 ? sessionRun.peakRssMiB / floorRun.peakRssMiB : 0);
    return floorRun.ok && sessionRun.ok && tinyRun.ok ? 0 : 1;
}
