/*
 * Defines PKCS5_PBKDF2_HMAC with the crypto library's signature, so calls bind here first. Each
 * call bumps a relaxed atomic counter, read by derivationCount, and is then forwarded to the next
 * definition.
 */
#include "bench/app/DerivationCounter.h"

#include <atomic>

#include <dlfcn.h>
#include <openssl/evp.h>

namespace {

std::atomic<long> derivations{0};

}  // namespace

long derivationCount() {
    return derivations.load(std::memory_order_relaxed);
}

// Counts the key derivations of the process and hands each on to the crypto library.
extern "C" int PKCS5_PBKDF2_HMAC(const char* pass, int passlen, const unsigned char* salt,
                                 int saltlen, int iter, const EVP_MD* digest, int keylen,
                                 unsigned char* out) {
    using Real = int (*)(const char*, int, const unsigned char*, int, int, const EVP_MD*, int,
                         unsigned char*);
    // Looked up once, at the first call, through RTLD_NEXT, which skips this definition itself.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "PKCS5_PBKDF2_HMAC"));
    // Counted before forwarding, so a failing derivation still counts.
    derivations.fetch_add(1, std::memory_order_relaxed);
    return real(pass, passlen, salt, saltlen, iter, digest, keylen, out);
}
