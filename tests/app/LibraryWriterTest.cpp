#include <gtest/gtest.h>

#include <QTest>
#include <QThread>

#include <atomic>
#include <mutex>

#include "app/LibraryWriter.h"
#include "platform/WorkerPool.h"
#include "tests/app/LibraryFixture.h"

namespace {

class LibraryWriterTest : public LibraryTest {
protected:
    void TearDown() override {
        LibraryWriter::setWriteObserver(nullptr);
        LibraryTest::TearDown();
    }
};

TEST_F(LibraryWriterTest, SavesEncipheredSideBySideAreWrittenInTheOrderTheyWereMade) {
    // Several saves of the same records, as the answers of a launch and of a launch that
    // replaces it make them: whatever order their enciphering ends in, the files are written
    // in save order and the last save of a file is what it holds.
    struct Save {
        QString folder;
        QString file;
        QByteArray json;
        QString type;
    };
    const std::vector<Save> saves = {
        {"PravikPlayer/S1", "S1_s.json", R"({"n":1})", "AES"},
        {"PravikPlayer/S1", "S1.json", R"({"n":2})", "AES"},
        {"PravikPlayer/S1/266", "266.json", R"({"n":3})", "AES"},
        {"PravikPlayer/S1/266", "lecture.json", R"([4])", "AES"},
        {"PravikPlayer/S1", "S1_s.json", R"({"n":5})", "AES"},
        {"PravikPlayer/S1/266", "lecture.json", R"([6])", "NONE"},
        {"PravikPlayer/S1", "S1.json", R"({"n":7})", "AES"},
        {"PravikPlayer/S1/266", "lecture.json", R"([8])", "AES"},
        {"PravikPlayer/S1/266", "266.json", R"({"n":9})", "bogus"},  // never written
        {"PravikPlayer/S1", "S1_s.json", R"({"n":10})", "AES"},
    };
    std::mutex mutex;
    std::vector<QString> order;
    std::vector<std::pair<QString, bool>> outcomes;
    LibraryWriter::setWriteObserver([&](const QString& path) {
        std::lock_guard lock(mutex);
        order.push_back(path);
    });
    for (const Save& save : saves) {
        const QString path = save.folder + "/" + save.file;
        ASSERT_TRUE(LibraryWriter::save(save.json, save.folder, save.file, save.type,
                                        [&, path](bool written) {
                                            std::lock_guard lock(mutex);
                                            outcomes.emplace_back(path, written);
                                        }));
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            std::lock_guard lock(mutex);
            return outcomes.size() == saves.size();
        },
        20000));
    std::vector<QString> expectedOrder;
    for (const Save& save : saves) expectedOrder.push_back(save.folder + "/" + save.file);
    EXPECT_EQ(order, expectedOrder);
    for (size_t i = 0; i < saves.size(); ++i)
        EXPECT_EQ(outcomes[i].second, saves[i].type != "bogus") << i;

    EXPECT_EQ(readLibraryJson("PravikPlayer/S1", "S1_s.json").toMap().value("n"), 10);
    EXPECT_EQ(readLibraryJson("PravikPlayer/S1", "S1.json").toMap().value("n"), 7);
    EXPECT_EQ(readLibraryJson("PravikPlayer/S1/266", "266.json").toMap().value("n"), 3);
    EXPECT_EQ(readLibraryJson("PravikPlayer/S1/266", "lecture.json").toList(), QVariantList{8});
}

TEST_F(LibraryWriterTest, ReleasingASlotLeavesTheWritesWaitingForItToAWorker) {
    // A write waits behind a reserved slot; the slot is given up on this thread (as the GUI
    // thread does when an answer is not stored): the waiting write runs on a worker, not here.
    std::mutex mutex;
    std::vector<QThread*> writers;
    LibraryWriter::setWriteObserver([&](const QString&) {
        std::lock_guard lock(mutex);
        writers.push_back(QThread::currentThread());
    });
    const LibraryWriter::Slot slot = LibraryWriter::reserve();
    std::atomic<int> outcome{-1};
    ASSERT_TRUE(LibraryWriter::save(R"([1])", "PravikPlayer/S1/266", "lecture.json", "AES",
                                    [&outcome](bool written) { outcome = written ? 1 : 0; }));
    // The write is handed over and waits for the slot.
    ASSERT_TRUE(QTest::qWaitFor([] { return WorkerPool::pending() == 0; }, 20000));
    EXPECT_EQ(outcome, -1);
    LibraryWriter::release(slot);
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome != -1; }, 20000));
    EXPECT_EQ(outcome, 1);
    std::lock_guard lock(mutex);
    ASSERT_EQ(writers.size(), 1u);
    EXPECT_NE(writers.front(), QThread::currentThread());
    EXPECT_EQ(readLibraryJson("PravikPlayer/S1/266", "lecture.json").toList(), QVariantList{1});
}

}  // namespace
