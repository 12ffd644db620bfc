#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <vector>

// Samples the GUI thread's event loop: a precise timer asks to fire every millisecond; the
// longest gap between two firings is the longest time the loop was held. Sampling runs in
// slices (start() ... stop()), one per launch, each keeping its own longest gap.
// Thread: the GUI thread.
class LoopLatencySampler : public QObject {
public:
    LoopLatencySampler();

    // Starts one slice.
    void start();
    // Ends the slice and keeps its longest gap.
    void stop();
    // The longest gap of all slices; with `skipFirst`, of all but the first (which also pays the
    // program's one-time set-up).
    double longestMs(bool skipFirst) const;

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = -1;
    qint64 sliceLongestNs_ = 0;
    std::vector<qint64> perSliceNs_;
};

// Samples the idle event loop as `slices` launches that took `seconds` in all were sampled: as
// many slices, each as long as a launch on average plus 20 ms; the longest gap of them all in
// ms. What the machine itself (its scheduler, its other load) adds to the launches' figures.
// Thread: the GUI thread.
double sampleIdleLoop(long slices, double seconds);
