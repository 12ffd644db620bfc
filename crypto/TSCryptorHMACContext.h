#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <optional>

struct evp_mac_ctx_st;

// The running HMAC of a container (EVP_MAC "HMAC"): started with a key, fed every byte the
// HMAC covers, finished once. Internal to the container classes.
// Thread: one owner at a time; not synchronised.
class TSCryptorHMACContext {
public:
    // Digest length in bytes of an HMAC algorithm code (TSCryptorHMACAlg*), 0 for an unknown code.
    static qsizetype digestLength(quint32 HMACAlgorithm);

    // A context keyed by `key`, or nullptr for an unknown algorithm or a library failure.
    static std::unique_ptr<TSCryptorHMACContext> create(quint32 HMACAlgorithm, QByteArrayView key);

    ~TSCryptorHMACContext();
    TSCryptorHMACContext(const TSCryptorHMACContext&) = delete;
    TSCryptorHMACContext& operator=(const TSCryptorHMACContext&) = delete;

    // Feeds bytes; false when the library fails.
    bool update(QByteArrayView data);

    // The first `length` bytes (1 .. digest length) of the HMAC; nullopt on failure. Call once.
    std::optional<QByteArray> final(qsizetype length);

private:
    TSCryptorHMACContext() = default;
    std::unique_ptr<evp_mac_ctx_st, void (*)(evp_mac_ctx_st*)> context_{nullptr, nullptr};
};
