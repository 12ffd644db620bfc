/*
 * Wraps an OpenSSL EVP_MAC HMAC context for a container's running HMAC. create maps the algorithm
 * code to a digest name, fetches the HMAC method and keys a fresh context. update streams bytes
 * into the context, and final finishes it and truncates the result to the requested length.
 * digestLength gives the full digest size for the same codes, which bounds the lengths final
 * accepts.
 */
#include "crypto/TSCryptorHMACContext.h"

#include "crypto/TSCryptorSettings.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace {

// The codes are not contiguous: SHA224 is 5, after SHA512's 4, and 1 is unused. An unrecognised
// code yields nullptr, and create then fails.
const char* digestName(quint32 HMACAlgorithm) {
    switch (HMACAlgorithm) {
        case TSCryptorHMACAlgSHA1:
            return "SHA1";
        case TSCryptorHMACAlgSHA224:
            return "SHA224";
        case TSCryptorHMACAlgSHA256:
            return "SHA256";
        case TSCryptorHMACAlgSHA384:
            return "SHA384";
        case TSCryptorHMACAlgSHA512:
            return "SHA512";
        default:
            return nullptr;
    }
}

}  // namespace

// Each length is the full output of the digest digestName names for that code.
qsizetype TSCryptorHMACContext::digestLength(quint32 HMACAlgorithm) {
    switch (HMACAlgorithm) {
        case TSCryptorHMACAlgSHA1:
            return 20;
        case TSCryptorHMACAlgSHA224:
            return 28;
        case TSCryptorHMACAlgSHA256:
            return 32;
        case TSCryptorHMACAlgSHA384:
            return 48;
        case TSCryptorHMACAlgSHA512:
            return 64;
        default:
            return 0;
    }
}

std::unique_ptr<TSCryptorHMACContext> TSCryptorHMACContext::create(quint32 HMACAlgorithm,
                                                                   QByteArrayView key) {
    const char* digest = digestName(HMACAlgorithm);
    if (!digest) return nullptr;
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                          &EVP_MAC_free);
    if (!mac) return nullptr;
    std::unique_ptr<TSCryptorHMACContext> context(new TSCryptorHMACContext);
    context->context_ = {EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free};
    if (!context->context_) return nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    // An empty key is a valid HMAC key; the library wants a non-null pointer for it.
    static const unsigned char empty = 0;
    const auto* keyBytes =
        key.isEmpty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_MAC_init(context->context_.get(), keyBytes, size_t(key.size()), params) != 1)
        return nullptr;
    return context;
}

TSCryptorHMACContext::~TSCryptorHMACContext() = default;

bool TSCryptorHMACContext::update(QByteArrayView data) {
    // An empty view may carry a null data pointer, so it is not passed to the library; feeding
    // nothing leaves the HMAC unchanged anyway.
    if (data.isEmpty()) return true;
    return EVP_MAC_update(context_.get(), reinterpret_cast<const unsigned char*>(data.data()),
                          size_t(data.size())) == 1;
}

std::optional<QByteArray> TSCryptorHMACContext::final(qsizetype length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    size_t produced = 0;
    // The MAC is finalised before the length is checked, so a bad length still uses up the
    // context. Example: SHA256 produces 32 bytes, so length 16 returns the first 16 bytes, while 0
    // or 33 returns nullopt.
    if (EVP_MAC_final(context_.get(), digest, &produced, sizeof digest) != 1) return std::nullopt;
    if (length < 1 || size_t(length) > produced) return std::nullopt;
    return QByteArray(reinterpret_cast<const char*>(digest), length);
}
