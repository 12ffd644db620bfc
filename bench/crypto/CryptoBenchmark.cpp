// One-shot encryption and decryption of 1 KiB, 1 MiB and 64 MiB with the default settings
// (two PBKDF2-HMAC-SHA1 derivations of 10000 rounds, AES-256-CBC, HMAC-SHA256), each beside
// the same work written directly on OpenSSL, in the same run: once as separate benchmarks
// (process CPU time, kernel time for page faults included) and once paired, both run back to
// back in every iteration (thread CPU time), which holds up better on a busy machine.
// Repetitions of all benchmarks are interleaved at random; the closing table gives the median
// times and their ratios.
//
// Build with optimisation (RelWithDebInfo or Release); run: bench_crypto [benchmark flags].

#include "crypto/TSDecryptor.h"
#include "crypto/TSEncryptor.h"

#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

const QString kPassword = QStringLiteral("9D21B40E673759A786C64C92E2A2DE021F1D19F4C71B984B");
// Each size is registered as one Arg of every benchmark, so each benchmark runs at 1024, 1048576
// and 67108864 bytes; printRatios walks the same list to build its rows.
constexpr int64_t kSizes[] = {1 << 10, 1 << 20, 64 << 20};

// Fills the buffer with random bytes from OpenSSL. Qt::Uninitialized skips zero-filling, since
// every byte is overwritten; the largest size, 64 MiB, still fits the int length.
QByteArray plaintextOfSize(int64_t size) {
    QByteArray data(qsizetype(size), Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), int(data.size()));
    return data;
}

// --- The same container work, written directly on OpenSSL ---------------------------------

struct Buffer {
    std::unique_ptr<unsigned char[]> bytes;  // uninitialised, as the library's buffers are
    size_t size = 0;
};

// Makes the two 32-byte keys from 8-byte salts with PBKDF2-HMAC-SHA1 at 10000 rounds, as the
// default settings do. Because of &&, the HMAC key is not derived when the first derivation fails,
// and the result is false.
bool deriveKeys(const QByteArray& password, const unsigned char* encryptionSalt,
                const unsigned char* HMACSalt, unsigned char* encryptionKey,
                unsigned char* HMACKey) {
    return PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()), encryptionSalt, 8, 10000,
                             EVP_sha1(), 32, encryptionKey) == 1 &&
           PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()), HMACSalt, 8, 10000,
                             EVP_sha1(), 32, HMACKey) == 1;
}

// Fetches the HMAC implementation and makes a new context on every call, so that cost is inside
// each timed operation. The key is always 32 bytes, and the output is capped at 32. A failed
// context makes the result false.
bool hmacSHA256(const unsigned char* key, const unsigned char* data, size_t length,
                unsigned char* out) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    size_t produced = 0;
    const bool ok = context && EVP_MAC_init(context, key, 32, params) == 1 &&
                    EVP_MAC_update(context, data, length) == 1 &&
                    EVP_MAC_final(context, out, &produced, 32) == 1;
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    return ok;
}

// Builds the container in one buffer: two fixed header bytes 3 and 1, which decryptDirect checks;
// encryption salt at 2–9, HMAC salt at 10–17 and IV at 18–33, all from one 32-byte RAND_bytes;
// ciphertext from 34; then a 32-byte HMAC over everything before it.
Buffer encryptDirect(const QByteArray& password, const unsigned char* input, size_t length) {
    Buffer out;
    // Padding always adds 1 to 16 bytes. For example, 1024 bytes gives (64 + 1) * 16 = 1040 bytes
    // of ciphertext and a 34 + 1040 + 32 = 1106-byte container, and 1000 bytes gives (62 + 1) * 16
    // = 1008.
    const size_t ciphertextLength = (length / 16 + 1) * 16;
    out.size = 34 + ciphertextLength + 32;
    out.bytes.reset(new unsigned char[out.size]);
    unsigned char* header = out.bytes.get();
    header[0] = 3;
    header[1] = 1;
    unsigned char encryptionKey[32], HMACKey[32];
    // On failure an empty Buffer is returned, and callers detect it by its size of 0.
    if (RAND_bytes(header + 2, 32) != 1 ||
        !deriveKeys(password, header + 2, header + 10, encryptionKey, HMACKey))
        return {};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int produced = 0, last = 0;
    const bool ok =
        EVP_EncryptInit_ex2(context, EVP_aes_256_cbc(), encryptionKey, header + 18, nullptr) == 1 &&
        EVP_EncryptUpdate(context, header + 34, &produced, input, int(length)) == 1 &&
        EVP_EncryptFinal_ex(context, header + 34 + produced, &last) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok || !hmacSHA256(HMACKey, header, 34 + ciphertextLength, header + 34 + ciphertextLength))
        return {};
    return out;
}

// The smallest valid container is 34 + 16 + 32 = 82 bytes: header, one cipher block and the MAC.
// The MAC is checked with the constant-time CRYPTO_memcmp before any decryption. Failure returns a
// Buffer with null bytes, and decrypt callers test for that.
Buffer decryptDirect(const QByteArray& password, const unsigned char* container, size_t length) {
    if (length < 34 + 16 + 32 || container[0] != 3 || container[1] != 1) return {};
    unsigned char encryptionKey[32], HMACKey[32], mac[32];
    if (!deriveKeys(password, container + 2, container + 10, encryptionKey, HMACKey)) return {};
    // The ciphertext length comes from the total size, since the format stores no length.
    const size_t ciphertextLength = length - 34 - 32;
    if (!hmacSHA256(HMACKey, container, 34 + ciphertextLength, mac) ||
        CRYPTO_memcmp(mac, container + 34 + ciphertextLength, 32) != 0)
        return {};
    Buffer out;
    // Sixteen extra bytes of room, because an update call may write up to one block more than its
    // input. The padding is stripped, so the plaintext is always shorter than the ciphertext.
    out.bytes.reset(new unsigned char[ciphertextLength + 16]);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int produced = 0, last = 0;
    const bool ok = EVP_DecryptInit_ex2(context, EVP_aes_256_cbc(), encryptionKey, container + 18,
                                        nullptr) == 1 &&
                    EVP_DecryptUpdate(context, out.bytes.get(), &produced, container + 34,
                                      int(ciphertextLength)) == 1 &&
                    EVP_DecryptFinal_ex(context, out.bytes.get() + produced, &last) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok) return {};
    // The plaintext length is what update and final produced together, which excludes the padding.
    out.size = size_t(produced + last);
    return out;
}

// --- Benchmarks ------------------------------------------------------------------------------

void EncryptOneShot(benchmark::State& state) {
    // The plaintext is made before the loop, so only the encryption is timed. The bytes processed
    // make Google Benchmark report throughput per size.
    const QByteArray plaintext = plaintextOfSize(state.range(0));
    for (auto _ : state) {
        std::optional<QByteArray> container =
            TSEncryptor::encryptData(plaintext, TSCryptorDefaultSettings, kPassword, nullptr);
        if (!container) state.SkipWithError("encryption failed");
        benchmark::DoNotOptimize(container);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void EncryptDirectOpenSSL(benchmark::State& state) {
    const QByteArray plaintext = plaintextOfSize(state.range(0));
    const QByteArray password = kPassword.toUtf8();
    for (auto _ : state) {
        Buffer container =
            encryptDirect(password, reinterpret_cast<const unsigned char*>(plaintext.constData()),
                          size_t(plaintext.size()));
        if (!container.size) state.SkipWithError("encryption failed");
        benchmark::DoNotOptimize(container.bytes.get());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void DecryptOneShot(benchmark::State& state) {
    const QByteArray plaintext = plaintextOfSize(state.range(0));
    // The container is made once by the library, so the loop times only decryption. The direct
    // variant below decrypts this same library container, which implementationsAgree checked
    // beforehand.
    const QByteArray container =
        *TSEncryptor::encryptData(plaintext, TSCryptorDefaultSettings, kPassword, nullptr);
    for (auto _ : state) {
        std::optional<QByteArray> result = TSDecryptor::decryptData(container, kPassword, nullptr);
        if (!result) state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void DecryptDirectOpenSSL(benchmark::State& state) {
    const QByteArray plaintext = plaintextOfSize(state.range(0));
    const QByteArray container =
        *TSEncryptor::encryptData(plaintext, TSCryptorDefaultSettings, kPassword, nullptr);
    const QByteArray password = kPassword.toUtf8();
    for (auto _ : state) {
        Buffer result =
            decryptDirect(password, reinterpret_cast<const unsigned char*>(container.constData()),
                          size_t(container.size()));
        if (!result.bytes) state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(result.bytes.get());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// CPU time of one call on this thread.
template <class Work>
double threadSeconds(Work&& work) {
    // CLOCK_THREAD_CPUTIME_ID counts only this thread's CPU time, not waiting and not other
    // threads. A negative nanosecond difference is balanced by the seconds term.
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    work();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    return double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) * 1e-9;
}

// Runs the library and the direct code back to back in every iteration, alternating which
// goes first, so that a busy machine slows both alike; reports both times and their ratio.
template <class Library, class Direct>
void runPaired(benchmark::State& state, Library library, Direct direct) {
    double librarySeconds = 0, directSeconds = 0;
    int64_t count = 0;
    for (auto _ : state) {
        // Even iterations run the library first and odd ones the direct code first, so neither
        // side always gets the warmer cache.
        if (count % 2 == 0) {
            librarySeconds += threadSeconds(library);
            directSeconds += threadSeconds(direct);
        } else {
            directSeconds += threadSeconds(direct);
            librarySeconds += threadSeconds(library);
        }
        ++count;
    }
    // Without iterations, or with no measurable direct time, no counters are set, which avoids
    // dividing by zero.
    if (count == 0 || directSeconds <= 0) return;
    state.counters["library_ms"] = librarySeconds / double(count) * 1e3;
    state.counters["openssl_ms"] = directSeconds / double(count) * 1e3;
    // This is a ratio of sums, not a mean of per-iteration ratios. For example, 21 ms of library
    // time against 20 ms of direct time gives 1.05.
    state.counters["cost_ratio"] = librarySeconds / directSeconds;
}

void PairedEncrypt(benchmark::State& state) {
    const QByteArray plaintext = plaintextOfSize(state.range(0));
    const QByteArray password = kPassword.toUtf8();
    runPaired(
        state,
        [&] {
            std::optional<QByteArray> container =
                TSEncryptor::encryptData(plaintext, TSCryptorDefaultSettings, kPassword, nullptr);
            if (!container) state.SkipWithError("encryption failed");
            benchmark::DoNotOptimize(container);
        },
        [&] {
            Buffer container = encryptDirect(
                password, reinterpret_cast<const unsigned char*>(plaintext.constData()),
                size_t(plaintext.size()));
            if (!container.size) state.SkipWithError("encryption failed");
            benchmark::DoNotOptimize(container.bytes.get());
        });
}

void PairedDecrypt(benchmark::State& state) {
    const QByteArray plaintext = plaintextOfSize(state.range(0));
    const QByteArray container =
        *TSEncryptor::encryptData(plaintext, TSCryptorDefaultSettings, kPassword, nullptr);
    const QByteArray password = kPassword.toUtf8();
    runPaired(
        state,
        [&] {
            std::optional<QByteArray> result =
                TSDecryptor::decryptData(container, kPassword, nullptr);
            if (!result) state.SkipWithError("decryption failed");
            benchmark::DoNotOptimize(result);
        },
        [&] {
            Buffer result = decryptDirect(
                password, reinterpret_cast<const unsigned char*>(container.constData()),
                size_t(container.size()));
            if (!result.bytes) state.SkipWithError("decryption failed");
            benchmark::DoNotOptimize(result.bytes.get());
        });
}

// Both implementations must read each other's containers, or the comparison means nothing.
bool implementationsAgree() {
    // 100000 bytes is exactly 6250 blocks, so the padding adds a whole block, giving 100016 bytes
    // of ciphertext. This checks the full-block padding case in both directions.
    const QByteArray plaintext = plaintextOfSize(100000);
    const QByteArray password = kPassword.toUtf8();
    const QByteArray ours =
        *TSEncryptor::encryptData(plaintext, TSCryptorDefaultSettings, kPassword, nullptr);
    const Buffer direct = encryptDirect(
        password, reinterpret_cast<const unsigned char*>(plaintext.constData()), plaintext.size());
    const Buffer back = decryptDirect(
        password, reinterpret_cast<const unsigned char*>(ours.constData()), ours.size());
    const std::optional<QByteArray> ourBack = TSDecryptor::decryptData(
        QByteArray(reinterpret_cast<const char*>(direct.bytes.get()), qsizetype(direct.size)),
        kPassword, nullptr);
    // Each implementation must read the other's container back to the same plaintext.
    return back.bytes &&
           QByteArray(reinterpret_cast<const char*>(back.bytes.get()), qsizetype(back.size)) ==
               plaintext &&
           ourBack == plaintext;
}

// Keeps every repetition's time per iteration, to print medians and ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // OO_Tabular prints the paired counters as table columns.
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Only plain repetition runs are kept. Aggregate rows, errored runs and runs with no
            // iterations would skew the medians.
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0)
                continue;
            const std::string& name = run.run_name.function_name;
            // Paired counters are filed under the operation plus counter name, for example
            // "Encryptlibrary_ms"; substr(6) drops the "Paired" prefix. Each is then keyed by the
            // run's argument string.
            if (name.rfind("Paired", 0) == 0) {
                for (const char* counter : {"library_ms", "openssl_ms", "cost_ratio"}) {
                    auto found = run.counters.find(counter);
                    if (found != run.counters.end())
                        paired_[name.substr(6) + counter][run.run_name.args].push_back(
                            found->second.value);
                }
            } else {
                // Separate benchmarks keep the process CPU seconds per iteration under the
                // function name, for example "EncryptOneShot".
                seconds_[name][run.run_name.args].push_back(run.cpu_accumulated_time /
                                                            double(run.iterations));
            }
        }
    }

    void printRatios() {
        std::printf(
            "\nLibrary against direct OpenSSL, same work, same run (median of the "
            "repetitions; CPU time)\n");
        std::printf("%-8s %-7s | %-37s | %-37s\n", "", "", "paired: back to back in each iteration",
                    "separate benchmarks");
        std::printf("%-8s %-7s | %10s %10s %6s %7s | %10s %10s %6s %7s\n", "op", "size", "library",
                    "OpenSSL", "cost", "speed", "library", "OpenSSL", "cost", "speed");
        for (const std::string op : {"Encrypt", "Decrypt"}) {
            for (int64_t size : kSizes) {
                // The size is looked up as its decimal string, the form in which the runs'
                // arguments were recorded.
                const std::string args = std::to_string(size);
                // For example, 1 << 20 becomes "1 MiB", 64 << 20 becomes "64 MiB" and 1024 becomes
                // "1 KiB".
                const std::string label = size >= (1 << 20) ? std::to_string(size >> 20) + " MiB"
                                                            : std::to_string(size >> 10) + " KiB";
                // operator[] creates an empty list for a combination that never ran, and median
                // gives 0 for it, so that cell prints as zero.
                const double pairedLibrary = median(paired_[op + "library_ms"][args]);
                const double pairedDirect = median(paired_[op + "openssl_ms"][args]);
                const double pairedCost = median(paired_[op + "cost_ratio"][args]);
                const double library = median(seconds_[op + "OneShot"][args]) * 1e3;
                const double direct = median(seconds_[op + "DirectOpenSSL"][args]) * 1e3;
                // Speed is the inverse of cost, printed as 0 when a time is zero rather than
                // dividing by it.
                std::printf(
                    "%-8s %-7s | %7.2f ms %7.2f ms %6.3f %7.3f | %7.2f ms %7.2f ms %6.3f "
                    "%7.3f\n",
                    op.c_str(), label.c_str(), pairedLibrary, pairedDirect, pairedCost,
                    pairedCost > 0 ? 1 / pairedCost : 0, library, direct,
                    direct > 0 ? library / direct : 0, library > 0 ? direct / library : 0);
            }
        }
        std::printf(
            "cost = library time / OpenSSL time (goal at 1 KiB: <= 1.05); "
            "speed = its inverse (goal at 64 MiB: >= 0.95)\n");
    }

private:
    // With an odd count the middle value is used; with 9 repetitions that is index 4 after
    // sorting. With an even count the two middle values are averaged.
    static double median(std::vector<double> values) {
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        const size_t n = values.size();
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }

    // Per-iteration CPU seconds of the separate benchmarks: function name, then argument string,
    // then one value per repetition.
    std::map<std::string, std::map<std::string, std::vector<double>>> seconds_;
    std::map<std::string, std::map<std::string, std::vector<double>>> paired_;
};

}  // namespace

int main(int argc, char** argv) {
    // The two implementations are cross-checked before anything is timed, so a run never compares
    // containers that differ.
    if (!implementationsAgree()) {
        std::fprintf(stderr, "the library and the direct OpenSSL code disagree\n");
        return 1;
    }
    const std::pair<const char*, void (*)(benchmark::State&)> benchmarks[] = {
        {"EncryptOneShot", &EncryptOneShot}, {"EncryptDirectOpenSSL", &EncryptDirectOpenSSL},
        {"DecryptOneShot", &DecryptOneShot}, {"DecryptDirectOpenSSL", &DecryptDirectOpenSSL},
        {"PairedEncrypt", &PairedEncrypt},   {"PairedDecrypt", &PairedDecrypt},
    };
    for (const auto& [name, function] : benchmarks) {
        auto* benchmark = benchmark::RegisterBenchmark(name, function);
        for (int64_t size : kSizes) benchmark->Arg(size);
        // 6 benchmarks × 3 sizes × 9 repetitions makes 162 runs, which feed the medians.
        benchmark->Unit(benchmark::kMillisecond)->Repetitions(9);
    }
    // Interleave the repetitions so that drift of the machine hits both sides alike.
    std::vector<char*> args(argv, argv + argc);
    // The string lives in main's scope, so the pointer given to Initialize stays valid. It is
    // inserted right after the program name, ahead of the user's flags.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    // Any argument left unrecognized after parsing ends the program with status 1 before anything
    // runs.
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Runs once, after all repetitions have been reported to the reporter's tables.
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
