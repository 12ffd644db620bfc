#include "http/BVMultipartBodyStream.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

std::shared_ptr<BVHTTPBodyPart> fieldPart(const QByteArray& name, BVHTTPBodyPart::Body body,
                                          quint64 length) {
    auto part = std::make_shared<BVHTTPBodyPart>();
    part->setBoundary(QStringLiteral("Boundary+0123456789ABCDEF"));
    part->setHeaders({{QStringLiteral("Content-Disposition"),
                       QStringLiteral("form-data; name=\"%1\"").arg(QString::fromLatin1(name))}});
    part->setBody(std::move(body));
    part->setBodyContentLength(length);
    return part;
}

std::unique_ptr<BVMultipartBodyStream> twoFieldStream() {
    auto stream = std::make_unique<BVMultipartBodyStream>();
    stream->appendHTTPBodyPart(fieldPart("a", QByteArray("1"), 1));
    stream->appendHTTPBodyPart(fieldPart("b", QByteArray("22"), 2));
    return stream;
}

const QByteArray kTwoFields =
    "--Boundary+0123456789ABCDEF\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1"
    "\r\n--Boundary+0123456789ABCDEF\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n22"
    "\r\n--Boundary+0123456789ABCDEF--\r\n";

}  // namespace

TEST(BVMultipartBodyStreamTest, ReadsContinueFromWhereTheLastOneStopped) {
    auto stream = twoFieldStream();
    EXPECT_EQ(stream->streamStatus(), BVMultipartBodyStream::StreamStatusNotOpen);
    ASSERT_TRUE(stream->open());
    EXPECT_TRUE(stream->open());  // a second open changes nothing
    EXPECT_EQ(stream->streamStatus(), BVMultipartBodyStream::StreamStatusOpen);
    EXPECT_EQ(stream->contentLength(), quint64(kTwoFields.size()));
    EXPECT_EQ(stream->read(5), "--Bou");
    EXPECT_EQ(stream->read(5), "ndary");
    QSignalSpy finished(stream.get(), &QIODevice::readChannelFinished);
    QByteArray rest = stream->read(4096);
    EXPECT_EQ("--Boundary" + rest, kTwoFields);
    // Readers that wait for the end of a sequential device are told once.
    ASSERT_TRUE(finished.wait(60000));
    stream->read(10);
    QCoreApplication::processEvents();
    EXPECT_EQ(finished.count(), 1);
    // Past the end: nothing more, and the stream stays open.
    EXPECT_TRUE(stream->atEnd());
    EXPECT_EQ(stream->read(10), QByteArray());
    EXPECT_TRUE(stream->hasBytesAvailable());
    stream->close();
    EXPECT_EQ(stream->streamStatus(), BVMultipartBodyStream::StreamStatusClosed);
    EXPECT_FALSE(stream->hasBytesAvailable());
}

TEST(BVMultipartBodyStreamTest, ReadsAfterCloseGiveNothing) {
    // Closed at the end, half way through, or before the first read: a read gives 0 bytes
    // (not an error, and nothing of the body left).
    for (qint64 readBefore : {qint64(kTwoFields.size()), qint64(7), qint64(0)}) {
        auto stream = twoFieldStream();
        ASSERT_TRUE(stream->open());
        EXPECT_EQ(stream->read(readBefore), kTwoFields.left(readBefore));
        stream->close();
        char buffer[64];
        EXPECT_EQ(stream->read(buffer, sizeof buffer), 0) << readBefore;
        EXPECT_EQ(stream->read(buffer, sizeof buffer), 0) << readBefore;
        EXPECT_TRUE(stream->atEnd()) << readBefore;
        EXPECT_EQ(stream->streamStatus(), BVMultipartBodyStream::StreamStatusClosed);
    }
    // Never opened: refused.
    auto unopened = twoFieldStream();
    char buffer[8];
    EXPECT_EQ(unopened->read(buffer, sizeof buffer), -1);
}

TEST(BVMultipartBodyStreamTest, CopyHoldsFreshPartsAndDefaultThrottle) {
    auto stream = twoFieldStream();
    stream->setNumberOfBytesInPacket(4);
    stream->setDelay(1.0);
    ASSERT_TRUE(stream->open());
    stream->read(7);  // the original is half read; the copy starts afresh
    auto copy = stream->copy();
    EXPECT_EQ(copy->numberOfBytesInPacket(), 9223372036854775807ULL);
    EXPECT_EQ(copy->delay(), 0.0);
    ASSERT_EQ(copy->HTTPBodyParts().size(), 2);
    EXPECT_NE(copy->HTTPBodyParts().first(), stream->HTTPBodyParts().first());
    EXPECT_TRUE(copy->HTTPBodyParts().first()->hasInitialBoundary());
    EXPECT_TRUE(copy->HTTPBodyParts().last()->hasFinalBoundary());
    ASSERT_TRUE(copy->open());
    EXPECT_EQ(copy->readAll(), kTwoFields);
}

TEST(BVMultipartBodyStreamTest, ZeroPacketSizeDeliversNothing) {
    auto stream = twoFieldStream();
    stream->setNumberOfBytesInPacket(0);
    ASSERT_TRUE(stream->open());
    char buffer[64];
    EXPECT_EQ(stream->read(buffer, sizeof buffer), 0);
    EXPECT_EQ(stream->read(buffer, sizeof buffer), 0);
    EXPECT_FALSE(stream->atEnd());
}

// Throttling ends a read once a packet is delivered, then holds the stream without sleeping:
// reads return 0 until the hold ends, and readyRead() announces its end.
TEST(BVMultipartBodyStreamTest, ThrottleHoldsInsteadOfSleeping) {
    auto stream = twoFieldStream();
    stream->setNumberOfBytesInPacket(16);
    stream->setDelay(0.05);
    ASSERT_TRUE(stream->open());
    QSignalSpy readyRead(stream.get(), &QIODevice::readyRead);
    char buffer[4096];
    QByteArray body;
    const qint64 first = stream->read(buffer, sizeof buffer);
    // One part read fills the whole capacity it is given; the call ends after it.
    const qint64 firstPart = kTwoFields.indexOf("\r\n--Boundary", 10);
    EXPECT_EQ(first, firstPart);
    body.append(buffer, first);
    EXPECT_EQ(stream->read(buffer, sizeof buffer), 0);
    EXPECT_FALSE(stream->atEnd());
    ASSERT_TRUE(readyRead.wait(60000));
    const qint64 second = stream->read(buffer, sizeof buffer);
    ASSERT_GT(second, 0);
    body.append(buffer, second);
    // A blocking reader sleeps on its own thread through waitForReadyRead.
    while (!stream->atEnd()) {
        const qint64 count = stream->read(buffer, sizeof buffer);
        if (count == 0) {
            stream->waitForReadyRead(-1);
            continue;
        }
        ASSERT_GT(count, 0);
        body.append(buffer, count);
    }
    EXPECT_EQ(body, kTwoFields);
}

TEST(BVMultipartBodyStreamTest, FailingPartEndsTheStreamWithItsError) {
    auto stream = std::make_unique<BVMultipartBodyStream>();
    stream->appendHTTPBodyPart(fieldPart("a", QByteArray("1"), 1));
    auto shortDevice = std::make_shared<QBuffer>();
    shortDevice->setData("x");
    stream->appendHTTPBodyPart(fieldPart("b", std::shared_ptr<QIODevice>(shortDevice), 5));
    stream->appendHTTPBodyPart(fieldPart("c", QByteArray("3"), 1));
    ASSERT_TRUE(stream->open());
    char buffer[4096];
    const qint64 delivered = stream->read(buffer, sizeof buffer);
    // What came before the failing part's read is delivered; the error is recorded.
    const QByteArray partA = kTwoFields.left(kTwoFields.indexOf("\r\n--Boundary", 10));
    EXPECT_EQ(QByteArray(buffer, delivered),
              partA +
                  "\r\n--Boundary+0123456789ABCDEF\r\nContent-Disposition: form-data; "
                  "name=\"b\"\r\n\r\nx");
    ASSERT_TRUE(stream->streamError().has_value());
    EXPECT_EQ(stream->streamError()->domain(),
              QStringLiteral("com.brivaloe.error.serialization.request"));
    EXPECT_EQ(stream->read(buffer, sizeof buffer), -1);
    EXPECT_EQ(stream->read(buffer, sizeof buffer), -1);
    EXPECT_TRUE(stream->atEnd());
}
