#pragma once

#include <QByteArray>
#include <QString>

// The bytes that the download benchmarks serve and check: a pattern that differs from chunk to
// chunk, so that a chunk lost, repeated or reordered changes the file's hash.
// Thread: any thread.
namespace bench {

// The server sends the download in chunks of this size, each made by downloadChunk().
inline constexpr int DownloadChunkBytes = 256 * 1024;

// The bytes of the download at `offset` (a multiple of DownloadChunkBytes), `length` long (at
// most DownloadChunkBytes).
QByteArray downloadChunk(qint64 offset, int length);

// The SHA-256 of the first `size` bytes of the download, made one chunk at a time.
QByteArray downloadHash(qint64 size);

// The SHA-256 of the file at `path`, read in 64 KiB blocks (so that checking a large file
// does not raise the process's resident memory); empty when it cannot be read.
QByteArray fileHash(const QString& path);

}  // namespace bench
