#include "http/BVHTTPBodyPart.h"
#include "http/BVMultipartBodyStream.h"

#include "MultipartTestSupport.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

namespace {

std::shared_ptr<BVHTTPBodyPart> makePart(BVHTTPBodyPart::Body body, quint64 length) {
    auto part = std::make_shared<BVHTTPBodyPart>();
    part->setBoundary(QStringLiteral("B"));
    part->setHeaders(
        {{QStringLiteral("Content-Disposition"), QStringLiteral("form-data; name=\"f\"")}});
    part->setBody(std::move(body));
    part->setBodyContentLength(length);
    part->setHasInitialBoundary(true);
    part->setHasFinalBoundary(true);
    return part;
}

const QByteArray kHead = "--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n";
const QByteArray kTail = "\r\n--B--\r\n";

// Reads the part to its end in chunks of 3 bytes; returns the bytes and whether it failed.
std::pair<QByteArray, bool> readAll(BVHTTPBodyPart& part) {
    QByteArray out;
    char chunk[3];
    while (part.hasBytesAvailable()) {
        const qint64 count = part.read(chunk, sizeof chunk);
        if (count < 0) return {out, true};
        out.append(chunk, count);
    }
    return {out, false};
}

}  // namespace

TEST(BVHTTPBodyPartTest, PhasesStepThroughTheWholePartAndBackToTheStart) {
    auto part = makePart(QByteArray("xyz"), 3);
    EXPECT_EQ(part->phase(), BVBodyPartBoundaryPhase);
    EXPECT_EQ(part->contentLength(), quint64(kHead.size() + 3 + kTail.size()));
    const auto [bytes, failed] = readAll(*part);
    EXPECT_FALSE(failed);
    EXPECT_EQ(bytes, kHead + "xyz" + kTail);
    // Read once: back in the boundary phase with nothing more to give.
    EXPECT_EQ(part->phase(), BVBodyPartBoundaryPhase);
    EXPECT_FALSE(part->hasBytesAvailable());
}

// The part delivers exactly its announced length, whatever its content holds.
TEST(BVHTTPBodyPartTest, ContentIsCutOrFailsAtTheAnnouncedLength) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("f.bin"));
    ASSERT_TRUE(multipart_test::writeFile(path, "0123456789"));

    struct Case {
        const char* label;
        BVHTTPBodyPart::Body body;
        quint64 length;
        QByteArray delivered;  // content bytes expected before the end or the failure
        bool fails;
    };
    auto stream = [](const QByteArray& data) {
        auto buffer = std::make_shared<QBuffer>();
        buffer->setData(data);
        return std::shared_ptr<QIODevice>(buffer);
    };
    const QList<Case> cases = {
        {"longer data is cut", QByteArray("abcdef"), 4, "abcd", false},
        {"longer stream is cut", stream("abcdef"), 4, "abcd", false},
        {"shorter stream fails", stream("ab"), 5, "ab", true},
        {"file grown since append is cut", QUrl::fromLocalFile(path), 6, "012345", false},
        {"file shrunk since append fails", QUrl::fromLocalFile(path), 12, "0123456789", true},
        {"missing file fails", QUrl::fromLocalFile(dir.filePath(QStringLiteral("gone"))), 1, "",
         true},
        {"no body is empty content", std::monostate(), 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto part = makePart(c.body, c.length);
        const auto [bytes, failed] = readAll(*part);
        EXPECT_EQ(failed, c.fails);
        if (c.fails) {
            // A read call that fails returns -1 alone, so the bytes it had already placed in
            // the buffer are not counted.
            EXPECT_TRUE((kHead + c.delivered).startsWith(bytes));
            if (!c.delivered.isEmpty()) {
                EXPECT_EQ(bytes, kHead + c.delivered);
            }
            ASSERT_TRUE(part->inputStreamError().has_value());
            EXPECT_FALSE(part->hasBytesAvailable());
            char byte;
            EXPECT_EQ(part->read(&byte, 1), -1);
        } else {
            EXPECT_EQ(bytes, kHead + c.delivered + kTail);
            EXPECT_FALSE(part->inputStreamError().has_value());
        }
    }
}

TEST(BVHTTPBodyPartTest, CopyStartsFreshAndSharesOnlyACallerStream) {
    auto device = std::make_shared<QBuffer>();
    auto original = makePart(std::shared_ptr<QIODevice>(device), 0);
    char chunk[8];
    original->read(chunk, sizeof chunk);
    ASSERT_NE(original->phaseReadOffset(), 0u);
    auto copy = original->copy();
    EXPECT_EQ(copy->phase(), BVBodyPartBoundaryPhase);
    EXPECT_EQ(copy->phaseReadOffset(), 0u);
    EXPECT_EQ(copy->headers(), original->headers());
    EXPECT_EQ(copy->boundary(), original->boundary());
    EXPECT_EQ(copy->inputStream(), original->inputStream());

    auto dataPart = makePart(QByteArray("x"), 1);
    EXPECT_NE(dataPart->copy()->inputStream(), dataPart->inputStream());
}

namespace {

// Reads a one-part body on a thread of its own.
class ReaderThread : public QThread {
public:
    explicit ReaderThread(std::shared_ptr<BVHTTPBodyPart> part) : part_(std::move(part)) {}
    QByteArray bytes;
    bool failed = false;

protected:
    void run() override { std::tie(bytes, failed) = readAll(*part_); }

private:
    std::shared_ptr<BVHTTPBodyPart> part_;
};

}  // namespace

// Data and file parts never need the main thread: a reader finishes while the main thread is
// blocked waiting for it.
TEST(BVHTTPBodyPartTest, DataAndFilePartsNeedNoMainThread) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("f.txt"));
    ASSERT_TRUE(multipart_test::writeFile(path, "file"));
    for (auto part : {makePart(QByteArray("data"), 4), makePart(QUrl::fromLocalFile(path), 4)}) {
        ReaderThread reader(part);
        reader.start();
        ASSERT_TRUE(reader.wait(60000));  // blocks the main thread: no event is delivered
        EXPECT_FALSE(reader.failed);
        EXPECT_EQ(reader.bytes.size(), kHead.size() + 4 + kTail.size());
    }
}

// A caller's stream is opened on the main thread: off the main thread the reader hands the
// open over and waits; when the main thread cannot answer and the reader is asked to stop, the
// read fails instead of hanging both threads.
TEST(BVHTTPBodyPartTest, CallerStreamOpensOnTheMainThreadWithoutDeadlock) {
    auto openedOn = std::make_shared<QThread*>(nullptr);
    class RecordingBuffer : public QBuffer {
    public:
        explicit RecordingBuffer(std::shared_ptr<QThread*> openedOn) : openedOn_(openedOn) {}
        bool open(OpenMode mode) override {
            *openedOn_ = QThread::currentThread();
            return QBuffer::open(mode);
        }

    private:
        std::shared_ptr<QThread*> openedOn_;
    };
    {
        auto device = std::make_shared<RecordingBuffer>(openedOn);
        device->setData("abc");
        ReaderThread reader(makePart(std::shared_ptr<QIODevice>(device), 3));
        reader.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return reader.isFinished(); }, 60000));
        EXPECT_FALSE(reader.failed);
        EXPECT_EQ(reader.bytes, kHead + "abc" + kTail);
        EXPECT_EQ(*openedOn, QCoreApplication::instance()->thread());
    }
    {
        auto device = std::make_shared<QBuffer>();
        device->setData("abc");
        auto part = makePart(std::shared_ptr<QIODevice>(device), 3);
        ReaderThread reader(part);
        reader.start();
        reader.requestInterruption();
        ASSERT_TRUE(reader.wait(60000));  // the main thread never spins its loop here
        EXPECT_TRUE(reader.failed);
        EXPECT_TRUE(kHead.startsWith(reader.bytes));
        EXPECT_TRUE(part->inputStreamError().has_value());
        QCoreApplication::processEvents();  // the abandoned hand-over does nothing
        EXPECT_FALSE(device->isOpen());
    }
}
