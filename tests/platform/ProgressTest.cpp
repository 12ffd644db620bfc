#include "platform/Progress.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// Pause and cancel each run their handler once, without holding the progress's lock: a
// handler may read and change the progress it belongs to.
TEST(ProgressTest, PauseAndCancelRunTheirHandlerOnceAndMayReenter) {
    auto progress = Progress::progressWithTotalUnitCount(10);
    int paused = 0, cancelled = 0;
    progress->setPausingHandler([&] {
        ++paused;
        progress->setCompletedUnitCount(progress->completedUnitCount() + 1);
    });
    progress->setCancellationHandler([&] {
        ++cancelled;
        EXPECT_TRUE(progress->isCancelled());
    });
    EXPECT_FALSE(progress->isPaused());
    progress->pause();
    progress->pause();
    progress->cancel();
    progress->cancel();
    EXPECT_EQ(paused, 1);
    EXPECT_EQ(cancelled, 1);
    EXPECT_TRUE(progress->isPaused());
    EXPECT_EQ(progress->completedUnitCount(), 1);
}

// The two counts change together: a reader never sees a completed count above the total that
// came with it, even while writers race.
TEST(ProgressTest, UnitCountsChangeTogether) {
    auto progress = Progress::progressWithTotalUnitCount(0);
    EXPECT_EQ(progress->fractionCompleted(), 0.0);
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([progress, w] {
            for (qint64 i = 1; i <= 20000; ++i) progress->setUnitCounts(i * (w + 1), i * (w + 1));
        });
    }
    for (int i = 0; i < 20000; ++i) EXPECT_LE(progress->fractionCompleted(), 1.0);
    for (auto& writer : writers) writer.join();
    progress->setUnitCounts(-1, 5);
    EXPECT_EQ(progress->fractionCompleted(), 0.0);  // unknown total
    progress->setUnitCounts(8, 2);
    EXPECT_DOUBLE_EQ(progress->fractionCompleted(), 0.25);
}
