/*
 * Measures event-loop stalls with a 1 ms precise timer whose ticks note the gap since the previous
 * tick. start and stop bracket a slice, and stop stores that slice's longest gap. longestMs takes
 * the maximum over the stored slices.
 */
#include "bench/app/LoopLatencySampler.h"

#include <QTest>

#include <algorithm>

LoopLatencySampler::LoopLatencySampler() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        const qint64 now = clock_.nsecsElapsed();
        // The first tick after start has no predecessor, since last_ is -1.
        if (last_ >= 0) sliceLongestNs_ = std::max(sliceLongestNs_, now - last_);
        last_ = now;
    });
}

void LoopLatencySampler::start() {
    last_ = -1;
    clock_.start();
    timer_.start();
}

void LoopLatencySampler::stop() {
    timer_.stop();
    perSliceNs_.push_back(sliceLongestNs_);
    sliceLongestNs_ = 0;
}

// With skipFirst the first slice is left out; with no slices the result is 0.
double LoopLatencySampler::longestMs(bool skipFirst) const {
    qint64 longest = 0;
    for (size_t i = skipFirst ? 1 : 0; i < perSliceNs_.size(); ++i)
        longest = std::max(longest, perSliceNs_[i]);
    return double(longest) / 1e6;
}

double sampleIdleLoop(long slices, double seconds) {
    LoopLatencySampler idle;
    // Each slice lasts the mean time per slice plus 20 ms, e.g. 3 slices over 0.9 s gives 320 ms.
    const int sliceMs = slices > 0 ? int(1000.0 * seconds / double(slices)) + 20 : 0;
    for (long i = 0; i < slices; ++i) {
        idle.start();
        QTest::qWait(sliceMs);
        idle.stop();
    }
    return idle.longestMs(false);
}
