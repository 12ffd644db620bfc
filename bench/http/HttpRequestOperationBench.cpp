// Throughput of small form POSTs: the HTTP request operation (network thread, serializer,
// callbacks on the main thread) against QNetworkAccessManager used directly on the main
// thread, same server, same bytes, same run. Prints both figures and their ratio.

#include "http/BVHTTPRequestOperation.h"
#include "http/BVHTTPRequestSerializer.h"
#include "tests/support/LoopbackServer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr int kRequests = 2000;

support::LoopbackServer& server() {
    static support::LoopbackServer instance([](const support::HttpRequestRecord&) {
        support::HttpReply reply;
        reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
        reply.body = "{\"resultCode\":\"101\"}";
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

// The fastest batch of kRequests, by benchmark name, for the closing ratio (the fastest
// batch is the one least disturbed by other work on the machine).
std::map<std::string, double>& secondsPerBatch() {
    static std::map<std::string, double> figures;
    return figures;
}

void spinUntil(const int& done, int count) {
    while (done < count) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

// One batch through the request operation; returns its seconds.
double operationBatch(const URLRequest& request, int& failures) {
    int done = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
        auto op = BVHTTPRequestOperation::initWithRequest(request);
        op->setCompletionBlockWithSuccess([&done](const auto&, const QVariant&) { ++done; },
                                          [&done, &failures](const auto&, const Error&) {
                                              ++failures;
                                              ++done;
                                          });
        op->start();
    }
    spinUntil(done, kRequests);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same requests through QNetworkAccessManager on the main thread; returns its seconds.
double managerBatch(QNetworkAccessManager& manager, const URLRequest& request, int& failures) {
    QNetworkRequest qrequest(request.url());
    for (const auto& [name, value] : request.allHTTPHeaderFields())
        qrequest.setRawHeader(name.toLatin1(), value.toUtf8());
    const QByteArray body = request.HTTPBody();
    int done = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
        QNetworkReply* reply = manager.post(qrequest, body);
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, &done, &failures] {
            const QByteArray data = reply->readAll();
            if (reply->error() != QNetworkReply::NoError || data.isEmpty()) ++failures;
            ++done;
            reply->deleteLater();
        });
    }
    spinUntil(done, kRequests);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_NetworkAccessManager(benchmark::State& state) {
    const URLRequest request = formRequest();
    QNetworkAccessManager manager;
    int failures = 0;
    for (auto _ : state) managerBatch(manager, request, failures);
    state.counters["requests/s"] =
        benchmark::Counter(double(kRequests) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["failures"] = failures;
}

void BM_RequestOperation(benchmark::State& state) {
    const URLRequest request = formRequest();
    int failures = 0;
    for (auto _ : state) operationBatch(request, failures);
    state.counters["requests/s"] =
        benchmark::Counter(double(kRequests) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["failures"] = failures;
}

// Both, batch for batch in turn, so that both meet the same load on the machine; the ratio
// is taken from the fastest batch of each.
void BM_Alternating(benchmark::State& state) {
    const URLRequest request = formRequest();
    QNetworkAccessManager manager;
    int failures = 0;
    double bestManager = 1e9, bestOperation = 1e9;
    for (auto _ : state) {
        bestManager = std::min(bestManager, managerBatch(manager, request, failures));
        bestOperation = std::min(bestOperation, operationBatch(request, failures));
    }
    state.counters["failures"] = failures;
    secondsPerBatch()["qnam"] = bestManager;
    secondsPerBatch()["operation"] = bestOperation;
}

BENCHMARK(BM_NetworkAccessManager)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RequestOperation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Alternating)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    server();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& figures = secondsPerBatch();
    if (figures.count("operation") && figures.count("qnam")) {
        const double operation = figures.at("operation");
        const double qnam = figures.at("qnam");
        std::printf("\n%d form POSTs, keep-alive loopback server, fastest of each:\n", kRequests);
        std::printf("  QNetworkAccessManager directly: %.1f ms (%.0f requests/s)\n", qnam * 1000,
                    kRequests / qnam);
        std::printf("  BVHTTPRequestOperation:         %.1f ms (%.0f requests/s)\n",
                    operation * 1000, kRequests / operation);
        std::printf("  ratio (operation throughput / QNAM throughput): %.2f (goal >= 0.80)\n",
                    qnam / operation);
    }
    return 0;
}
