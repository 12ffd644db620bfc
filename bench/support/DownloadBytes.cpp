/*
 * Generates the repeatable bytes a test download sends, chunk by chunk, and SHA-256 digests of
 * that pattern and of a file, so a received file is checked without holding the expected bytes.
 */
#include "bench/support/DownloadBytes.h"

#include <QCryptographicHash>
#include <QFile>

namespace bench {

QByteArray downloadChunk(qint64 offset, int length) {
    QByteArray chunk(length, Qt::Uninitialized);
    // The seed depends only on the chunk index, so an offset always yields the same bytes and
    // neighbouring chunks differ.
    const quint32 seed = quint32(offset / DownloadChunkBytes) * 2654435761u;
    for (int i = 0; i < length; ++i) chunk[i] = char((seed >> ((i & 3) * 8)) + quint32(i));
    return chunk;
}

QByteArray downloadHash(qint64 size) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The last chunk is cut short (size 4 hashes one 4-byte chunk), matching the server's slicing.
    for (qint64 offset = 0; offset < size; offset += DownloadChunkBytes)
        hash.addData(downloadChunk(offset, int(qMin<qint64>(DownloadChunkBytes, size - offset))));
    return hash.result();
}

QByteArray fileHash(const QString& path) {
    QFile file(path);
    // An empty result never equals a 32-byte digest, so a failed read counts as a wrong file.
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 read = file.read(block.data(), block.size());
        if (read < 0) return {};
        if (read == 0) break;
        hash.addData(QByteArrayView(block.constData(), read));
    }
    return hash.result();
}

}  // namespace bench
