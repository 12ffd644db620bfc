#include "crypto/TSCryptorByteBuffers.h"

#include <openssl/crypto.h>

#include <algorithm>

bool rnc_isEqualInConsistentTime(const QByteArray& receiver, const QByteArray& other) {
    // Lengths first: they are not secret, and an empty receiver must not be indexed.
    if (receiver.size() != other.size()) return false;
    if (other.isEmpty()) return true;
    return CRYPTO_memcmp(receiver.constData(), other.constData(), size_t(other.size())) == 0;
}

QByteArray TSConsumeToIndex(QByteArray& buffer, qsizetype index) {
    index = std::clamp<qsizetype>(index, 0, buffer.size());
    QByteArray head = buffer.left(index);
    buffer.remove(0, index);
    return head;
}
