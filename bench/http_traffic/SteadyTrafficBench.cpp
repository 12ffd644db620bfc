// Memory under steady traffic: 20,000 small GETs through the HTTP request operation with 16
// always in flight (each answer starts the next request), so the completion group that the
// operations share never empties. A finished operation must be released when its callback has
// run, not when the traffic stops: resident memory stays flat and the finished operations
// still alive stay at about the number in flight.
//
// The floor is the same traffic's first 2,000 requests in the same process (same bytes, same
// slicing): the memory after 20,000 beside it, and the operations alive beside the number in
// flight. The server runs in a child process, so only the client's memory counts. Every
// answer is checked.

#include "http/BVHTTPRequestOperation.h"
#include "http/BVHTTPRequestSerializer.h"
#include "tests/support/ForkedLoopbackServer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kRequests = 20000;
constexpr int kInFlight = 16;
constexpr int kFloorAt = 2000;
const QByteArray kAnswer = "{\"resultCode\":\"101\"}";

// The server runs in a child process of its own, so that what it keeps of each request does
// not count in this process's memory.
support::ForkedLoopbackServer* server = nullptr;

QString serverBaseUrl() {
    return server ? server->baseUrl() : QString();
}

qint64 residentKiB() {
    return support::processStatusKiB("VmRSS");
}

struct Traffic {
    URLRequest request;
    QEventLoop loop;
    std::vector<std::weak_ptr<BVHTTPRequestOperation>> operations;
    int started = 0;
    int answered = 0;
    int failures = 0;
    qint64 floorKiB = 0;
    qint64 floorAlive = 0;
    qint64 endKiB = 0;
    qint64 endAlive = 0;

    qint64 aliveAmongAnswered() const {
        qint64 alive = 0;
        for (int i = 0; i < answered && i < int(operations.size()); ++i)
            if (!operations[size_t(i)].expired()) ++alive;
        return alive;
    }

    void startOne() {
        auto op = BVHTTPRequestOperation::initWithRequest(request);
        op->setCompletionBlockWithSuccess(
            [this](const auto&, const QVariant& object) {
                finished(object.toByteArray() == kAnswer);
            },
            [this](const auto&, const Error&) { finished(false); });
        operations.push_back(op);
        ++started;
        op->start();
    }

    void finished(bool ok) {
        if (!ok) ++failures;
        ++answered;
        // Sampled while the traffic is still going: every operation answered so far.
        if (answered == kFloorAt) {
            floorKiB = residentKiB();
            floorAlive = aliveAmongAnswered();
        }
        if (answered == kRequests - kInFlight) {
            endKiB = residentKiB();
            endAlive = aliveAmongAnswered();
        }
        if (started < kRequests) startOne();
        if (answered == kRequests) loop.quit();
    }
};

struct Figures {
    qint64 floorKiB = 0, floorAlive = 0, endKiB = 0, endAlive = 0;
    int failures = 0;
    bool ran = false;
};

Figures& figures() {
    static Figures f;
    return f;
}

void BM_SteadyTraffic(benchmark::State& state) {
    for (auto _ : state) {
        Traffic traffic;
        traffic.request = *BVHTTPRequestSerializer::serializer()->requestWithMethod(
            QStringLiteral("GET"), serverBaseUrl() + QStringLiteral("/api/item"), {}, nullptr);
        traffic.operations.reserve(kRequests);
        for (int i = 0; i < kInFlight; ++i) traffic.startOne();
        traffic.loop.exec();
        Figures& f = figures();
        f.floorKiB = traffic.floorKiB;
        f.floorAlive = traffic.floorAlive;
        f.endKiB = traffic.endKiB;
        f.endAlive = traffic.endAlive;
        f.failures += traffic.failures;
        f.ran = true;
    }
    state.counters["requests"] = kRequests;
    state.counters["rss_growth_KiB"] = double(figures().endKiB - figures().floorKiB);
    state.counters["alive_at_end"] = double(figures().endAlive);
}
BENCHMARK(BM_SteadyTraffic)->Unit(benchmark::kMillisecond)->Iterations(1);

void printSummary() {
    const Figures& f = figures();
    if (!f.ran) return;
    std::printf("\nSteady traffic, %d requests, %d in flight:\n", kRequests, kInFlight);
    std::printf("  resident memory after %5d answers: %8.1f MiB\n", kFloorAt, f.floorKiB / 1024.0);
    std::printf("  resident memory after %5d answers: %8.1f MiB\n", kRequests - kInFlight,
                f.endKiB / 1024.0);
    std::printf("  growth: %+.1f MiB, ratio %.3f (goal: flat, <= 1.10)\n",
                (f.endKiB - f.floorKiB) / 1024.0, f.floorKiB ? double(f.endKiB) / f.floorKiB : 0);
    std::printf("  finished operations still alive: %lld after %d, %lld after %d (in flight: %d)\n",
                static_cast<long long>(f.floorAlive), kFloorAt, static_cast<long long>(f.endAlive),
                kRequests - kInFlight, kInFlight);
    if (f.failures) std::printf("  (%d REQUESTS FAILED: figures not valid)\n", f.failures);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists.
    support::ForkedLoopbackServer forked([](const support::HttpRequestRecord&) {
        support::HttpReply reply;
        reply.body = kAnswer;
        return reply;
    });
    if (!forked.isRunning()) {
        std::fprintf(stderr, "could not start the loopback server\n");
        return 1;
    }
    server = &forked;
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    return figures().failures || !figures().ran ? 1 : 0;
}
