/*
 * Initialises OpenSSL without exit-time clean-up and reports whether initialisation succeeded.
 */
#include "platform/CryptoLibrary.h"

#include <openssl/crypto.h>

bool CryptoLibrary::initialize() {
    return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}
