#pragma once

// Shared fixtures of the crypto tests: known-answer containers and a recording handler.
//
// Every container below was built with the openssl command line alone, never with this
// library: keys by `openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt hexpass:<password>
// -kdfopt hexsalt:<salt> -kdfopt iter:10000 PBKDF2`, ciphertext by `openssl enc -aes-256-cbc
// -K <key> -iv <iv>` (-aes-128-cbc for the 16-byte key), HMAC by `openssl dgst -sha256 -mac
// HMAC -macopt hexkey:<key>` over header and ciphertext. Version 2 with a non-ASCII password
// derives from as many UTF-8 bytes as the password has UTF-16 units (here "강의é": 3 of 8).

#include "crypto/TSCryptor.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace cryptotest {

inline QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

inline const QByteArray kPlaintext = QByteArray(R"({"resultCode":"101","siteId":"QXDE"})");
inline const QByteArray kEncryptionSalt = hex("0102030405060708");
inline const QByteArray kHMACSalt = hex("1112131415161718");
inline const QByteArray kIV = hex("00112233445566778899aabbccddeeff");
inline const QString kAsciiPassword = QStringLiteral("Zuvo-Player 2026");
inline const QString kNonAsciiPassword = QString::fromUtf8("강의é");
inline const QByteArray kEncryptionKey =
    hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
inline const QByteArray kHMACKey = QByteArray("HMAC-key");

struct ContainerVector {
    const char* name;
    std::optional<QString> password;    // password mode when set
    QByteArray encryptionKey;           // key mode
    std::optional<QByteArray> HMACKey;  // key mode
    QByteArray expectedEncryptionKey;   // password mode: the derived key (openssl kdf)
    QByteArray container;
};

inline std::vector<ContainerVector> containerVectors() {
    return {
        {"version 3, ASCII password",
         kAsciiPassword,
         {},
         {},
         hex("45541eaade243380d047cb80dbd8ff4c2109a3d17817cbb64dad09ac39650d52"),
         hex("03010102030405060708111213141516171800112233445566778899aabbccddeeff4884adcd557a88"
             "0dc98539e9c8b59f5a1c0af6f67553530432f6c7263ad81293f613d769705e4689e7fce878d406a71c"
             "7271d48d04d5c6bab7081990e1c9c64d888b4853677cd2ad5ea258e16c296041")},
        {"version 3, non-ASCII password",
         kNonAsciiPassword,
         {},
         {},
         hex("395b4dae6e4b4fe467d66989d27795f63002849b258f81ae8321263ff1175c0b"),
         hex("03010102030405060708111213141516171800112233445566778899aabbccddeeffa51c086fc9d76a"
             "fa42020cb2119e0e99b2751b81b85441fb4da8c6ef9b8bbfef91d8c28bafd37bcb66dc1d100bbeeaa2"
             "fedc13803ea8aa2913f21949a177d2fde549fcd072ba8a5798ea1126d62ba2c9")},
        {"version 2, ASCII password",
         kAsciiPassword,
         {},
         {},
         hex("45541eaade243380d047cb80dbd8ff4c2109a3d17817cbb64dad09ac39650d52"),
         hex("02010102030405060708111213141516171800112233445566778899aabbccddeeff4884adcd557a88"
             "0dc98539e9c8b59f5a1c0af6f67553530432f6c7263ad81293f613d769705e4689e7fce878d406a71c"
             "a6e47f63da4be55bd2c38cd480af7157bb90852daeeb35e0a2a803edffa97547")},
        {"version 2, non-ASCII password",
         kNonAsciiPassword,
         {},
         {},
         hex("60f117c9a9ef8360bb68a387223967dae52dec3e03583ef8fbeb8bedf3d01693"),
         hex("02010102030405060708111213141516171800112233445566778899aabbccddeeff758c874dcdd319"
             "f8e5f0df46acde50935e18bdb35bc9baf0c47c89fd1e0c53950b591721a9776b39add9245c193f0a92"
             "1281ac461ea0cf53a49eb792bbe089cdb7e6baa6de894b687ddb34bff5dde140")},
        {"key mode with HMAC key",
         std::nullopt,
         kEncryptionKey,
         kHMACKey,
         {},
         hex("030000112233445566778899aabbccddeeff70bd78fd8b8969428eee6b58d5c01626937777281b8567"
             "ffdfa289b8d203a6b0fa26def29d97d086bdb2b62daed1269868744593f46f3d00e6360e435c514a71"
             "b9d19b76da1aa478ecdbd4d61e24c2ea")},
        {"key mode without HMAC key, AES-128",
         std::nullopt,
         kEncryptionKey.left(16),
         std::nullopt,
         {},
         hex("030000112233445566778899aabbccddeeffd0ffd22a9f11776debebdfaea1c1c9f59b73a9be0b8e23"
             "05f1096bf49627a023d685a105665ffa37f68dea0bea10a07f")},
    };
}

// The built-in password's container of kPlaintext (same salts and IV), and its base64 text.
inline const QByteArray kBuiltinContainer =
    hex("03010102030405060708111213141516171800112233445566778899aabbccddeeff111f7ee58042efa86a"
        "c12a47823292146b1c4ae9408a9b8cc3964366fdad5694fe7a7b5c3d5ed409d8088a412d5a4180f19993"
        "ff7eab023b7241cdc88b9437d9fd33bf63c0127a268eb84c3814c2ca1b");
inline const QByteArray kBuiltinContainerBase64 =
    "AwEBAgMEBQYHCBESExQVFhcYABEiM0RVZneImaq7zN3u/xEffuWAQu+oasEqR4IykhRrHErpQIqbjMOWQ2b9rVaU/"
    "np7XD1e1AnYCIpBLVpBgPGZk/9+qwI7ckHNyIuUN9n9M79jwBJ6Jo64TDgUwsob";

// Records what a cryptor hands its output handler.
struct HandlerLog {
    QByteArray output;
    std::vector<QByteArray> chunks;
    int finishedCalls = 0;
    int callsAfterFinished = 0;
    std::optional<Error> error;

    TSCryptorOutputHandler handler() {
        return [this](TSCryptor& cryptor, const QByteArray& data) {
            if (finishedCalls > 0) ++callsAfterFinished;
            output += data;
            chunks.push_back(data);
            if (cryptor.finished()) {
                ++finishedCalls;
                error = cryptor.error();
            }
        };
    }
};

inline qint64 codeOf(const std::optional<Error>& error) {
    return error ? error->code() : 0;
}

}  // namespace cryptotest
