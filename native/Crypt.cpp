/*
 * Byte-string crypto helpers: hex and base64 coding, MD5, SHA-256 and HMAC digests, PBKDF2 key
 * derivation, random strings, a pad-XOR scrambler, and AES-256 in CTR or CBC mode. Every AES entry
 * point goes through aesEncrypt or aesDecrypt. These resolve the key and IV with keyAndIV, where
 * an empty argument falls back to process-wide defaults read under a mutex, and then run aesRun
 * once over the whole input. The overloads without a key or IV pass empty strings to select those
 * defaults. Password encryption wraps TSEncryptor and TSDecryptor containers in base64. Most
 * failed steps return an empty string.
 */
#include "native/Crypt.h"

#include "crypto/TSDecryptor.h"
#include "crypto/TSEncryptor.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace Crypt {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kRandomAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// sizeof counts the terminating NUL, so this is 62.
constexpr std::size_t kRandomAlphabetSize = sizeof(kRandomAlphabet) - 1;
constexpr char kHexDigits[] = "0123456789abcdef";

constexpr char kBuiltinKey[] = "K7mP2qX9vL4tR8wZ3nB6cY1hF5jD0sGe";
constexpr unsigned char kBuiltinIV[16] = {0x5C, 0x0E, 0x93, 0xA7, 0xF1, 0x28, 0x4B, 0xD6,
                                          0xE2, 0x7A, 0x0C, 0x49, 0xB8, 0x3F, 0x61, 0xD5};
// AES-256 takes a 32-byte key and a 16-byte IV, and works in 16-byte blocks.
constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kIVLength = 16;
constexpr std::size_t kBlockSize = 16;

// Round count for pbkdf2Key; kDeriveKeyRounds below is deriveKey's count.
constexpr int kPasswordRounds = 10000;
constexpr unsigned char kDeriveKeySalt[8] = {0xA3, 0xF1, 0x90, 0x7C, 0x5E, 0x2B, 0x48, 0xD6};
constexpr int kDeriveKeyRounds = 4000;

// The smallest password container: header (34 bytes) and HMAC (32) around no ciphertext.
constexpr std::size_t kMinimumContainerSize = 66;
// The random key of encryptWithRandomKey() as hex.
constexpr std::size_t kEmbeddedKeyHexLength = 2 * kKeyLength;
// The random letters before and after a scrambled body.
constexpr std::size_t kScrambleMargin = 8;

// The scrambler's pad: 4096 letters and digits, fixed forever (a change makes every
// scrambled text unreadable), made at compile time from a fixed seed by splitmix64.
constexpr std::size_t kPadSize = 4096;
// Being constexpr, the whole pad is computed by the compiler, so every build of the program XORs
// with the same bytes.
constexpr std::array<char, kPadSize> makePad() {
    std::array<char, kPadSize> pad{};
    std::uint64_t state = 0x5A75766F50616421ull;
    for (char& c : pad) {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The top 32 bits, taken modulo 62, pick one letter or digit for this pad position.
        c = kRandomAlphabet[(z >> 32) % kRandomAlphabetSize];
    }
    return pad;
}
constexpr std::array<char, kPadSize> kPad = makePad();

// The process-wide default key and IV, which start at the built-in values and can be replaced
// through setDefaultKey and setDefaultIV.
struct Defaults {
    std::mutex mutex;  // leaf lock
    std::string key{kBuiltinKey, kKeyLength};
    std::string iv{reinterpret_cast<const char*>(kBuiltinIV), kIVLength};
};

// Created on first use and never destroyed: a worker still running at process exit may reach it.
Defaults& defaults() {
    static Defaults* instance = new Defaults;
    return *instance;
}

// Load-time set-up, before main.
[[maybe_unused]] const bool staticInitDone = (cryptStaticInit(), true);

// Views of a string's storage in the unsigned-byte form that OpenSSL's calls take.
const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
    return reinterpret_cast<unsigned char*>(s.data());
}

QByteArray toByteArray(const std::string& s) {
    return QByteArray(s.data(), qsizetype(s.size()));
}
std::string toStdString(const QByteArray& b) {
    return std::string(b.constData(), b.size());
}

// `length` bytes fit the int lengths of OpenSSL's calls, with a block to spare.
bool fitsInt(std::size_t length) {
    // Allowing up to INT_MAX − 32 bytes keeps even a padded CBC output, one block longer than its
    // input, within an int.
    return length <= std::size_t(INT_MAX) - 2 * kBlockSize;
}

// Returns −1 for '=' and for any character outside the alphabet. base64Decode stops at the first
// such character.
int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string digest(const std::string& data, const EVP_MD* md) {
    // The buffer is sized to the digest: 16 bytes for MD5, 32 for SHA-256.
    std::string out(std::size_t(EVP_MD_get_size(md)), '\0');
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), bytes(out), &length, md, nullptr) != 1) return {};
    out.resize(length);
    return out;
}

std::string pbkdf2Sha1(const std::string& password, const unsigned char* salt,
                       std::size_t saltLength, int rounds) {
    // On success the key is always 32 bytes.
    if (!fitsInt(password.size()) || !fitsInt(saltLength)) return {};
    std::string key(kKeyLength, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt, int(saltLength), rounds,
                          EVP_sha1(), int(key.size()), bytes(key)) != 1)
        return {};
    return key;
}

// The key and IV a core call uses: empty means the default; other lengths are the caller's
// mistake.
std::pair<std::string, std::string> keyAndIV(const std::string& strKey, const std::string& strIV) {
    // A length other than 32 or 16 stops at poco_assert instead of reaching OpenSSL with a short
    // buffer.
    if (!strKey.empty()) {
        poco_assert(strKey.length() == 32);
    }
    if (!strIV.empty()) {
        poco_assert(strIV.length() == 16);
    }
    // When both values are given, the defaults and their lock are not touched.
    if (!strKey.empty() && !strIV.empty()) return {strKey, strIV};
    Defaults& d = defaults();
    std::lock_guard lock(d.mutex);
    // Copying under the lock means a concurrent setDefaultKey or setDefaultIV is seen either
    // entirely or not at all.
    return {strKey.empty() ? d.key : strKey, strIV.empty() ? d.iv : strIV};
}

// One AES-256 run over the whole input; empty on any failed step.
std::string aesRun(bool encrypt, const std::string& input, bool cbc, const std::string& key,
                   const std::string& iv) {
    if (!fitsInt(input.size())) return {};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    if (!ctx) return {};
    // CBC uses OpenSSL's default block padding. CTR is a stream mode, so its output length equals
    // its input length.
    const EVP_CIPHER* cipher = cbc ? EVP_aes_256_cbc() : EVP_aes_256_ctr();
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, bytes(key), bytes(iv), encrypt ? 1 : 0) != 1)
        return {};
    // One extra block covers CBC padding: a 20-byte plaintext encrypts to 32 bytes.
    std::string out(input.size() + kBlockSize, '\0');
    int produced = 0;
    int last = 0;
    // On a CBC decrypt, padding that does not check out fails the final step, and the result is
    // empty.
    if (EVP_CipherUpdate(ctx.get(), bytes(out), &produced, bytes(input), int(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), bytes(out) + produced, &last) != 1)
        return {};
    out.resize(std::size_t(produced) + std::size_t(last));
    return out;
}

// The container format takes its password as UTF-8 text; bytes that are not UTF-8 would
// reach the key derivation changed.
std::optional<QString> containerPassword(const std::string& password) {
    const QByteArray bytes = toByteArray(password);
    QString text = QString::fromUtf8(bytes);
    // Checks that the bytes survive a UTF-8 round trip. A lone 0xFF byte decodes to U+FFFD, which
    // re-encodes as three bytes, so it is refused.
    if (text.toUtf8() != bytes) return std::nullopt;
    return text;
}

std::string encryptEnvelope(const std::string& plain, const QString& password) {
    std::optional<QByteArray> container =
        TSEncryptor::encryptData(toByteArray(plain), TSCryptorDefaultSettings, password, nullptr);
    return container ? toStdString(*container) : std::string();
}

std::string decryptEnvelope(const std::string& container, const QString& password) {
    // Inputs shorter than a bare header plus HMAC are rejected before the decryptor sees them.
    if (container.size() < kMinimumContainerSize) return {};
    std::optional<QByteArray> plain =
        TSDecryptor::decryptData(toByteArray(container), password, nullptr);
    return plain ? toStdString(*plain) : std::string();
}

}  // namespace

// Touching defaults() builds the Defaults object during static initialisation, before main starts
// any thread.
void cryptStaticInit() {
    (void)defaults();
}

std::string defaultKey() {
    std::lock_guard lock(defaults().mutex);
    return defaults().key;
}

std::string defaultIV() {
    std::lock_guard lock(defaults().mutex);
    return defaults().iv;
}

bool setDefaultKey(const std::string& key) {
    // A wrong length is refused and leaves the current default unchanged.
    if (key.size() != kKeyLength) return false;
    std::lock_guard lock(defaults().mutex);
    defaults().key = key;
    return true;
}

bool setDefaultIV(const std::string& iv) {
    if (iv.size() != kIVLength) return false;
    std::lock_guard lock(defaults().mutex);
    defaults().iv = iv;
    return true;
}

std::string toHex(const std::string& data) {
    std::string hex;
    hex.reserve(data.size() * 2);
    for (unsigned char c : data) {
        // High nibble first, in lowercase: byte 0xA5 becomes "a5".
        hex.push_back(kHexDigits[c >> 4]);
        hex.push_back(kHexDigits[c & 0x0F]);
    }
    return hex;
}

std::string fromHex(const std::string& hex) {
    std::string out;
    out.reserve(hex.size() / 2);
    // A trailing odd character is dropped. strtol stops at the first non-hex character, so "4z"
    // yields 4 and "zz" yields 0.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const char pair[3] = {hex[i], hex[i + 1], '\0'};
        out.push_back(char(std::strtol(pair, nullptr, 16) & 0xFF));
    }
    return out;
}

std::string md5Hex(const std::string& data) {
    const std::string md = digest(data, EVP_md5());
    return md.empty() ? std::string() : toHex(md);
}

std::string sha256(const std::string& data) {
    return digest(data, EVP_sha256());
}

std::string base64Encode(const std::string& data) {
    std::string out;
    // Four characters for every three bytes, rounded up: 5 bytes give 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t n = std::uint32_t(std::uint8_t(data[i])) << 16 |
                                std::uint32_t(std::uint8_t(data[i + 1])) << 8 |
                                std::uint8_t(data[i + 2]);
        out.push_back(kBase64Alphabet[n >> 18]);
        out.push_back(kBase64Alphabet[(n >> 12) & 63]);
        out.push_back(kBase64Alphabet[(n >> 6) & 63]);
        out.push_back(kBase64Alphabet[n & 63]);
    }
    const std::size_t rest = data.size() - i;
    // One or two leftover bytes are padded with '='. For example, "M" (0x4D) gives index 19 ('T')
    // and index 16 ('Q'), so "TQ==".
    if (rest > 0) {
        std::uint32_t n = std::uint32_t(std::uint8_t(data[i])) << 16;
        if (rest == 2) n |= std::uint32_t(std::uint8_t(data[i + 1])) << 8;
        out.push_back(kBase64Alphabet[n >> 18]);
        out.push_back(kBase64Alphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string base64Decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t n = 0;
    int count = 0;
    for (unsigned char c : text) {
        const int value = base64Value(c);
        if (value < 0) break;  // "=" ends the text too
        n = n << 6 | std::uint32_t(value);
        if (++count == 4) {
            out.push_back(char(n >> 16));
            out.push_back(char(n >> 8));
            out.push_back(char(n));
            n = 0;
            count = 0;
        }
    }
    // Two leftover characters carry 12 bits, whose top 8 form one byte. "TQ" gives n = 1232, and
    // 1232 >> 4 = 77, which is 'M'. Three characters carry 18 bits, enough for two bytes.
    if (count == 2) {
        out.push_back(char(n >> 4));
    } else if (count == 3) {
        out.push_back(char(n >> 10));
        out.push_back(char(n >> 2));
    }
    return out;
}

std::string randomAlnumString(std::size_t count) {
    // Bytes below the largest multiple of 62 map without bias; the rest are drawn again.
    constexpr unsigned kLimit = 256 / kRandomAlphabetSize * kRandomAlphabetSize;
    std::string out;
    out.reserve(count);
    while (out.size() < count) {
        // Eight spare bytes allow for rejected draws. If rejections still leave the string short,
        // the loop draws again for the rest.
        const std::string draw = randomBytes(count - out.size() + 8);
        // A failed draw discards any letters already collected.
        if (draw.empty()) return {};
        for (unsigned char c : draw) {
            if (c < kLimit && out.size() < count)
                out.push_back(kRandomAlphabet[c % kRandomAlphabetSize]);
        }
    }
    return out;
}

std::string randomBytes(std::size_t count) {
    std::string out(count, '\0');
    // RAND_bytes takes an int count: draw large requests in pieces.
    for (std::size_t done = 0; done < count;) {
        // Pieces of at most 1 MiB, so each RAND_bytes count fits an int.
        const std::size_t piece = std::min<std::size_t>(count - done, 1 << 20);
        // A failure returns nothing, rather than a partly random buffer.
        if (RAND_bytes(bytes(out) + done, int(piece)) != 1) return {};
        done += piece;
    }
    return out;
}

std::string scramble(const std::string& text) {
    if (text.size() > kPadSize) return {};  // its encoding is longer still
    std::string encoded;
    // Percent-encoding with no extra reserved characters makes the body plain ASCII before the
    // XOR. unscramble reverses it with Poco::URI::decode.
    Poco::URI::encode(text, "", encoded);
    if (encoded.size() > kPadSize) return {};
    // The pad always starts at index 0, so equal texts give equal middles. Only the two margins
    // differ between calls.
    for (std::size_t i = 0; i < encoded.size(); ++i) encoded[i] ^= kPad[i];
    const std::string head = randomAlnumString(kScrambleMargin);
    const std::string tail = randomAlnumString(kScrambleMargin);
    if (head.empty() || tail.empty()) return {};
    // The layout is 8 random characters, the XORed body, then 8 more random characters, all in
    // base64.
    return base64Encode(head + encoded + tail);
}

std::string unscramble(const std::string& text) {
    const std::string decoded = base64Decode(text);
    // Fewer than 16 decoded bytes cannot even hold the two margins.
    if (decoded.size() < 2 * kScrambleMargin) return {};
    std::string body = decoded.substr(kScrambleMargin, decoded.size() - 2 * kScrambleMargin);
    if (body.size() > kPadSize) return {};
    for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= kPad[i];
    std::string out;
    try {
        // With false, '+' stays '+' instead of becoming a space.
        Poco::URI::decode(body, out, false);
    } catch (const Poco::Exception&) {
        return {};  // a malformed escape
    }
    return out;
}

std::string aesEncrypt(const std::string& plain, CryptEncoding encoding, bool cbc,
                       const std::string& key, const std::string& iv) {
    const auto [strKey, strIV] = keyAndIV(key, iv);
    const std::string enc = aesRun(true, plain, cbc, strKey, strIV);
    // An empty result stands for failure. In CTR mode, empty plaintext also gives empty output.
    // CBC turns empty plaintext into one 16-byte block.
    if (enc.empty()) return {};
    switch (encoding) {
        case CryptEncodingHex:
            return toHex(enc);
        case CryptEncodingBase64:
            return base64Encode(enc);
        // CryptEncodingRaw, or any other value, returns the ciphertext bytes unchanged.
        default:
            return enc;
    }
}

std::string aesDecrypt(const std::string& input, CryptEncoding encoding, bool cbc,
                       const std::string& key, const std::string& iv) {
    const auto [strKey, strIV] = keyAndIV(key, iv);
    switch (encoding) {
        case CryptEncodingHex:
            // The text is decoded first. Decoding invalid text gives fewer bytes, which a CBC
            // decrypt then rejects.
            return aesRun(false, fromHex(input), cbc, strKey, strIV);
        case CryptEncodingBase64:
            return aesRun(false, base64Decode(input), cbc, strKey, strIV);
        default:
            return aesRun(false, input, cbc, strKey, strIV);
    }
}

std::string encryptCtr(const std::string& plain, const std::string& key, const std::string& iv) {
    std::string result = aesEncrypt(plain, CryptEncodingRaw, false, key, iv);
    // CTR adds no padding, so input and output lengths match.
    poco_assert(result.length() == plain.length());
    return result;
}
std::string encryptCtr(const std::string& plain, const std::string& key) {
    return encryptCtr(plain, key, {});
}
std::string encryptCtr(const std::string& plain) {
    return encryptCtr(plain, {}, {});
}

std::string decryptCtr(const std::string& enc, const std::string& key, const std::string& iv) {
    std::string result = aesDecrypt(enc, CryptEncodingRaw, false, key, iv);
    poco_assert(result.length() == enc.length());
    return result;
}
std::string decryptCtr(const std::string& enc, const std::string& key) {
    return decryptCtr(enc, key, {});
}
std::string decryptCtr(const std::string& enc) {
    return decryptCtr(enc, {}, {});
}

// The CBC overloads differ only in which of the key and IV come from the defaults, and in the text
// encoding applied by aesEncrypt or aesDecrypt.
std::string encryptCbc(const std::string& plain, const std::string& key, const std::string& iv) {
    return aesEncrypt(plain, CryptEncodingRaw, true, key, iv);
}
std::string encryptCbc(const std::string& plain, const std::string& key) {
    return encryptCbc(plain, key, {});
}
std::string encryptCbc(const std::string& plain) {
    return encryptCbc(plain, {}, {});
}

std::string decryptCbc(const std::string& enc, const std::string& key, const std::string& iv) {
    return aesDecrypt(enc, CryptEncodingRaw, true, key, iv);
}
std::string decryptCbc(const std::string& enc, const std::string& key) {
    return decryptCbc(enc, key, {});
}
std::string decryptCbc(const std::string& enc) {
    return decryptCbc(enc, {}, {});
}

std::string encryptCbcHex(const std::string& plain, const std::string& key, const std::string& iv) {
    return aesEncrypt(plain, CryptEncodingHex, true, key, iv);
}
std::string encryptCbcHex(const std::string& plain, const std::string& key) {
    return encryptCbcHex(plain, key, {});
}
std::string encryptCbcHex(const std::string& plain) {
    return encryptCbcHex(plain, {}, {});
}

std::string decryptCbcHex(const std::string& hex, const std::string& key, const std::string& iv) {
    return aesDecrypt(hex, CryptEncodingHex, true, key, iv);
}
std::string decryptCbcHex(const std::string& hex, const std::string& key) {
    return decryptCbcHex(hex, key, {});
}
std::string decryptCbcHex(const std::string& hex) {
    return decryptCbcHex(hex, {}, {});
}

std::string encryptCbcBase64(const std::string& plain, const std::string& key,
                             const std::string& iv) {
    return aesEncrypt(plain, CryptEncodingBase64, true, key, iv);
}
std::string encryptCbcBase64(const std::string& plain, const std::string& key) {
    return encryptCbcBase64(plain, key, {});
}
std::string encryptCbcBase64(const std::string& plain) {
    return encryptCbcBase64(plain, {}, {});
}

std::string decryptCbcBase64(const std::string& text, const std::string& key,
                             const std::string& iv) {
    return aesDecrypt(text, CryptEncodingBase64, true, key, iv);
}
std::string decryptCbcBase64(const std::string& text, const std::string& key) {
    return decryptCbcBase64(text, key, {});
}
std::string decryptCbcBase64(const std::string& text) {
    return decryptCbcBase64(text, {}, {});
}

std::string pbkdf2Key(const std::string& salt, const std::string& password) {
    // The arguments are salt first, then password: 10,000 rounds of PBKDF2-SHA1 give a 32-byte
    // key.
    return pbkdf2Sha1(password, bytes(salt), salt.size(), kPasswordRounds);
}

std::string deriveKey(const std::string& a, const std::string& b, const std::string& c) {
    // The three parts are joined in the order b, c, a, then stretched with the fixed salt.
    return pbkdf2Sha1(b + c + a, kDeriveKeySalt, sizeof(kDeriveKeySalt), kDeriveKeyRounds);
}

std::string hmacSha256(const std::string& key, const std::string& message) {
    if (!fitsInt(key.size())) return {};
    // 32 bytes is SHA-256's HMAC size. HMAC returns null when it fails.
    std::string out(32, '\0');
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), int(key.size()), bytes(message), message.size(), bytes(out),
              &length))
        return {};
    out.resize(length);
    return out;
}

std::string encryptWithRandomKey(const std::string& plain) {
    const std::string key = randomBytes(kKeyLength);
    if (key.size() != kKeyLength) return {};  // an empty key would mean the default one
    const std::string enc = aesEncrypt(plain, CryptEncodingHex, true, key, {});
    if (enc.empty()) return {};
    // The output is 64 hex characters of key followed by the hex ciphertext.
    // decryptWithEmbeddedKey splits the text at that same point.
    return toHex(key) + enc;
}

std::string decryptWithEmbeddedKey(const std::string& text) {
    if (text.size() < kEmbeddedKeyHexLength) return {};
    // Any 64 characters decode to exactly 32 bytes, so keyAndIV's length check holds. The IV is
    // the default one.
    const std::string key = fromHex(text.substr(0, kEmbeddedKeyHexLength));
    return aesDecrypt(text.substr(kEmbeddedKeyHexLength), CryptEncodingHex, true, key, {});
}

std::string decryptWithDerivedKey(const std::string& keyString, const std::string& text) {
    // The MD5 of the default key plus keyString, as 32 lowercase hex characters, is used directly
    // as the 32-byte key text.
    const std::string key = md5Hex(defaultKey() + keyString);
    if (key.size() != kKeyLength) return {};  // an empty key would mean the default one
    return aesDecrypt(text, CryptEncodingBase64, true, key, {});
}

std::string encryptWithPassword(const std::string& plain, const std::string& password) {
    // Passwords that are not valid UTF-8 are refused here for both directions.
    const std::optional<QString> text = containerPassword(password);
    if (!text) return {};
    const std::string container = encryptEnvelope(plain, *text);
    return container.empty() ? std::string() : base64Encode(container);
}

std::string decryptWithPassword(const std::string& text, const std::string& password) {
    const std::optional<QString> passwordText = containerPassword(password);
    if (!passwordText) return {};
    // The base64 text is decoded into container bytes before the container is opened.
    return decryptEnvelope(base64Decode(text), *passwordText);
}

}  // namespace Crypt
