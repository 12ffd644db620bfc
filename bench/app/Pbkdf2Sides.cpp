#include "bench/app/Pbkdf2Sides.h"

#include <benchmark/benchmark.h>

#include <QSemaphore>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <time.h>

#include "crypto/QLCryptor.h"
#include "crypto/TSCryptor.h"
#include "crypto/TSCryptorSettings.h"
#include "platform/WorkerPool.h"
#include "tests/support/ChildUsage.h"

namespace Pbkdf2Sides {
namespace {

constexpr int kRounds = 8;
constexpr double kRoundSeconds = 0.05;

// One batch's times, per derivation.
struct BatchTimes {
    double wallMs = 0;
    double cpuMs = 0;
};

struct Side {
    const char* name;
    std::vector<BatchTimes> batches;
    double loadAtStart = -1;
    double loadAtEnd = -1;
};

Side freshSide{"fresh process without a GUI object", {}};
Side guiSide{"the program's GUI thread", {}};
Side workerSide{"a worker of the program (WorkerPool)", {}};

double oneMinuteLoad() {
    double load = -1;
    return getloadavg(&load, 1) == 1 ? load : -1;
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// One derivation of 10,000 rounds as the container format makes it.
QByteArray oneDerivation() {
    static const QByteArray salt("8bytes!!");
    const auto key = TSCryptor::keyForPassword(QLCryptor::builtinPassword(), salt,
                                               TSCryptorDefaultSettings.keySettings);
    if (!key || key->size() != 32) std::abort();
    return *key;
}

// The key every derivation must give: the first one this process made.
const QByteArray& expectedKey() {
    static const QByteArray key = oneDerivation();
    return key;
}

// Times one batch on the calling thread; aborts on a key that differs from the expected one.
BatchTimes timedBatch() {
    const QByteArray& expected = expectedKey();
    const double cpuStart = threadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < Batch; ++i) {
        if (oneDerivation() != expected) std::abort();
    }
    const auto end = std::chrono::steady_clock::now();
    const double cpu = threadCpuSeconds() - cpuStart;
    return {1000.0 * std::chrono::duration<double>(end - start).count() / Batch,
            1000.0 * cpu / Batch};
}

// Runs one batch in a fresh process of this program; nullopt when it fails or its key differs
// from the program's.
std::optional<BatchTimes> freshProcessBatch() {
    const auto values = support::runThisProgramForValues({QStringLiteral("--pbkdf2-batch")}, 60000);
    if (!values) return std::nullopt;
    const BatchTimes times{values->value("wall_ms").toDouble(), values->value("cpu_ms").toDouble()};
    const bool keyChecked = QByteArray::fromHex(values->value("key")) == expectedKey();
    if (times.wallMs <= 0 || times.cpuMs <= 0 || !keyChecked) return std::nullopt;
    return times;
}

std::optional<BatchTimes> guiThreadBatch() {
    return timedBatch();
}

// One batch on a worker of the program, while this thread waits.
std::optional<BatchTimes> workerBatch() {
    QSemaphore done;
    BatchTimes times;
    const bool queued = WorkerPool::run([&] {
        times = timedBatch();
        done.release();
    });
    if (!queued) return std::nullopt;
    done.acquire();
    return times;
}

using BatchFunction = std::optional<BatchTimes> (*)();

void measure(benchmark::State& state, Side& side, BatchFunction batch) {
    (void)expectedKey();  // made before any timing
    if (side.loadAtStart < 0) side.loadAtStart = oneMinuteLoad();
    double cpuMs = 0;
    long batches = 0;
    for (auto _ : state) {
        const std::optional<BatchTimes> times = batch();
        if (!times) {
            state.SkipWithError("the batch failed or derived another key");
            break;
        }
        side.batches.push_back(*times);
        cpuMs += times->cpuMs;
        ++batches;
        state.SetIterationTime(times->wallMs / 1000.0);
    }
    side.loadAtEnd = oneMinuteLoad();
    // The mean thread CPU time per derivation of this round, beside the wall time above.
    state.counters["cpu_ms"] = batches ? cpuMs / double(batches) : 0;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Figures {
    double wallMs = 0;
    double cpuMs = 0;
};

Figures figuresOf(const Side& side) {
    std::vector<double> wall, cpu;
    for (const BatchTimes& b : side.batches) {
        wall.push_back(b.wallMs);
        cpu.push_back(b.cpuMs);
    }
    return {median(wall), median(cpu)};
}

}  // namespace

void registerBenchmarks() {
    struct Entry {
        const char* name;
        Side* side;
        BatchFunction batch;
    };
    const Entry entries[] = {
        {"BM_Pbkdf2FreshProcess", &freshSide, &freshProcessBatch},
        {"BM_Pbkdf2OnGuiThread", &guiSide, &guiThreadBatch},
        {"BM_Pbkdf2OnWorker", &workerSide, &workerBatch},
    };
    for (int round = 1; round <= kRounds; ++round) {
        for (const Entry& entry : entries) {
            const std::string name = std::string(entry.name) + "/round:" + std::to_string(round);
            benchmark::RegisterBenchmark(
                name.c_str(),
                [entry](benchmark::State& state) { measure(state, *entry.side, entry.batch); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->MinTime(kRoundSeconds);
        }
    }
}

int runChildIfAsked(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "--pbkdf2-batch") != 0) return -1;
    // The first derivation warms the library up, as the program's threads are warm; the
    // batch's keys are checked equal to it, and the program checks it against its own.
    const QByteArray& key = expectedKey();
    const BatchTimes times = timedBatch();
    std::printf("wall_ms %.6f\ncpu_ms %.6f\nkey %s\n", times.wallMs, times.cpuMs,
                key.toHex().constData());
    return 0;
}

void printFigures() {
    if (freshSide.batches.empty()) return;
    const Figures fresh = figuresOf(freshSide);
    std::printf(
        "\nPBKDF2 10000 rounds, median of %d-derivation batches, per derivation "
        "(wall / thread CPU; 1-minute load average at start and end):\n",
        Batch);
    for (const Side* side : {&freshSide, &guiSide, &workerSide}) {
        if (side->batches.empty()) continue;
        const Figures f = figuresOf(*side);
        std::printf("  %-40s %7.3f ms / %7.3f ms  (%zu batches, load %.2f / %.2f)", side->name,
                    f.wallMs, f.cpuMs, side->batches.size(), side->loadAtStart, side->loadAtEnd);
        if (side != &freshSide && fresh.wallMs > 0 && fresh.cpuMs > 0)
            std::printf("  ratio %.3f (goal <= 1.05), CPU ratio %.3f", f.wallMs / fresh.wallMs,
                        f.cpuMs / fresh.cpuMs);
        std::printf("\n");
    }
}

}  // namespace Pbkdf2Sides
