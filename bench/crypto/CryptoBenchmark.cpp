// One-shot encryption and decryption of 1 KiB, 1 MiB and 64 MiB with the default settings
// (two PBKDF2-HMAC-SHA1 derivations of 10000 rounds, AES-256-CBC, HMAC-SHA256), each beside
// the same work written directly on OpenSSL, in the same run. Repetitions of all benchmarks
// are interleaved at random, and the closing table gives the median CPU times (the process's,
// kernel time for page faults included) and their ratios.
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
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

const QString kPassword = QStringLiteral("9D4E71B0C36A25F8E0B7D19C4A6F3E82B5D07C1F96A3E4B8");
constexpr int64_t kSizes[] = {1 << 10, 1 << 20, 64 << 20};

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

bool deriveKeys(const QByteArray& password, const unsigned char* encryptionSalt,
                const unsigned char* HMACSalt, unsigned char* encryptionKey,
                unsigned char* HMACKey) {
    return PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()), encryptionSalt, 8, 10000,
                             EVP_sha1(), 32, encryptionKey) == 1 &&
           PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()), HMACSalt, 8, 10000,
                             EVP_sha1(), 32, HMACKey) == 1;
}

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

Buffer encryptDirect(const QByteArray& password, const unsigned char* input, size_t length) {
    Buffer out;
    const size_t ciphertextLength = (length / 16 + 1) * 16;
    out.size = 34 + ciphertextLength + 32;
    out.bytes.reset(new unsigned char[out.size]);
    unsigned char* header = out.bytes.get();
    header[0] = 3;
    header[1] = 1;
    unsigned char encryptionKey[32], HMACKey[32];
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

Buffer decryptDirect(const QByteArray& password, const unsigned char* container, size_t length) {
    if (length < 34 + 16 + 32 || container[0] != 3 || container[1] != 1) return {};
    unsigned char encryptionKey[32], HMACKey[32], mac[32];
    if (!deriveKeys(password, container + 2, container + 10, encryptionKey, HMACKey)) return {};
    const size_t ciphertextLength = length - 34 - 32;
    if (!hmacSHA256(HMACKey, container, 34 + ciphertextLength, mac) ||
        CRYPTO_memcmp(mac, container + 34 + ciphertextLength, 32) != 0)
        return {};
    Buffer out;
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
    out.size = size_t(produced + last);
    return out;
}

// --- Benchmarks ------------------------------------------------------------------------------

void EncryptOneShot(benchmark::State& state) {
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

// Both implementations must read each other's containers, or the comparison means nothing.
bool implementationsAgree() {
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
    return back.bytes &&
           QByteArray(reinterpret_cast<const char*>(back.bytes.get()), qsizetype(back.size)) ==
               plaintext &&
           ourBack == plaintext;
}

// Keeps every repetition's time per iteration, to print medians and ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0)
                continue;
            seconds_[run.run_name.function_name][run.run_name.args].push_back(
                run.cpu_accumulated_time / double(run.iterations));
        }
    }

    void printRatios() {
        std::printf("\nMedian CPU time per operation and ratio to direct OpenSSL (same run)\n");
        std::printf("%-8s %-10s %14s %14s %12s %12s\n", "op", "size", "library", "OpenSSL",
                    "cost ratio", "speed ratio");
        for (const char* op : {"Encrypt", "Decrypt"}) {
            for (int64_t size : kSizes) {
                const std::string args = std::to_string(size);
                const double ours = median(seconds_[std::string(op) + "OneShot"][args]);
                const double direct = median(seconds_[std::string(op) + "DirectOpenSSL"][args]);
                if (ours <= 0 || direct <= 0) continue;
                std::printf("%-8s %-10s %11.3f ms %11.3f ms %12.3f %12.3f\n", op,
                            size >= (1 << 20) ? (std::to_string(size >> 20) + " MiB").c_str()
                                              : (std::to_string(size >> 10) + " KiB").c_str(),
                            ours * 1e3, direct * 1e3, ours / direct, direct / ours);
            }
        }
        std::printf(
            "cost ratio = library time / OpenSSL time (goal at 1 KiB: <= 1.05);\n"
            "speed ratio = OpenSSL time / library time (goal at 64 MiB: >= 0.95)\n");
    }

private:
    static double median(std::vector<double> values) {
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        const size_t n = values.size();
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }

    std::map<std::string, std::map<std::string, std::vector<double>>> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    if (!implementationsAgree()) {
        std::fprintf(stderr, "the library and the direct OpenSSL code disagree\n");
        return 1;
    }
    for (auto* function :
         {&EncryptOneShot, &EncryptDirectOpenSSL, &DecryptOneShot, &DecryptDirectOpenSSL}) {
        const char* name = function == &EncryptOneShot         ? "EncryptOneShot"
                           : function == &EncryptDirectOpenSSL ? "EncryptDirectOpenSSL"
                           : function == &DecryptOneShot       ? "DecryptOneShot"
                                                               : "DecryptDirectOpenSSL";
        auto* benchmark = benchmark::RegisterBenchmark(name, function);
        for (int64_t size : kSizes) benchmark->Arg(size);
        benchmark->Unit(benchmark::kMillisecond)->Repetitions(9);
    }
    // Interleave the repetitions so that drift of the machine hits both sides alike.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
