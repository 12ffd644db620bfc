/*
 * Computes PBKDF2 directly from one-shot OpenSSL HMAC calls. TSCryptorDigestForPRF maps a PRF code
 * to its hash, and TSCryptorHMACForPRF runs a single HMAC through a local buffer.
 * TSCryptorPBKDF2Fallback validates its inputs, then builds each output block as the XOR of a
 * chain of HMACs that starts from the salt plus a block counter.
 */
#include "crypto/TSCryptorPBKDF2Fallback.h"

#include "crypto/TSCryptorSettings.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <vector>

const EVP_MD* TSCryptorDigestForPRF(uint32_t prf) {
    switch (prf) {
        case TSCryptorPRFHmacSHA1:
            return EVP_sha1();
        case TSCryptorPRFHmacSHA224:
            return EVP_sha224();
        case TSCryptorPRFHmacSHA256:
            return EVP_sha256();
        case TSCryptorPRFHmacSHA384:
            return EVP_sha384();
        case TSCryptorPRFHmacSHA512:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

size_t TSCryptorHMACForPRF(uint32_t prf, const void* key, size_t keyLength, const void* data,
                           size_t dataLength, unsigned char* out) {
    const EVP_MD* md = TSCryptorDigestForPRF(prf);
    if (!md) return 0;
    unsigned char buffer[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    static const unsigned char empty = 0;
    // An empty key or data may arrive as a null pointer, so a one-byte dummy supplies a valid
    // address. The result lands in a local buffer first, so out may be the same memory as data,
    // which the round loop relies on.
    if (!HMAC(md, key ? key : &empty, int(keyLength),
              data ? static_cast<const unsigned char*>(data) : &empty, dataLength, buffer, &length))
        return 0;
    std::memcpy(out, buffer, length);
    return length;
}

int TSCryptorPBKDF2Fallback(uint32_t algorithm, const char* password, size_t passwordLength,
                            const uint8_t* salt, size_t saltLength, uint32_t prf, unsigned rounds,
                            uint8_t* derivedKey, size_t derivedKeyLength) {
    const EVP_MD* md = TSCryptorDigestForPRF(prf);
    if (algorithm != TSCryptorPBKDF2 || !md || rounds < 1 || derivedKeyLength < 1 ||
        saltLength > TSCryptorMaxSaltOrKeySize || derivedKeyLength > TSCryptorMaxSaltOrKeySize ||
        (!salt && saltLength > 0) || !derivedKey)
        return -1;
    const size_t hLen = size_t(EVP_MD_get_size(md));
    // Ceiling division: a 32-byte key with SHA1 (hLen 20) needs 2 blocks.
    const size_t blocks = (derivedKeyLength + hLen - 1) / hLen;
    std::memset(derivedKey, 0, derivedKeyLength);

    // Holds the salt followed by a 4-byte big-endian block index, rewritten for each block; the
    // index starts at 1.
    std::vector<uint8_t> block(saltLength + 4);
    if (saltLength > 0) std::memcpy(block.data(), salt, saltLength);
    unsigned char u[EVP_MAX_MD_SIZE];
    unsigned char t[EVP_MAX_MD_SIZE];
    for (size_t i = 1; i <= blocks; ++i) {
        block[saltLength] = uint8_t(i >> 24);
        block[saltLength + 1] = uint8_t(i >> 16);
        block[saltLength + 2] = uint8_t(i >> 8);
        block[saltLength + 3] = uint8_t(i);
        if (TSCryptorHMACForPRF(prf, password, passwordLength, block.data(), block.size(), u) !=
            hLen) {
            std::memset(derivedKey, 0, derivedKeyLength);
            return -1;
        }
        std::memcpy(t, u, hLen);
        for (unsigned j = 2; j <= rounds; ++j) {
            // U_j is HMAC(password, U_{j-1}), computed in place. With rounds of 1 this loop is
            // skipped and the block is U_1 alone.
            if (TSCryptorHMACForPRF(prf, password, passwordLength, u, hLen, u) != hLen) {
                std::memset(derivedKey, 0, derivedKeyLength);
                return -1;
            }
            for (size_t k = 0; k < hLen; ++k) t[k] ^= u[k];
        }
        const size_t offset = (i - 1) * hLen;
        // The last block copies only what is left. In the 32-byte SHA1 example, block 2 has offset
        // 20 and copies min(20, 12) = 12 bytes.
        std::memcpy(derivedKey + offset, t, std::min(hLen, derivedKeyLength - offset));
    }
    return 0;
}
