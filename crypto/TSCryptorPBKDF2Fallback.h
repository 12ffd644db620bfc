#pragma once

#include <cstddef>
#include <cstdint>

// PBKDF2 (RFC 2898) written out over one-shot HMACs. The key derivation uses it only when the
// crypto library offers no PBKDF2 of its own. Thread: any.

struct evp_md_st;

// The largest salt or derived key, in bytes, that a key derivation accepts (with the crypto
// library's PBKDF2 or this one alike); larger ones only serve to overflow sizes.
inline constexpr size_t TSCryptorMaxSaltOrKeySize = size_t(1) << 16;

// The hash of a PRF code (TSCryptorPRFHmacSHA1 ... SHA512), or nullptr for any other code.
const evp_md_st* TSCryptorDigestForPRF(uint32_t prf);

// Computes HMAC(key, data) with the hash of a PRF code (TSCryptorPRFHmacSHA1 ... SHA512) into
// `out`, which has room for that hash's length. Returns that length, or 0 and leaves `out`
// untouched for a PRF outside 1 to 5 or a failure of the crypto library.
size_t TSCryptorHMACForPRF(uint32_t prf, const void* key, size_t keyLength, const void* data,
                           size_t dataLength, unsigned char* out);

// Derives `derivedKeyLength` bytes into `derivedKey`. Returns 0 on success. Returns -1 and
// leaves `derivedKey` untouched unless `algorithm` is TSCryptorPBKDF2, the PRF is 1 to 5,
// `rounds` >= 1, `derivedKeyLength` >= 1 and the salt is 0 to TSCryptorMaxSaltOrKeySize bytes
// long (`salt` may be null when it is empty), the sizes the crypto library's PBKDF2 takes, so a
// container reads the same with either; also -1 when an HMAC fails (the key is then zeroed).
int TSCryptorPBKDF2Fallback(uint32_t algorithm, const char* password, size_t passwordLength,
                            const uint8_t* salt, size_t saltLength, uint32_t prf, unsigned rounds,
                            uint8_t* derivedKey, size_t derivedKeyLength);
