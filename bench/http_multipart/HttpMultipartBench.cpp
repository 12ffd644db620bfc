// Uploads a 100 MB file part through the request operation manager to a loopback server and
// measures how far the process's peak resident memory rises above what it used before the
// upload; the same body sent from memory is measured beside it for comparison.
//
// Run: build-dir/bench/http_multipart/bench_http_multipart

#include "http/BVHTTPRequestOperationManager.h"
#include "tests/support/ChildUsage.h"
#include "tests/support/ForkedLoopbackServer.h"
#include "tests/support/LoopbackServer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

// 100 MiB, which is 100 whole 1 MiB blocks, so the write loop below stops at exactly kFileSize.
constexpr qint64 kFileSize = 100LL * 1024 * 1024;

struct Fixture {
    QTemporaryDir dir;
    QString path;
    std::unique_ptr<support::LoopbackServer> server;

    Fixture() {
        path = dir.filePath(QStringLiteral("upload.bin"));
        QFile file(path);
        // If the file cannot be opened nothing is written, and the upload then reports fewer than
        // kFileSize bytes, so runUpload flags it.
        if (file.open(QIODevice::WriteOnly)) {
            QByteArray block(1024 * 1024, '\0');
            for (int i = 0; i < block.size(); ++i) block[i] = char(i * 31 + 7);
            for (qint64 written = 0; written < kFileSize; written += block.size())
                file.write(block);
        }
        // The server answers with the decimal length of the body it received. That length includes
        // the multipart framing, so a whole upload reports at least kFileSize.
        server = std::make_unique<support::LoopbackServer>([](const support::HttpRequestRecord& r) {
            support::HttpReply reply;
            reply.headers = {{"Content-Type", "text/plain"}};
            reply.body = QByteArray::number(r.bodyLength);
            return reply;
        });
        server->setBodyRecordLimit(64 * 1024);
    }
};

// The first call writes the 100 MiB file and starts the server. Each benchmark makes that call
// before runUpload takes its memory reading, so this cost is not measured.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Posts through a fresh manager (dropped at once, as the application does) and waits for the
// answer; returns the body length the server reported, or -1.
qint64 upload(const BVHTTPRequestOperationManager::ConstructingBody& body) {
    QEventLoop loop;
    // Stays -1 if the failure block runs or the timeout fires first.
    qint64 received = -1;
    {
        auto manager = BVHTTPRequestOperationManager::manager();
        manager->setResponseSerializer(BVHTTPResponseSerializer::serializer());
        manager->POST(
            fixture().server->baseUrl() + QStringLiteral("/upload"), QVariant(), body,
            [&](const std::shared_ptr<BVHTTPRequestOperation>&, const QVariant& object) {
                // A body that is not a number gives 0, which runUpload treats as a short upload.
                received = object.toByteArray().toLongLong();
                loop.quit();
            },
            [&](const std::shared_ptr<BVHTTPRequestOperation>&, const Error& error) {
                std::fprintf(stderr, "upload failed: %s\n", qPrintable(error.description()));
                loop.quit();
            });
    }
    // A five-minute cap, so a lost answer cannot hang the benchmark.
    QTimer::singleShot(300000, &loop, &QEventLoop::quit);
    loop.exec();
    return received;
}

void runUpload(benchmark::State& state, const BVHTTPRequestOperationManager::ConstructingBody& body,
               const char* label) {
    double peakRiseMiB = 0;
    for (auto _ : state) {
        // The peak is reset after this reading, so VmHWM below is the highest resident size during
        // the upload alone. For example, 200,000 KiB before and 260,000 KiB at peak gives a rise
        // of 58.6 MiB.
        const qint64 before = support::processStatusKiB("VmRSS");
        support::resetPeakResident();
        const qint64 received = upload(body);
        const qint64 peak = support::processStatusKiB("VmHWM");
        peakRiseMiB = double(peak - before) / 1024.0;
        // Only the last iteration's rise is kept. With Iterations(1) that is the only one.
        if (received < kFileSize) state.SkipWithError("the upload did not arrive whole");
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
    state.counters["peak_rise_MiB"] = peakRiseMiB;
    // The rise as a share of the body. For example, a 10 MiB rise gives 10 × 1,048,576 /
    // 104,857,600 = 0.1.
    state.counters["rise_per_body_byte"] = peakRiseMiB * 1024 * 1024 / double(kFileSize);
    std::printf(
        "%s: peak resident memory rose by %.1f MiB for a %lld MiB body (%.3f of the body)\n", label,
        peakRiseMiB, kFileSize / (1024 * 1024), peakRiseMiB * 1024 * 1024 / double(kFileSize));
}

void BM_StreamedFileUpload(benchmark::State& state) {
    const QString path = fixture().path;
    runUpload(
        state,
        [path](BVMultipartFormData& form) {
            // The part is given by file URL, so the body can be read from disk as it is sent.
            form.appendPartWithFileURL(QUrl::fromLocalFile(path), QStringLiteral("file"), nullptr);
        },
        "streamed file part");
}

void BM_InMemoryUpload(benchmark::State& state) {
    const QString path = fixture().path;
    runUpload(
        state,
        [path](BVMultipartFormData& form) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly)) {
                // readAll holds all 100 MiB in one buffer while the peak is being tracked.
                form.appendPartWithFileData(file.readAll(), QStringLiteral("file"),
                                            QStringLiteral("upload.bin"),
                                            QStringLiteral("application/octet-stream"));
            }
        },
        "in-memory data part");
}

// The streamed upload runs first, before anything has grown the heap.
BENCHMARK(BM_StreamedFileUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// This runs second, on whatever heap the streamed upload has left behind.
BENCHMARK(BM_InMemoryUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The server is not started here; fixture() starts it on first use.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
