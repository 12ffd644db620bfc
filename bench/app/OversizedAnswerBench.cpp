// Peak memory of the program's protocol request path (PayloadTransport::post: request
// operation manager, plain response serializer, answer body) when a site answers with 1 GiB:
// the answer is refused at the in-memory cap, so the process stays small. Beside it, in the
// same way, an answer of exactly the cap (accepted: the most an answer may cost) and a tiny
// answer (the floor: the process and the request path alone). Each side runs in a fresh
// process (this program started again with --side=NAME) so that no side inherits another's
// heap; the figure is the child's peak resident size from the kernel (ru_maxrss).
//
// Both sides' results are checked: the 1 GiB answer must fail with NSURLErrorDomain -1103, the
// others must arrive whole.

#include "app/PayloadTransport.h"
#include "tests/support/LoopbackServer.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kCap = 16 * kMiB;

std::string selfPath;

// Serves `size` bytes of base64 text in 64 KiB slices, unannounced (the end is the close), so
// that the client cannot refuse it from its head.
support::HttpReply streamed(qint64 size) {
    support::HttpReply reply;
    reply.raw = [size](const support::RawWriter& out) {
        if (!out.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"))
            return;
        const QByteArray slice(64 * 1024, 'Q');
        for (qint64 sent = 0; sent < size;) {
            const QByteArray part = slice.left(int(std::min<qint64>(slice.size(), size - sent)));
            if (!out.send(part)) return;
            sent += part.size();
        }
    };
    return reply;
}

// The child: one request, its outcome on stdout as "<code> <answer length>".
int runSide(qint64 answerSize) {
    int argc = 1;
    char name[] = "side";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    support::LoopbackServer server(
        [answerSize](const support::HttpRequestRecord&) { return streamed(answerSize); });
    QEventLoop loop;
    qint64 code = 0;
    qint64 length = -1;
    PayloadTransport::post(
        server.baseUrl() + "/setup.php", QStringLiteral("QUJD"),
        [&](const QByteArray& answer) {
            length = answer.size();
            loop.quit();
        },
        [&](const Error& error) {
            code = error.code();
            loop.quit();
        });
    loop.exec();
    std::printf("%lld %lld\n", static_cast<long long>(code), static_cast<long long>(length));
    return 0;
}

struct Outcome {
    double peakMiB = 0;
    long long code = 0;
    long long length = -1;
};

Outcome runChild(const char* side) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        const std::string argument = std::string("--side=") + side;
        ::execl(selfPath.c_str(), selfPath.c_str(), argument.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string output;
    char buffer[256];
    ssize_t count;
    while ((count = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) output.append(buffer, count);
    ::close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Outcome outcome;
    outcome.peakMiB = double(usage.ru_maxrss) / 1024.0;  // kilobytes
    std::sscanf(output.c_str(), "%lld %lld", &outcome.code, &outcome.length);
    return outcome;
}

Outcome tiny, atCap, oversized;

void BM_TinyAnswer(benchmark::State& state) {
    for (auto _ : state) tiny = runChild("tiny");
    state.counters["peak_MiB"] = tiny.peakMiB;
    if (tiny.code != 0 || tiny.length != 4) state.SkipWithError("tiny answer did not arrive whole");
}

void BM_AnswerAtTheCap(benchmark::State& state) {
    for (auto _ : state) atCap = runChild("cap");
    state.counters["peak_MiB"] = atCap.peakMiB;
    if (atCap.code != 0 || atCap.length != kCap)
        state.SkipWithError("answer at the cap did not arrive whole");
}

void BM_OneGiBAnswer(benchmark::State& state) {
    for (auto _ : state) oversized = runChild("gib");
    state.counters["peak_MiB"] = oversized.peakMiB;
    if (oversized.code != -1103) state.SkipWithError("1 GiB answer was not refused with -1103");
}

BENCHMARK(BM_TinyAnswer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AnswerAtTheCap)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneGiBAnswer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    selfPath = argv[0];
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--side=tiny") == 0) return runSide(4);
        if (std::strcmp(argv[i], "--side=cap") == 0) return runSide(kCap);
        if (std::strcmp(argv[i], "--side=gib") == 0) return runSide(1024 * kMiB);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf(
        "1 GiB answer refused: peak %.1f MiB (floor, tiny answer: %.1f MiB; %.2fx the "
        "floor, %.1f MiB above it); accepted answer at the 16 MiB cap: peak %.1f MiB\n",
        oversized.peakMiB, tiny.peakMiB, oversized.peakMiB / tiny.peakMiB,
        oversized.peakMiB - tiny.peakMiB, atCap.peakMiB);
    const bool checked = tiny.code == 0 && tiny.length == 4 && atCap.code == 0 &&
                         atCap.length == kCap && oversized.code == -1103;
    return checked ? 0 : 1;
}
