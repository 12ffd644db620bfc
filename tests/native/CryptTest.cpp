// The known answers below were computed with the openssl command line alone, never with this
// module (K is the hex of the built-in key "K7mP2qX9vL4tR8wZ3nB6cY1hF5jD0sGe", IV
// 5C0E93A7F1284BD6E27A0C49B83F61D5):
//   printf '%s' "$p" | openssl enc -aes-256-cbc -K $K -iv $IV [-a -A]
//   printf '%s' "$p" | openssl enc -aes-256-ctr -K $K -iv $IV
//   printf '0123456789abcdef0123456789abcde\x00' | openssl enc -aes-256-cbc -K $K -iv $IV -nopad
//   derived key: printf 'K7mP2qX9vL4tR8wZ3nB6cY1hF5jD0sGesite-7' | openssl dgst -md5, its 32
//     characters as the key: printf 'derived secret' | openssl enc -aes-256-cbc -K <hex> ...
//   openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt pass:bravocharliealpha
//     -kdfopt hexsalt:A3F1907C5E2B48D6 -kdfopt iter:4000 PBKDF2
//   openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt pass:password -kdfopt salt:saltsalt
//     -kdfopt iter:10000 PBKDF2
//   openssl dgst -sha256 -hmac key; openssl dgst -sha256 -mac HMAC -macopt hexkey:00
//   openssl dgst -md5; openssl dgst -sha256

// RAND_set_rand_method is the way to make the secure generator fail in a test.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/TSDecryptor.h"
#include "crypto/TSEncryptor.h"
#include "native/Crypt.h"
#include "tests/crypto/CryptoTestSupport.h"

#include <Poco/Exception.h>

#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

std::string hex(const std::string& text) {
    return Crypt::fromHex(text);
}

std::string toStd(const QByteArray& b) {
    return std::string(b.constData(), size_t(b.size()));
}
QByteArray toQt(const std::string& s) {
    return QByteArray(s.data(), qsizetype(s.size()));
}

bool isLowerHex(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isAlnum(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

const std::string kBuiltinKey = "K7mP2qX9vL4tR8wZ3nB6cY1hF5jD0sGe";
const std::string kBuiltinIV = hex("5c0e93a7f1284bd6e27a0c49b83f61d5");
const std::string kOtherKey = "0123456789abcdef0123456789abcdef";
const std::string kOtherIV = "fedcba9876543210";
const std::string kFox = "The quick brown fox jumps over the lazy dog";

// Puts the built-in default key and IV back when a test has replaced them.
struct DefaultsRestorer {
    ~DefaultsRestorer() {
        Crypt::setDefaultKey(kBuiltinKey);
        Crypt::setDefaultIV(kBuiltinIV);
    }
};

// Makes OpenSSL's secure generator fail while it lives.
class FailingRandom {
public:
    FailingRandom() : previous_(RAND_get_rand_method()) { RAND_set_rand_method(&failing_); }
    ~FailingRandom() { RAND_set_rand_method(previous_); }

private:
    static int fail(unsigned char*, int) { return 0; }
    static int status() { return 0; }
    const RAND_METHOD* previous_;
    RAND_METHOD failing_{nullptr, fail, nullptr, nullptr, fail, status};
};

// Runs `call` and returns the condition text of the assertion it throws ("" when none).
std::string assertionOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Poco::AssertionViolationException& e) {
        return e.message();
    }
    return {};
}

}  // namespace

// A wrapper with the built-in key and IV given, with the key given, and with neither.
#define EXPECT_THREE_FORMS(wrapper, input, expected)                         \
    do {                                                                     \
        EXPECT_EQ(Crypt::wrapper(input, kBuiltinKey, kBuiltinIV), expected); \
        EXPECT_EQ(Crypt::wrapper(input, kBuiltinKey), expected);             \
        EXPECT_EQ(Crypt::wrapper(input), expected);                          \
    } while (false)

TEST(CryptTest, AesKnownAnswersWithTheDefaultKeyAndIV) {
    struct Case {
        std::string plain;
        std::string cbcHex;
        std::string cbcBase64;
        std::string ctrHex;
    };
    const Case cases[] = {
        {"", "eeea55adda6eea8649da90e26363aca1", "7upVrdpu6oZJ2pDiY2OsoQ==", ""},
        {"hello", "586335d22e9e31f5c0df4b9e26e0039a", "WGM10i6eMfXA30ueJuADmg==", "8910a4c861"},
        {"0123456789abcdef", "3c08334c17ab62461c08d61c73c0a32155ed4401a4251b7cc6290e44b124121c",
         "PAgzTBerYkYcCNYcc8CjIVXtRAGkJRt8xikORLEkEhw=", "d144fa973a18a9eabeafc7186ce8ca18"},
        {kFox,
         "19153a9b85db4ffdbe322c9881caf15f658a49443c3aab99fd1b5bb76dcc3fead813ffbffb0d00969666bf"
         "ba3f080d39",
         "GRU6m4XbT/2+MiyYgcrxX2WKSUQ8OquZ/Rtbt23MP+rYE/+/+w0AlpZmv7o/CA05",
         "b51dad847f58f6beedb6c40860fbc15e2acac62bcce35833e43f3313d0d3f0b89d4eb390a7fa0d05ef336f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        const std::string cbc = hex(c.cbcHex);
        const std::string ctr = hex(c.ctrHex);
        // The three forms of each wrapper: key and IV, key only, neither.
        EXPECT_THREE_FORMS(encryptCbc, c.plain, cbc);
        EXPECT_THREE_FORMS(encryptCbcHex, c.plain, c.cbcHex);
        EXPECT_THREE_FORMS(encryptCbcBase64, c.plain, c.cbcBase64);
        EXPECT_THREE_FORMS(encryptCtr, c.plain, ctr);
        EXPECT_THREE_FORMS(decryptCbc, cbc, c.plain);
        EXPECT_THREE_FORMS(decryptCbcHex, c.cbcHex, c.plain);
        EXPECT_THREE_FORMS(decryptCbcBase64, c.cbcBase64, c.plain);
        EXPECT_THREE_FORMS(decryptCtr, ctr, c.plain);

        // The core functions with an empty key and IV, and an encoding outside 0..2 as raw.
        EXPECT_EQ(Crypt::aesEncrypt(c.plain, Crypt::CryptEncoding(7), true, "", ""), cbc);
        EXPECT_EQ(Crypt::aesDecrypt(c.cbcBase64, Crypt::CryptEncodingBase64, true, "", ""),
                  c.plain);
    }
}

TEST(CryptTest, AesLengthsAndFailures) {
    const std::string block(16, 'x');
    EXPECT_EQ(Crypt::encryptCbc(block).size(), 32u);
    EXPECT_EQ(Crypt::encryptCbc("").size(), 16u);
    for (size_t n : {0, 1, 15, 16, 17, 1000}) {
        EXPECT_EQ(Crypt::encryptCtr(std::string(n, 'c')).size(), n);
        const std::string hexText = Crypt::encryptCbcHex(std::string(n, 'c'), kOtherKey, kOtherIV);
        EXPECT_EQ(hexText.size(),
                  2 * Crypt::encryptCbc(std::string(n, 'c'), kOtherKey, kOtherIV).size());
        EXPECT_TRUE(isLowerHex(hexText));
    }
    // Another key and IV give other ciphertext that still reads back.
    EXPECT_NE(Crypt::encryptCbc(kFox, kOtherKey), Crypt::encryptCbc(kFox));
    EXPECT_NE(Crypt::encryptCbc(kFox, kOtherKey, kOtherIV), Crypt::encryptCbc(kFox, kOtherKey));
    EXPECT_EQ(Crypt::decryptCbc(Crypt::encryptCbc(kFox, kOtherKey, kOtherIV), kOtherKey, kOtherIV),
              kFox);

    // Not whole blocks, no block at all, or a last block whose padding is wrong: nothing, never
    // the blocks before it.
    const std::string badPadding =
        hex("3c08334c17ab62461c08d61c73c0a321fcc15f7be52eb35aca240646874cd523");  // ends in 0x00
    const std::string cbc16 =
        hex("3c08334c17ab62461c08d61c73c0a32155ed4401a4251b7cc6290e44b124121c");
    for (const std::string& enc : {cbc16.substr(0, 15), cbc16.substr(0, 31), ""s, badPadding}) {
        EXPECT_EQ(Crypt::decryptCbc(enc), "") << Crypt::toHex(enc);
        EXPECT_EQ(Crypt::decryptCbcHex(Crypt::toHex(enc)), "");
        EXPECT_EQ(Crypt::decryptCbcBase64(Crypt::base64Encode(enc)), "");
    }
    EXPECT_EQ(Crypt::decryptCbc(cbc16, kOtherKey), "");  // wrong key: bad padding
}

TEST(CryptTest, KeyAndIVLengthsChosenByTheCallerAreAssertions) {
    const std::string key31(31, 'k'), key33(33, 'k'), iv15(15, 'v'), iv17(17, 'v');
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string condition;
    };
    const Case cases[] = {
        {"encrypt key 31", [&] { Crypt::encryptCbc("x", key31); }, "strKey.length() == 32"},
        {"decrypt key 33", [&] { Crypt::decryptCbcHex("00", key33); }, "strKey.length() == 32"},
        {"ctr key 31", [&] { Crypt::encryptCtr("x", key31, kBuiltinIV); }, "strKey.length() == 32"},
        {"encrypt iv 15", [&] { Crypt::encryptCbcBase64("x", kOtherKey, iv15); },
         "strIV.length() == 16"},
        {"decrypt iv 17", [&] { Crypt::decryptCtr("x", kOtherKey, iv17); }, "strIV.length() == 16"},
        {"core", [&] { Crypt::aesDecrypt("", Crypt::CryptEncodingRaw, false, key33, ""); },
         "strKey.length() == 32"},
    };
    for (const Case& c : cases) {
        const std::string message = assertionOf(c.call);
        EXPECT_NE(message.find(c.condition), std::string::npos) << c.name << ": " << message;
    }
}

TEST(CryptTest, TextFromOutsideNeverRaises) {
    // The hex key inside an embedded-key text and the derived key come from data: whatever it
    // holds, the result is a value.
    const std::string texts[] = {
        "",
        std::string(63, 'a'),
        std::string(64, 'a'),
        std::string(64, 'z') + "zz",
        std::string(64, '0') + "0",
        std::string(200, '%'),
        "\0\0\0"s,
    };
    for (const std::string& text : texts) {
        EXPECT_NO_THROW(EXPECT_EQ(Crypt::decryptWithEmbeddedKey(text), "") << text);
        EXPECT_NO_THROW(Crypt::decryptWithDerivedKey(text, text));
        EXPECT_NO_THROW(Crypt::unscramble(text));
        EXPECT_NO_THROW(Crypt::decryptWithPassword(text, text));
    }
    // "--" reads as 0 the way strtol reads it, so this key is 32 zero bytes.
    EXPECT_EQ(Crypt::decryptWithEmbeddedKey(std::string(64, '-') +
                                            Crypt::encryptCbcHex("x", std::string(32, '\0'))),
              "x");
}

TEST(CryptTest, DerivedKeyAndKeyDerivationKnownAnswers) {
    EXPECT_EQ(Crypt::decryptWithDerivedKey("site-7", "rvDeSryE149ccPTYdT+IvA=="), "derived secret");
    EXPECT_NE(Crypt::decryptWithDerivedKey("site-8", "rvDeSryE149ccPTYdT+IvA=="), "derived secret");

    EXPECT_EQ(Crypt::toHex(Crypt::deriveKey("alpha", "bravo", "charlie")),
              "6e1bb14123a63c3049c65abbe18ddb955863fb3976f7dbb37d5035e87f674f6a");
    EXPECT_EQ(Crypt::toHex(Crypt::pbkdf2Key("saltsalt", "password")),
              "683588c11bdd5cc6fe0c3c8ee7e16759c18938fdf002d269b0cca4f23cb87879");

    struct Case {
        std::string key, message, hmac;
    };
    const Case hmacs[] = {
        {"key", kFox, "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"},
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const Case& c : hmacs)
        EXPECT_EQ(Crypt::toHex(Crypt::hmacSha256(c.key, c.message)), c.hmac);
}

TEST(CryptTest, DigestKnownAnswers) {
    EXPECT_EQ(Crypt::md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Crypt::md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Crypt::toHex(Crypt::sha256("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Crypt::toHex(Crypt::sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptTest, HexAndBase64EdgeCases) {
    struct Case {
        std::string input, output;
    };
    const Case toHex[] = {{"\x00\xff"s, "00ff"}, {"", ""}, {"\x12\xab"s, "12ab"}};
    for (const Case& c : toHex) EXPECT_EQ(Crypt::toHex(c.input), c.output);
    const Case fromHex[] = {
        {"abc", "\xab"},       {"a", ""},       {"", ""},
        {"ABcd", "\xab\xcd"},  {"zz", "\x00"s}, {"1z", "\x01"},
        {"00ff", "\x00\xff"s},
    };
    for (const Case& c : fromHex) EXPECT_EQ(Crypt::fromHex(c.input), c.output) << c.input;
    const Case encode[] = {{"abc", "YWJj"}, {"a", "YQ=="}, {"ab", "YWI="}, {"", ""}};
    for (const Case& c : encode) EXPECT_EQ(Crypt::base64Encode(c.input), c.output);
    const Case decode[] = {
        {"YW", "a"}, {"YWJj!YWJj", "abc"}, {"YQ==YWJj", "a"},  {"Y", ""},
        {"", ""},    {"/+8=", "\xff\xef"}, {"YWJjZA", "abcd"}, {"YW Jj", "a"},
    };
    for (const Case& c : decode) EXPECT_EQ(Crypt::base64Decode(c.input), c.output) << c.input;

    // Every byte value, against Qt's coder.
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(char(i));
    for (size_t n : {size_t(254), size_t(255), size_t(256)}) {
        const std::string part = all.substr(0, n);
        EXPECT_EQ(Crypt::base64Encode(part), toStd(toQt(part).toBase64()));
        EXPECT_EQ(Crypt::base64Decode(Crypt::base64Encode(part)), part);
        EXPECT_EQ(Crypt::fromHex(Crypt::toHex(part)), part);
    }
}

TEST(CryptTest, RandomDraws) {
    EXPECT_EQ(Crypt::randomAlnumString(0), "");
    EXPECT_EQ(Crypt::randomBytes(0), "");
    const std::string text = Crypt::randomAlnumString(20000);
    EXPECT_EQ(text.size(), 20000u);
    EXPECT_TRUE(isAlnum(text));
    // All 62 characters turn up.
    EXPECT_EQ(std::set<char>(text.begin(), text.end()).size(), 62u);
    EXPECT_EQ(Crypt::randomBytes(3 << 20).size(), size_t(3 << 20));
    EXPECT_NE(Crypt::randomBytes(16), Crypt::randomBytes(16));
}

TEST(CryptTest, RandomDrawsFromManyThreadsAreAllDistinct) {
    constexpr int kThreads = 8, kDraws = 500;
    std::vector<std::vector<std::string>> draws(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&draws, t] {
            for (int i = 0; i < kDraws; ++i) {
                draws[size_t(t)].push_back(Crypt::randomBytes(16));
                draws[size_t(t)].push_back(Crypt::randomAlnumString(16));
                draws[size_t(t)].push_back(Crypt::scramble("same text"));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<std::string> distinct;
    for (const auto& list : draws) {
        for (const std::string& draw : list) {
            EXPECT_TRUE(draw.size() == 16 || Crypt::unscramble(draw) == "same text");
            distinct.insert(draw);
        }
    }
    EXPECT_EQ(distinct.size(), size_t(kThreads * kDraws * 3));
}

TEST(CryptTest, AFailingGeneratorGivesNothing) {
    std::string keyed;
    {
        FailingRandom failing;
        EXPECT_EQ(Crypt::randomBytes(16), "");
        EXPECT_EQ(Crypt::randomAlnumString(8), "");
        EXPECT_EQ(Crypt::scramble("text"), "");
        // Never the default key in place of the missing random one.
        EXPECT_EQ(Crypt::encryptWithRandomKey("text"), "");
        EXPECT_EQ(Crypt::encryptWithPassword("text", "password"), "");
    }
    EXPECT_EQ(Crypt::randomBytes(16).size(), 16u);
}

TEST(CryptTest, ScrambleRoundTrips) {
    const std::string texts[] = {
        "",
        "hello world",
        "a+b=c&d/e?f#g",
        "100% \xed\x95\x9c\xea\xb8\x80 text\n\t",
        "nul\0byte\xff"s,
        std::string(4096, 'a'),        // percent-encoded: 4096 bytes, the whole pad
        std::string(1365, '%') + "a",  // 4095 + 1
    };
    for (const std::string& text : texts) {
        const std::string scrambled = Crypt::scramble(text);
        ASSERT_FALSE(scrambled.empty()) << text.size();
        EXPECT_EQ(Crypt::unscramble(scrambled), text);
        const std::string decoded = Crypt::base64Decode(scrambled);
        EXPECT_TRUE(isAlnum(decoded.substr(0, 8)) && isAlnum(decoded.substr(decoded.size() - 8)));
        EXPECT_NE(Crypt::scramble(text), scrambled);  // fresh random margins
    }
    // Longer than the pad once percent-encoded: nothing.
    EXPECT_EQ(Crypt::scramble(std::string(4097, 'a')), "");
    EXPECT_EQ(Crypt::scramble(std::string(1366, '%')), "");  // 4098 bytes
    EXPECT_EQ(Crypt::scramble(std::string(1366, '\x80')), "");
}

TEST(CryptTest, ThePadIsFixedLettersAndDigits) {
    // A text scrambled by any build must unscramble in every later one.
    const std::string all = Crypt::base64Decode(Crypt::scramble(std::string(4096, 'a')));
    std::string pad = all.substr(8, 4096);
    for (char& c : pad) c ^= 'a';
    EXPECT_TRUE(isAlnum(pad));
    EXPECT_EQ(Crypt::md5Hex(pad), "43be9cccc203364acb76df87bf606cef");
}

TEST(CryptTest, UnscrambleRefusesWhatScrambleNeverMakes) {
    // The pad's first bytes, from a scrambled "%" ("%25").
    const std::string decoded = Crypt::base64Decode(Crypt::scramble("%"));
    std::string pad = decoded.substr(8, 3);
    for (size_t i = 0; i < 3; ++i) pad[i] ^= "%25"[i];
    auto scrambledBody = [&pad](std::string body) {
        for (size_t i = 0; i < body.size() && i < pad.size(); ++i) body[i] ^= pad[i];
        return Crypt::base64Encode("margin00" + body + "margin00");
    };
    EXPECT_EQ(Crypt::unscramble(scrambledBody("%41")), "A");
    EXPECT_EQ(Crypt::unscramble(scrambledBody("a+b")), "a+b");  // "+" stays "+"
    for (const char* malformed : {"%", "%2", "%zz", "a%g"})
        EXPECT_EQ(Crypt::unscramble(scrambledBody(malformed)), "") << malformed;

    EXPECT_EQ(Crypt::unscramble(Crypt::base64Encode(std::string(15, 'x'))), "");
    EXPECT_EQ(Crypt::unscramble(Crypt::base64Encode(std::string(16, 'x'))), "");
    EXPECT_EQ(Crypt::unscramble(""), "");
    // A body longer than the pad.
    EXPECT_EQ(Crypt::unscramble(Crypt::base64Encode(std::string(8 + 4097 + 8, 'x'))), "");
}

TEST(CryptTest, DefaultKeyAndIVCanBeReplaced) {
    DefaultsRestorer restorer;
    EXPECT_EQ(Crypt::defaultKey(), kBuiltinKey);
    EXPECT_EQ(Crypt::defaultIV(), kBuiltinIV);
    EXPECT_FALSE(Crypt::setDefaultKey(std::string(31, 'k')));
    EXPECT_FALSE(Crypt::setDefaultIV(""));
    EXPECT_EQ(Crypt::defaultKey(), kBuiltinKey);
    EXPECT_EQ(Crypt::defaultIV(), kBuiltinIV);

    const std::string builtin = Crypt::encryptCbc(kFox);
    ASSERT_TRUE(Crypt::setDefaultKey(kOtherKey));
    ASSERT_TRUE(Crypt::setDefaultIV(kOtherIV));
    EXPECT_EQ(Crypt::encryptCbc(kFox), Crypt::encryptCbc(kFox, kOtherKey, kOtherIV));
    EXPECT_NE(Crypt::encryptCbc(kFox), builtin);
    EXPECT_EQ(Crypt::encryptCtr(kFox, kBuiltinKey), Crypt::encryptCtr(kFox, kBuiltinKey, kOtherIV));
    // The derived key starts from the current default key.
    const std::string text =
        Crypt::encryptCbcBase64("derived", Crypt::md5Hex(kOtherKey + "site"), kOtherIV);
    EXPECT_EQ(Crypt::decryptWithDerivedKey("site", text), "derived");
    // The random-key variant uses the current default IV.
    EXPECT_EQ(Crypt::decryptWithEmbeddedKey(Crypt::encryptWithRandomKey(kFox)), kFox);
    const std::string embedded = Crypt::encryptWithRandomKey(kFox);
    EXPECT_EQ(
        Crypt::decryptCbcHex(embedded.substr(64), Crypt::fromHex(embedded.substr(0, 64)), kOtherIV),
        kFox);
}

TEST(CryptTest, EmbeddedKeyRoundTrips) {
    for (size_t n : {0, 1, 15, 16, 17, 1000}) {
        const std::string plain = Crypt::randomBytes(n);
        const std::string text = Crypt::encryptWithRandomKey(plain);
        EXPECT_EQ(text.size(), 64 + 32 * (n / 16 + 1));
        EXPECT_TRUE(isLowerHex(text));
        EXPECT_EQ(Crypt::decryptWithEmbeddedKey(text), plain);
        EXPECT_NE(Crypt::encryptWithRandomKey(plain).substr(0, 64), text.substr(0, 64));
        // Cut short of a whole block, or missing a block: nothing.
        EXPECT_EQ(Crypt::decryptWithEmbeddedKey(text.substr(0, text.size() - 2)), "");
        EXPECT_EQ(Crypt::decryptWithEmbeddedKey(text.substr(0, 64)), "");
    }
}

TEST(CryptTest, PasswordContainerShape) {
    const std::string text = Crypt::encryptWithPassword("", "password");
    EXPECT_EQ(text.size(), 112u);
    EXPECT_EQ(text.substr(110), "==");
    const std::string container = Crypt::base64Decode(text);
    ASSERT_EQ(container.size(), 82u);
    EXPECT_EQ(container[0], 3);
    EXPECT_EQ(container[1], 1);
    EXPECT_EQ(Crypt::decryptWithPassword(text, "password"), "");
    EXPECT_EQ(Crypt::decryptWithPassword(Crypt::encryptWithPassword(kFox, "password"), "password"),
              kFox);
    EXPECT_EQ(Crypt::decryptWithPassword(Crypt::encryptWithPassword(kFox, "password"), "Password"),
              "");
    // Fresh salts and IV each time.
    EXPECT_NE(Crypt::base64Decode(Crypt::encryptWithPassword(kFox, "password")).substr(0, 34),
              Crypt::base64Decode(Crypt::encryptWithPassword(kFox, "password")).substr(0, 34));
}

TEST(CryptTest, PasswordContainersFromTheCommandLineRead) {
    for (const cryptotest::ContainerVector& v : cryptotest::containerVectors()) {
        if (!v.password) continue;
        SCOPED_TRACE(v.name);
        const std::string password = toStd(v.password->toUtf8());
        const std::string text = Crypt::base64Encode(toStd(v.container));
        EXPECT_EQ(Crypt::decryptWithPassword(text, password), toStd(cryptotest::kPlaintext));
        EXPECT_EQ(Crypt::decryptWithPassword(text, password + "x"), "");
    }
}

TEST(CryptTest, PasswordContainersInteroperateWithTheContainerCipher) {
    const std::string passwords[] = {"Zuvo-Player 2026", "\xea\xb0\x95\xec\x9d\x98\xc3\xa9",
                                     "nul\0inside"s, ""};
    for (const std::string& password : passwords) {
        const QString qtPassword = QString::fromUtf8(toQt(password));
        for (size_t n : {0, 1, 15, 16, 17, 100000}) {
            SCOPED_TRACE(testing::Message() << n << " bytes, password " << password);
            const std::string plain = Crypt::randomBytes(n);

            const std::string text = Crypt::encryptWithPassword(plain, password);
            const std::string container = Crypt::base64Decode(text);
            EXPECT_EQ(container.size(), 66 + 16 * (n / 16 + 1));
            std::optional<Error> error;
            const std::optional<QByteArray> read =
                TSDecryptor::decryptData(toQt(container), qtPassword, &error);
            ASSERT_TRUE(read.has_value()) << (error ? error->description().toStdString() : "");
            EXPECT_EQ(toStd(*read), plain);

            const std::optional<QByteArray> written = TSEncryptor::encryptData(
                toQt(plain), TSCryptorDefaultSettings, qtPassword, nullptr);
            ASSERT_TRUE(written.has_value());
            EXPECT_EQ(Crypt::decryptWithPassword(Crypt::base64Encode(toStd(*written)), password),
                      plain);
        }
    }
}

TEST(CryptTest, EveryChangedOrMissingByteOfAContainerGivesNothing) {
    const std::string plain = "seventeen bytes!!";
    const std::string container = Crypt::base64Decode(Crypt::encryptWithPassword(plain, "pw"));
    ASSERT_EQ(container.size(), 98u);
    // Byte 0 turns version 3 into version 2, which the HMAC covers too.
    for (size_t i = 0; i < container.size(); ++i) {
        std::string changed = container;
        changed[i] = char(changed[i] ^ 0x01);
        EXPECT_EQ(Crypt::decryptWithPassword(Crypt::base64Encode(changed), "pw"), "") << i;
    }
    for (size_t length = 0; length < container.size(); ++length) {
        EXPECT_EQ(
            Crypt::decryptWithPassword(Crypt::base64Encode(container.substr(0, length)), "pw"), "")
            << length;
    }
}

TEST(CryptTest, ABadLastBlockUnderAGoodHMACGivesNothing) {
    // A container whose HMAC is right but whose plaintext ends in 0x00, which no padding does:
    // nothing comes back, not the whole blocks before it.
    const std::string password = "pw";
    const std::string encryptionSalt = "saltsalt", HMACSalt = "hmacsalt";
    const std::string iv = "0123456789abcdef";
    const std::string plain = "0123456789abcdef0123456789abcde\0"s;
    const std::string key = Crypt::pbkdf2Key(encryptionSalt, password);
    // Whole blocks: CBC with padding starts with the unpadded ciphertext.
    const std::string ciphertext = Crypt::encryptCbc(plain, key, iv).substr(0, 32);
    const std::string body = "\x03\x01"s + encryptionSalt + HMACSalt + iv + ciphertext;
    const std::string hmac = Crypt::hmacSha256(Crypt::pbkdf2Key(HMACSalt, password), body);
    EXPECT_EQ(Crypt::decryptWithPassword(Crypt::base64Encode(body + hmac), password), "");

    // The same container with a proper last block reads.
    const std::string good = Crypt::encryptCbc(plain.substr(0, 16), key, iv);
    const std::string goodBody = "\x03\x01"s + encryptionSalt + HMACSalt + iv + good;
    const std::string goodHmac = Crypt::hmacSha256(Crypt::pbkdf2Key(HMACSalt, password), goodBody);
    EXPECT_EQ(Crypt::decryptWithPassword(Crypt::base64Encode(goodBody + goodHmac), password),
              plain.substr(0, 16));
}

TEST(CryptTest, PasswordsThatAreNotUtf8AreRefused) {
    // A stray byte, a cut sequence, an encoded surrogate, an overlong "/".
    const std::string bad[] = {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf"};
    const std::string text = Crypt::encryptWithPassword(kFox, "pw");
    for (const std::string& password : bad) {
        EXPECT_EQ(Crypt::encryptWithPassword(kFox, password), "") << Crypt::toHex(password);
        EXPECT_EQ(Crypt::decryptWithPassword(text, password), "");
    }
}
