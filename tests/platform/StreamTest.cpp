#include "platform/InputStream.h"
#include "platform/OutputStream.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(OutputStreamTest, MemoryStreamKeepsItsBytesAfterCloseAndCanBeEmptied) {
    auto stream = OutputStream::outputStreamToMemory();
    EXPECT_EQ(stream->write("x", 1), -1);  // not open yet
    stream->open();
    EXPECT_TRUE(stream->hasSpaceAvailable());
    EXPECT_EQ(stream->write("hello", 5), 5);
    stream->close();
    EXPECT_EQ(stream->propertyForKey(OutputStream::DataWrittenToMemoryStreamKey).toByteArray(),
              "hello");
    EXPECT_FALSE(stream->propertyForKey(OutputStream::FileCurrentOffsetKey).isValid());
    EXPECT_EQ(stream->write("x", 1), -1);
    EXPECT_TRUE(stream->discardWrittenBytes());
    EXPECT_TRUE(
        stream->propertyForKey(OutputStream::DataWrittenToMemoryStreamKey).toByteArray().isEmpty());
}

TEST(OutputStreamTest, FileStreamWritesTracksItsOffsetAndTruncates) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.bin"));
    {
        QFile seed(path);
        ASSERT_TRUE(seed.open(QIODevice::WriteOnly));
        seed.write("old");
    }
    auto append = OutputStream::outputStreamToFileAtPath(path, true);
    append->open();
    EXPECT_EQ(append->write("123", 3), 3);
    EXPECT_EQ(append->propertyForKey(OutputStream::FileCurrentOffsetKey).toULongLong(), 6u);
    EXPECT_FALSE(append->propertyForKey(OutputStream::DataWrittenToMemoryStreamKey).isValid());
    append->close();
    EXPECT_EQ(append->propertyForKey(OutputStream::FileCurrentOffsetKey).toULongLong(), 6u);

    auto stream = OutputStream::outputStreamToFileAtPath(path, false);
    stream->open();
    EXPECT_EQ(stream->write("abcdef", 6), 6);
    EXPECT_TRUE(stream->discardWrittenBytes());
    EXPECT_EQ(stream->write("xy", 2), 2);
    stream->close();
    EXPECT_EQ(stream->streamStatus(), OutputStream::Status::Closed);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "xy");
}

TEST(OutputStreamTest, UnopenableFileIsAnErrorNotASilentSink) {
    QTemporaryDir dir;
    auto stream = OutputStream::outputStreamToFileAtPath(
        dir.filePath(QStringLiteral("missing/dir/f")), false);
    stream->open();
    EXPECT_EQ(stream->streamStatus(), OutputStream::Status::Error);
    ASSERT_TRUE(stream->streamError().has_value());
    EXPECT_EQ(stream->streamError()->domain(), QStringLiteral("NSPOSIXErrorDomain"));
    EXPECT_FALSE(stream->hasSpaceAvailable());
    EXPECT_EQ(stream->write("x", 1), -1);
}

TEST(InputStreamTest, ReadsDataAndFilesAndMakesFreshDevices) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("in.txt"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("file body");
    }
    for (const auto& stream : {InputStream::inputStreamWithData("file body"),
                               InputStream::inputStreamWithFileAtPath(path)}) {
        EXPECT_EQ(stream->length(), 9);
        stream->open();
        char buffer[4];
        QByteArray all;
        qint64 n = 0;
        while ((n = stream->read(buffer, sizeof buffer)) > 0) all.append(buffer, n);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(all, "file body");
        EXPECT_EQ(stream->streamStatus(), InputStream::Status::AtEnd);
        // Devices start from the first byte each time, whatever the stream's own position.
        for (int i = 0; i < 2; ++i) {
            auto device = stream->makeDevice();
            ASSERT_TRUE(device);
            EXPECT_EQ(device->readAll(), "file body");
        }
        stream->close();
    }
    auto missing = InputStream::inputStreamWithFileAtPath(dir.filePath(QStringLiteral("none")));
    missing->open();
    EXPECT_EQ(missing->streamStatus(), InputStream::Status::Error);
    EXPECT_TRUE(missing->streamError().has_value());
    EXPECT_EQ(missing->makeDevice(), nullptr);
}
