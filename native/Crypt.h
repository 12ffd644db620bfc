#pragma once

#include <cstddef>
#include <string>

// The native crypt module: free functions over byte strings (std::string holding any bytes,
// zero included). Hex and base64 coding, MD5 and SHA-256, secure random strings and bytes, a
// text scrambler, AES-256 in CBC and CTR modes, PBKDF2 and HMAC-SHA256, and a password
// container that is the container cipher's version-3 password format (TSEncryptor /
// TSDecryptor) carried as base64 text.
//
// Thread: every function may be called from any thread at once. The random functions draw
// from OpenSSL's secure generator; the only shared state is the default AES key and IV, which
// are guarded. The password functions (encryptWithPassword, decryptWithPassword, pbkdf2Key,
// deriveKey) run thousands of PBKDF2 rounds and block their caller for milliseconds: call
// them from a worker thread, never from the GUI thread.
//
// Failures: a cipher function that fails (bad padding, a ciphertext that is not whole blocks,
// a failed HMAC check, input shorter than its format's minimum, a failed library call or
// random draw) returns the empty string; it never returns part of a result. Data read from a
// text (hex keys, base64, escapes) never raises anything. The one exception is misuse by the
// calling code: a key or IV whose length the caller chose wrongly (neither empty nor 32 / 16
// bytes) throws Poco::AssertionViolationException (poco_assert) naming the condition, before
// anything is computed. Code that passes lengths it did not check itself must catch it.
namespace Crypt {

// How the AES core functions encode ciphertext: 0 raw bytes, 1 lower-case hex, 2 base64.
// Any other value counts as raw.
enum CryptEncoding : int {
    CryptEncodingRaw = 0,
    CryptEncodingHex = 1,
    CryptEncodingBase64 = 2,
};

// Sets the module's globals up (the replaceable default AES key and IV). Runs at load time;
// calling it again does nothing.
void cryptStaticInit();

// The default AES key (32 bytes) and IV (16 bytes) that an empty key or IV stands for, and that
// the key-only and key-less wrappers use. They start as the module's built-in values, which
// are public: the program replaces them at start-up when it needs its own, and never protects
// its own secrets with the built-in ones. A setter refuses (returns false, changes nothing) a
// value of the wrong length. Return copies.
std::string defaultKey();
std::string defaultIV();
bool setDefaultKey(const std::string& key);
bool setDefaultIV(const std::string& iv);

// --- Coding and digests -------------------------------------------------------------------

// Each byte as two lower-case hex digits, high half first.
std::string toHex(const std::string& bytes);
// The floor(length / 2) pairs of `hex` in order, each read as strtol reads a base-16 number
// (a pair without a leading hex digit gives 0) and kept to its low 8 bits; an odd last
// character is ignored, so text shorter than 2 characters gives nothing. Never fails.
std::string fromHex(const std::string& hex);

// MD5 digest as 32 lower-case hex characters (empty if the library fails).
std::string md5Hex(const std::string& bytes);
// SHA-256 digest as 32 raw bytes (empty if the library fails).
std::string sha256(const std::string& bytes);

// Base64 (RFC 4648 alphabet) with "=" padding and no line breaks.
std::string base64Encode(const std::string& bytes);
// Reads characters up to the end, the first "=" or the first character outside the alphabet,
// whichever comes first, and ignores the rest. Each group of 4 gives 3 bytes; a last group of
// 2 or 3 gives 1 or 2 bytes, a single leftover character nothing. Never fails.
std::string base64Decode(const std::string& text);

// --- Random ---------------------------------------------------------------------------------

// `count` characters drawn uniformly from a-z, A-Z and 0-9; empty if the generator fails.
std::string randomAlnumString(std::size_t count);
// `count` random bytes; empty if the generator fails.
std::string randomBytes(std::size_t count);

// --- Scrambler ------------------------------------------------------------------------------

// Hides `text` (no secrecy: the pad is built in): percent-encodes it (POCO's URI encoding,
// nothing reserved), XORs it with the module's fixed 4096-byte pad and returns the base64 text
// of 8 random letters or digits, that, and 8 more. Empty when the percent-encoded text is
// longer than the pad (4096 bytes) or the generator fails.
std::string scramble(const std::string& text);
// The reverse: the text back, or empty when the decoded input has fewer than 16 bytes, a body
// longer than the pad, or a malformed percent escape. A "+" stays a "+".
std::string unscramble(const std::string& text);

// --- AES-256 --------------------------------------------------------------------------------

// Encrypts `plain` with AES-256 in CBC mode with PKCS#7 padding (`cbc`) or in CTR mode (no
// padding, the IV as the first counter block) and returns the ciphertext in `encoding`.
// An empty key or IV means the default; any other key must be 32 bytes and IV 16 bytes, else
// Poco::AssertionViolationException ("strKey.length() == 32", "strIV.length() == 16").
// Empty on a cipher failure.
std::string aesEncrypt(const std::string& plain, CryptEncoding encoding, bool cbc,
                       const std::string& key, const std::string& iv);
// Decodes `input` by `encoding` and decrypts it (same modes, key and IV rules). Returns the
// plaintext raw, or empty on any failure (bad padding, not whole blocks in CBC).
std::string aesDecrypt(const std::string& input, CryptEncoding encoding, bool cbc,
                       const std::string& key, const std::string& iv);

// Wrappers with fixed modes and encodings, each with (key, IV), a key and the default IV, or
// the default key and IV. The CTR forms assert that the output is as long as the input
// ("result.length() == plain.length()", "result.length() == enc.length()"), which only a
// library failure breaks.
std::string encryptCtr(const std::string& plain, const std::string& key, const std::string& iv);
std::string encryptCtr(const std::string& plain, const std::string& key);
std::string encryptCtr(const std::string& plain);
std::string decryptCtr(const std::string& enc, const std::string& key, const std::string& iv);
std::string decryptCtr(const std::string& enc, const std::string& key);
std::string decryptCtr(const std::string& enc);
// CBC, raw in and out.
std::string encryptCbc(const std::string& plain, const std::string& key, const std::string& iv);
std::string encryptCbc(const std::string& plain, const std::string& key);
std::string encryptCbc(const std::string& plain);
std::string decryptCbc(const std::string& enc, const std::string& key, const std::string& iv);
std::string decryptCbc(const std::string& enc, const std::string& key);
std::string decryptCbc(const std::string& enc);
// CBC, lower-case hex ciphertext.
std::string encryptCbcHex(const std::string& plain, const std::string& key, const std::string& iv);
std::string encryptCbcHex(const std::string& plain, const std::string& key);
std::string encryptCbcHex(const std::string& plain);
std::string decryptCbcHex(const std::string& hex, const std::string& key, const std::string& iv);
std::string decryptCbcHex(const std::string& hex, const std::string& key);
std::string decryptCbcHex(const std::string& hex);
// CBC, base64 ciphertext.
std::string encryptCbcBase64(const std::string& plain, const std::string& key,
                             const std::string& iv);
std::string encryptCbcBase64(const std::string& plain, const std::string& key);
std::string encryptCbcBase64(const std::string& plain);
std::string decryptCbcBase64(const std::string& text, const std::string& key,
                             const std::string& iv);
std::string decryptCbcBase64(const std::string& text, const std::string& key);
std::string decryptCbcBase64(const std::string& text);

// --- Key derivation and HMAC --------------------------------------------------------------

// PBKDF2-HMAC-SHA1 of the password's bytes as they are with `salt`, 10000 rounds: 32 bytes
// (empty if the library fails). Blocking.
std::string pbkdf2Key(const std::string& salt, const std::string& password);
// PBKDF2-HMAC-SHA1 of b, c and a joined in that order, with the module's fixed 8-byte salt
// and 4000 rounds: 32 bytes (empty if the library fails). Blocking.
std::string deriveKey(const std::string& a, const std::string& b, const std::string& c);
// HMAC-SHA256 of `message` under `key`: 32 bytes (empty if the library fails).
std::string hmacSha256(const std::string& key, const std::string& message);

// --- Key beside the ciphertext, key derived from a string ----------------------------------

// A fresh random 32-byte key as 64 hex characters, then the lower-case hex of `plain`
// encrypted in CBC mode under that key and the default IV. Hides nothing from whoever has the
// text: the key travels with it. Empty if the generator fails.
std::string encryptWithRandomKey(const std::string& plain);
// The reverse: the plaintext, or empty for text under 64 characters or on a cipher failure.
std::string decryptWithEmbeddedKey(const std::string& text);
// Decrypts base64 CBC ciphertext under the default IV and the key made of the 32 hex
// characters of MD5(default key followed by `keyString`). Empty on failure.
std::string decryptWithDerivedKey(const std::string& keyString, const std::string& text);

// --- Password container -------------------------------------------------------------------

// The base64 text of a version-3 password container of `plain` (version 3, options 1, random
// salts and IV, AES-256-CBC, HMAC-SHA256, keys by PBKDF2-HMAC-SHA1 with 10000 rounds), exactly
// what TSEncryptor writes with the default settings. The password's bytes enter the key
// derivation as they are; the container format takes passwords as UTF-8 text, so a password
// that is not valid UTF-8 gives empty, as does a failed random draw. Blocking.
std::string encryptWithPassword(const std::string& plain, const std::string& password);
// Reads such a container from its base64 text, as TSDecryptor reads it (versions 3 and 2 in
// password mode, the HMAC checked in constant time before anything is returned). Empty for a
// container under 66 bytes, a password that is not valid UTF-8, a failed HMAC check or any
// cipher failure. Blocking.
std::string decryptWithPassword(const std::string& text, const std::string& password);

}  // namespace Crypt
