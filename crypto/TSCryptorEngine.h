#pragma once

#include "crypto/TSCryptorSettings.h"
#include "platform/Error.h"

#include <QByteArray>

#include <memory>
#include <optional>

struct evp_cipher_ctx_st;

// One AES-CBC cipher run (OpenSSL EVP) in one direction: fed in pieces, finished once.
// AES-128, -192 or -256 is chosen by the key length. Failures are errors of the
// "net.tamsorel.TSCryptManager" domain with a negative cipher status as the code:
// -4300 for bad parameters, -4303 when the input is not a whole number of blocks where it must
// be, -4304 for bad padding (or no ciphertext at all) when decrypting, -4308 when the library
// fails otherwise.
// Thread: one owner at a time; not synchronised.
class TSCryptorEngine {
public:
    // Creates an engine for `operation` (TSCryptorOperationEncrypt or TSCryptorOperationDecrypt)
    // from the settings' `algorithm` (AES only), `blockSize` (16), `IVSize` (16) and `options`
    // (0, or TSCryptorOptionPKCS7Padding), a key of 16, 24 or 32 bytes and an IV of one block.
    // Returns nullptr and sets *error (when `error` is given) on any other input.
    static std::shared_ptr<TSCryptorEngine> initWithOperation(quint32 operation,
                                                              const TSCryptorSettings& settings,
                                                              const QByteArray& key,
                                                              const QByteArray& IV,
                                                              std::optional<Error>* error);

    ~TSCryptorEngine();
    TSCryptorEngine(const TSCryptorEngine&) = delete;
    TSCryptorEngine& operator=(const TSCryptorEngine&) = delete;

    // Returns the output that `data` completes (a copy; possibly empty), or nullopt with *error.
    std::optional<QByteArray> addData(const QByteArray& data, std::optional<Error>* error);

    // Returns the final output (the padded last block when encrypting, the last plaintext
    // bytes without padding when decrypting), or nullopt with *error. Call once.
    std::optional<QByteArray> finishWithError(std::optional<Error>* error);

    // Buffer forms of the two calls above, for callers that place the output themselves.
    // `output` must have room for maxOutputLength(length) bytes (finish: blockSize() bytes).
    // Both return the number of bytes written, or -1 with *error.
    qsizetype addData(const char* input, qsizetype length, char* output,
                      std::optional<Error>* error);
    qsizetype finish(char* output, std::optional<Error>* error);

    qsizetype maxOutputLength(qsizetype inputLength) const { return inputLength + blockSize(); }
    qsizetype blockSize() const { return 16; }

private:
    TSCryptorEngine() = default;

    std::unique_ptr<evp_cipher_ctx_st, void (*)(evp_cipher_ctx_st*)> context_{nullptr, nullptr};
    bool encrypting_ = true;
    bool padding_ = true;
    qint64 inputLength_ = 0;  // total bytes fed, to tell alignment from padding failures
    QByteArray buffer_;       // reused output space of the copying calls
};
