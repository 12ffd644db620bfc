#pragma once

#include <QByteArray>

// Two small operations on byte buffers used by the container classes.

// Compares `receiver` with `other` in time that depends only on their lengths, never on where
// the first difference lies. Buffers of different lengths are unequal; two empty buffers are
// equal. Thread: any.
bool rnc_isEqualInConsistentTime(const QByteArray& receiver, const QByteArray& other);

// Removes the first `index` bytes of `buffer` and returns them. `index` is clamped to
// 0 .. buffer.size(). Thread: the owner of `buffer`.
QByteArray TSConsumeToIndex(QByteArray& buffer, qsizetype index);
