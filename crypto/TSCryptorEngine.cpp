/*
 * Wraps one OpenSSL EVP AES-CBC context for a single encrypt or decrypt run. initWithOperation
 * checks the settings, key and IV and sets up the context. Any number of addData calls then feed
 * input, and finish is called once to flush the last block and check alignment or padding. The
 * copying overloads write into the reused buffer_ and return copies, while the pointer overloads
 * write into the caller's memory. inputLength_ counts every byte fed, so finish can report
 * misaligned input with its own status before the library sees it.
 */
#include "crypto/TSCryptorEngine.h"

#include "crypto/TSCryptorError.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace {

// The key length alone picks the AES variant. Any other length yields nullptr, which
// initWithOperation reports as a parameter error.
const EVP_CIPHER* aesCBCForKeyLength(qsizetype length) {
    switch (length) {
        case 16:
            return EVP_aes_128_cbc();
        case 24:
            return EVP_aes_192_cbc();
        case 32:
            return EVP_aes_256_cbc();
        default:
            return nullptr;
    }
}

// Writes only when the caller passed somewhere to put the error; a null pointer means the caller
// ignores it.
void setError(std::optional<Error>* error, qint64 code) {
    if (error) *error = TSCryptorMakeError(code);
}

// EVP takes int lengths; feed it in pieces well below that.
constexpr qsizetype kMaxPiece = qsizetype(1) << 30;

}  // namespace

std::shared_ptr<TSCryptorEngine> TSCryptorEngine::initWithOperation(
    quint32 operation, const TSCryptorSettings& settings, const QByteArray& key,
    const QByteArray& IV, std::optional<Error>* error) {
    const EVP_CIPHER* cipher = aesCBCForKeyLength(key.size());
    if (settings.algorithm != TSCryptorAlgorithmAES || !cipher || settings.blockSize != 16 ||
        settings.IVSize != 16 || IV.size() != 16 ||
        (settings.options & ~TSCryptorOptionPKCS7Padding) != 0 ||
        (operation != TSCryptorOperationEncrypt && operation != TSCryptorOperationDecrypt)) {
        setError(error, TSCryptorStatusParamError);
        return nullptr;
    }
    // The constructor is private, so the engine is built with new rather than make_shared.
    std::shared_ptr<TSCryptorEngine> engine(new TSCryptorEngine);
    engine->context_ = {EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
    engine->encrypting_ = operation == TSCryptorOperationEncrypt;
    engine->padding_ = (settings.options & TSCryptorOptionPKCS7Padding) != 0;
    // A null context, a failing init or a failing padding setup are all reported as library
    // failures, not parameter errors.
    if (!engine->context_ ||
        EVP_CipherInit_ex2(engine->context_.get(), cipher,
                           reinterpret_cast<const unsigned char*>(key.constData()),
                           reinterpret_cast<const unsigned char*>(IV.constData()),
                           engine->encrypting_ ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(engine->context_.get(), engine->padding_ ? 1 : 0) != 1) {
        setError(error, TSCryptorStatusUnspecifiedError);
        return nullptr;
    }
    return engine;
}

TSCryptorEngine::~TSCryptorEngine() = default;

qsizetype TSCryptorEngine::addData(const char* input, qsizetype length, char* output,
                                   std::optional<Error>* error) {
    qsizetype written = 0;
    // Each pass hands EVP at most kMaxPiece bytes so the int length cannot overflow; for example,
    // 3 GiB of input goes in as three 1 GiB pieces. produced can be less than the piece, because
    // the library holds back a partial block, and when decrypting with padding it also holds back
    // the last whole block.
    while (length > 0) {
        const qsizetype piece = std::min(length, kMaxPiece);
        int produced = 0;
        if (EVP_CipherUpdate(context_.get(), reinterpret_cast<unsigned char*>(output + written),
                             &produced, reinterpret_cast<const unsigned char*>(input),
                             int(piece)) != 1) {
            setError(error, TSCryptorStatusUnspecifiedError);
            return -1;
        }
        written += produced;
        input += piece;
        length -= piece;
        // This counts input rather than output, because finish tests alignment on the total fed.
        inputLength_ += piece;
    }
    return written;
}

// Decrypting 33 bytes fails the check below, since 33 % 16 is 1. Encrypting 33 bytes with padding
// passes, and the library pads the trailing byte out to a block.
qsizetype TSCryptorEngine::finish(char* output, std::optional<Error>* error) {
    // Without padding, and always when decrypting, the input must be whole blocks.
    if ((!encrypting_ || !padding_) && inputLength_ % blockSize() != 0) {
        setError(error, TSCryptorStatusAlignmentError);
        return -1;
    }
    int produced = 0;
    if (EVP_CipherFinal_ex(context_.get(), reinterpret_cast<unsigned char*>(output), &produced) !=
        1) {
        // When decrypting, a failing final means bad padding on the last block or no block at all,
        // hence the decode status. When encrypting, it can only be a library failure.
        setError(error, encrypting_ ? TSCryptorStatusUnspecifiedError : TSCryptorStatusDecodeError);
        return -1;
    }
    return produced;
}

std::optional<QByteArray> TSCryptorEngine::addData(const QByteArray& data,
                                                   std::optional<Error>* error) {
    // Sized to the worst case for this input, so the pointer overload never writes past the end.
    buffer_.resize(maxOutputLength(data.size()));
    const qsizetype produced = addData(data.constData(), data.size(), buffer_.data(), error);
    if (produced < 0) return std::nullopt;
    return QByteArray(buffer_.constData(), produced);
}

std::optional<QByteArray> TSCryptorEngine::finishWithError(std::optional<Error>* error) {
    // Keeps any larger earlier size and grows to one block, which is the most finish writes.
    buffer_.resize(std::max(buffer_.size(), blockSize()));
    const qsizetype produced = finish(buffer_.data(), error);
    if (produced < 0) return std::nullopt;
    return QByteArray(buffer_.constData(), produced);
}
