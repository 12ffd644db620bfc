#pragma once

#include <QList>
#include <QRandomGenerator>

#include <limits>

// Wrapping index arithmetic over any list, by the list's length. Pure: any thread.
class ArrayExtension {
public:
    // The index that means "no element": the largest signed 64-bit value.
    static constexpr quint64 NotFound = static_cast<quint64>(std::numeric_limits<qint64>::max());

    // NotFound for an empty list or index NotFound; index + 1 while that is inside the list;
    // 0 otherwise (the last position, and any beyond it, wraps to the first).
    static quint64 nextIndex(qsizetype count, quint64 index) {
        if (count <= 0 || index == NotFound) return NotFound;
        return static_cast<quint64>(count - 1) > index ? index + 1 : 0;
    }

    // NotFound for an empty list or index NotFound; index - 1 above 0 (no upper bound is
    // tested); count - 1 for index 0.
    static quint64 prevIndex(qsizetype count, quint64 index) {
        if (count <= 0 || index == NotFound) return NotFound;
        return index > 0 ? index - 1 : static_cast<quint64>(count - 1);
    }

    // A copy of `list` in uniformly random order (Fisher-Yates with unbiased bounded draws).
    template <typename T>
    static QList<T> makeShuffle(const QList<T>& list) {
        QList<T> copy = list;
        const qsizetype n = copy.size();
        if (n < 2) return copy;
        for (qsizetype p = 0; p + 1 < n; ++p) {
            const qsizetype r =
                static_cast<qsizetype>(QRandomGenerator::global()->bounded(quint64(n - p)));
            copy.swapItemsAt(p, p + r);
        }
        return copy;
    }
};
