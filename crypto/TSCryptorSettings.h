#pragma once

#include <QtGlobal>

// Settings of the encrypted container format: which cipher, padding and HMAC it uses and
// how its two keys are derived from a password. Plain values, passed and stored by copy.
// The numeric codes are those of the container's original cipher interface and must not
// change: they are part of what the settings mean.

// Cipher algorithm codes (`TSCryptorSettings::algorithm`).
inline constexpr quint32 TSCryptorAlgorithmAES = 0;  // AES-128/192/256 chosen by key length

// Cipher option bits (`TSCryptorSettings::options`).
inline constexpr quint32 TSCryptorOptionPKCS7Padding = 1;

// Cipher operations (`TSCryptorEngine::initWithOperation`).
inline constexpr quint32 TSCryptorOperationEncrypt = 0;
inline constexpr quint32 TSCryptorOperationDecrypt = 1;

// HMAC algorithm codes (`TSCryptorSettings::HMACAlgorithm`).
inline constexpr quint32 TSCryptorHMACAlgSHA1 = 0;
inline constexpr quint32 TSCryptorHMACAlgSHA256 = 2;
inline constexpr quint32 TSCryptorHMACAlgSHA384 = 3;
inline constexpr quint32 TSCryptorHMACAlgSHA512 = 4;
inline constexpr quint32 TSCryptorHMACAlgSHA224 = 5;

// Key derivation codes (`TSCryptorKeyDerivationSettings`).
inline constexpr quint32 TSCryptorPBKDF2 = 2;
inline constexpr quint32 TSCryptorPRFHmacSHA1 = 1;
inline constexpr quint32 TSCryptorPRFHmacSHA224 = 2;
inline constexpr quint32 TSCryptorPRFHmacSHA256 = 3;
inline constexpr quint32 TSCryptorPRFHmacSHA384 = 4;
inline constexpr quint32 TSCryptorPRFHmacSHA512 = 5;

// Bit 0 of a container's options byte: the keys come from a password and both salts follow.
inline constexpr quint8 TSCryptorPasswordOption = 1;

// How one key is derived from a password.
struct TSCryptorKeyDerivationSettings {
    quint64 keySize;         // derived key length in bytes
    quint64 saltSize;        // salt length in bytes
    quint32 PBKDFAlgorithm;  // TSCryptorPBKDF2 (the only one)
    quint32 PRF;             // TSCryptorPRFHmacSHA1 ... TSCryptorPRFHmacSHA512
    quint32 rounds;          // iteration count
    bool hasV2Password;      // take the password bytes by the version-2 rule

    bool operator==(const TSCryptorKeyDerivationSettings&) const = default;
};

// Everything that parameterises a container.
struct TSCryptorSettings {
    quint32 algorithm;      // TSCryptorAlgorithmAES
    quint64 blockSize;      // cipher block size in bytes (16)
    quint64 IVSize;         // IV length in bytes; equals the block size
    quint32 options;        // 0 or TSCryptorOptionPKCS7Padding
    quint32 HMACAlgorithm;  // TSCryptorHMACAlg*
    quint64 HMACLength;     // length of the stored HMAC in bytes (1 .. digest length)
    TSCryptorKeyDerivationSettings keySettings;      // for the encryption key
    TSCryptorKeyDerivationSettings HMACKeySettings;  // for the HMAC key

    bool operator==(const TSCryptorSettings&) const = default;
};

// AES-256-CBC with PKCS#7 padding, HMAC-SHA256 of 32 bytes, both keys of 32 bytes by PBKDF2
// with HMAC-SHA1, 10000 rounds and 8-byte salts.
inline constexpr TSCryptorSettings TSCryptorDefaultSettings{
    TSCryptorAlgorithmAES,
    16,
    16,
    TSCryptorOptionPKCS7Padding,
    TSCryptorHMACAlgSHA256,
    32,
    {32, 8, TSCryptorPBKDF2, TSCryptorPRFHmacSHA1, 10000, false},
    {32, 8, TSCryptorPBKDF2, TSCryptorPRFHmacSHA1, 10000, false},
};
