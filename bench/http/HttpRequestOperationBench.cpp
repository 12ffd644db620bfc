// Throughput of small form POSTs: the HTTP request operation (network thread, response
// serializer, callbacks on the main thread) against QNetworkAccessManager used directly on the
// main thread, same server, same request bytes, same run.
//
// The two sides are measured in pairs of batches, one batch of each side per pair, the side
// that goes first alternating from pair to pair, with a short settling pause before every
// batch; so both meet the same load on the machine and neither inherits the other's clean-up.
// The closing figures are the median of the per-pair throughput ratios (robust against a pair
// disturbed by other work) and the ratio of the fastest batch of each side.

#include "http/BVHTTPRequestOperation.h"
#include "http/BVHTTPRequestSerializer.h"
#include "tests/support/LoopbackServer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRequests = 2000;
constexpr int kPairs = 31;
const QByteArray kAnswer = "{\"resultCode\":\"101\"}";

support::LoopbackServer& server() {
    static support::LoopbackServer instance([](const support::HttpRequestRecord&) {
        support::HttpReply reply;
        reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
        reply.body = kAnswer;
        return reply;
    });
    return instance;
}

URLRequest formRequest() {
    std::optional<Error> error;
    auto request = BVHTTPRequestSerializer::serializer()->requestWithMethod(
        QStringLiteral("POST"), server().baseUrl() + QStringLiteral("/api/log.php"),
        QVariantMap{{QStringLiteral("p"), QStringLiteral("Ab+/cd==QUJDREVGR0hJSktMTU5PUA==")}},
        &error);
    return *request;
}

// Counts answers and ends the batch's event loop with the last one. The main thread sleeps in
// the event loop between events, as in the application (a processEvents() polling loop would
// keep it busy and contend with every thread that posts to it).
struct Batch {
    QEventLoop loop;
    int done = 0;
    int failures = 0;
    void answered(bool ok) {
        if (!ok) ++failures;
        if (++done == kRequests) loop.quit();
    }
    void wait() {
        if (done < kRequests) loop.exec();
    }
};

// Lets the previous batch's late work (deferred deletions, connection tear-down on the network
// thread, completion-block clean-up) run before the next batch is timed.
void settle() {
    QEventLoop loop;
    QTimer::singleShot(30, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One batch through the request operation, the callbacks checking the answer on the main
// thread; returns its seconds.
double operationBatch(const URLRequest& request, int& failures) {
    Batch batch;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
        auto op = BVHTTPRequestOperation::initWithRequest(request);
        op->setCompletionBlockWithSuccess(
            [&batch](const auto&, const QVariant& object) {
                batch.answered(object.toByteArray() == kAnswer);
            },
            [&batch](const auto&, const Error&) { batch.answered(false); });
        op->start();
    }
    batch.wait();
    const double seconds = secondsSince(start);
    failures += batch.failures;
    return seconds;
}

// The same requests through QNetworkAccessManager on the main thread, each answer checked as
// the plain response serializer and the callback above check it; returns its seconds.
double managerBatch(QNetworkAccessManager& manager, const URLRequest& request, int& failures) {
    QNetworkRequest qrequest(request.url());
    for (const auto& [name, value] : request.allHTTPHeaderFields())
        qrequest.setRawHeader(name.toLatin1(), value.toUtf8());
    const QByteArray body = request.HTTPBody();
    Batch batch;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
        QNetworkReply* reply = manager.post(qrequest, body);
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, &batch] {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const QByteArray data = reply->readAll();
            batch.answered(reply->error() == QNetworkReply::NoError && status >= 200 &&
                           status <= 299 && data == kAnswer);
            reply->deleteLater();
        });
    }
    batch.wait();
    const double seconds = secondsSince(start);
    failures += batch.failures;
    return seconds;
}

struct Pair {
    double manager = 0, operation = 0;  // seconds of each side's batch
    bool managerFirst = true;
    double ratio() const { return manager / operation; }  // operation throughput / QNAM's
};

struct Figures {
    std::vector<Pair> pairs;
    int failures = 0;
    std::vector<double> manager() const {
        return collect([](const Pair& p) { return p.manager; });
    }
    std::vector<double> operation() const {
        return collect([](const Pair& p) { return p.operation; });
    }
    std::vector<double> ratios() const {
        return collect([](const Pair& p) { return p.ratio(); });
    }

private:
    template <typename F>
    std::vector<double> collect(F f) const {
        std::vector<double> values;
        for (const Pair& pair : pairs) values.push_back(f(pair));
        return values;
    }
};

Figures& figures() {
    static Figures instance;
    return instance;
}

double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const double position = q * double(values.size() - 1);
    const size_t below = size_t(position);
    const size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (position - double(below));
}

double median(const std::vector<double>& values) {
    return quantile(values, 0.5);
}

double fastest(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

// One untimed pair opens the keep-alive connections of both sides and starts every thread.
void warmUp(QNetworkAccessManager& manager, const URLRequest& request, int& failures) {
    settle();
    managerBatch(manager, request, failures);
    settle();
    operationBatch(request, failures);
}

// One iteration is one pair: a batch of each side, the side that goes first alternating.
void BM_FormPostPairs(benchmark::State& state) {
    const URLRequest request = formRequest();
    QNetworkAccessManager manager;
    Figures& f = figures();
    warmUp(manager, request, f.failures);
    bool managerFirst = true;
    for (auto _ : state) {
        Pair pair;
        pair.managerFirst = managerFirst;
        for (int side = 0; side < 2; ++side) {
            settle();
            if ((side == 0) == managerFirst)
                pair.manager = managerBatch(manager, request, f.failures);
            else
                pair.operation = operationBatch(request, f.failures);
        }
        managerFirst = !managerFirst;
        f.pairs.push_back(pair);
        state.SetIterationTime(pair.manager + pair.operation);
    }
    state.counters["qnam_ms_median"] = median(f.manager()) * 1000;
    state.counters["operation_ms_median"] = median(f.operation()) * 1000;
    state.counters["ratio_median"] = median(f.ratios());
    state.counters["failures"] = f.failures;
}

BENCHMARK(BM_FormPostPairs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPairs);

// One side alone, batch after batch, for profiling that side (--benchmark_filter=Alone);
// these figures take no part in the ratio.
void BM_OperationAlone(benchmark::State& state) {
    const URLRequest request = formRequest();
    QNetworkAccessManager manager;
    int failures = 0;
    warmUp(manager, request, failures);
    for (auto _ : state) {
        settle();
        state.SetIterationTime(operationBatch(request, failures));
    }
    state.counters["requests/s"] =
        benchmark::Counter(double(kRequests) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["failures"] = failures;
    figures().failures += failures;
}

void BM_NetworkAccessManagerAlone(benchmark::State& state) {
    const URLRequest request = formRequest();
    QNetworkAccessManager manager;
    int failures = 0;
    warmUp(manager, request, failures);
    for (auto _ : state) {
        settle();
        state.SetIterationTime(managerBatch(manager, request, failures));
    }
    state.counters["requests/s"] =
        benchmark::Counter(double(kRequests) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["failures"] = failures;
    figures().failures += failures;
}

BENCHMARK(BM_OperationAlone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_NetworkAccessManagerAlone)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

void printSummary() {
    const Figures& f = figures();
    if (f.pairs.empty()) return;
    std::printf("\n%d form POSTs a batch, keep-alive loopback server, %zu interleaved pairs\n",
                kRequests, f.pairs.size());
    std::printf("  pair  first      QNAM ms  operation ms  ratio\n");
    for (size_t i = 0; i < f.pairs.size(); ++i) {
        const Pair& pair = f.pairs[i];
        std::printf("  %4zu  %-9s %8.1f %13.1f  %5.3f\n", i + 1,
                    pair.managerFirst ? "QNAM" : "operation", pair.manager * 1000,
                    pair.operation * 1000, pair.ratio());
    }
    const auto line = [](const char* name, const std::vector<double>& seconds) {
        std::printf("  %-32s %8.1f ms %8.1f ms   %6.0f %6.0f\n", name, fastest(seconds) * 1000,
                    median(seconds) * 1000, kRequests / fastest(seconds),
                    kRequests / median(seconds));
    };
    std::printf("\n  %-32s %11s %11s   %13s\n", "", "fastest", "median", "requests/s");
    line("QNetworkAccessManager directly", f.manager());
    line("BVHTTPRequestOperation", f.operation());
    const std::vector<double> ratios = f.ratios();
    std::printf(
        "  throughput ratio (operation / QNAM), median of per-pair ratios: %.3f"
        " (quartiles %.3f .. %.3f, range %.3f .. %.3f)\n",
        median(ratios), quantile(ratios, 0.25), quantile(ratios, 0.75), fastest(ratios),
        *std::max_element(ratios.begin(), ratios.end()));
    std::printf("  throughput ratio (operation / QNAM), fastest batch of each:      %.3f\n",
                fastest(f.manager()) / fastest(f.operation()));
    std::printf("  goal: >= 0.80%s\n",
                f.failures ? "   (SOME REQUESTS FAILED: figures not valid)" : "");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    server();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    return figures().failures ? 1 : 0;
}
