/*
 * Tests OutputStream in its memory, file and file-replacing forms, and InputStream in its data and
 * file forms. Writes go through open, write and close, plus commit for the replacing form. At each
 * stage the tests check the stream status, the error's domain, code and description, and the
 * offset and memory-data properties. For the replacing form they also check that the target's
 * content changes only after a successful commit and that the folder holds no other name
 * afterwards. OutputStream::setFileCallsForTesting swaps in write, sync and close functions to
 * inject disk failures, and the injected calls are reset before the next stream is made.
 */
#include "platform/InputStream.h"
#include "platform/OutputStream.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

// A write before open and a write after close both return -1. The bytes stay readable after close,
// and the memory stream reports no file offset.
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

// The seed file holds 3 bytes. The appending stream adds 3 more, so the offset is 6 and stays 6
// after close. The second stream truncates the file; "abcdef" is discarded before "xy" is written,
// so the file ends as just "xy".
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

// The parent folders do not exist, so open is expected to fail with a POSIX-domain error, after
// which the stream reports no space and refuses writes.
TEST(OutputStreamTest, UnopenableFileIsAnErrorNotASilentSink) {
    QTemporaryDir dir;
    auto stream = OutputStream::outputStreamToFileAtPath(
        dir.filePath(QStringLiteral("missing/dir/f")), false);
    stream->open();
    EXPECT_EQ(stream->streamStatus(), OutputStream::Status::Error);
    ASSERT_TRUE(stream->streamError().has_value());
    EXPECT_EQ(stream->streamError()->domain(), Error::POSIXDomain);
    EXPECT_FALSE(stream->hasSpaceAvailable());
    EXPECT_EQ(stream->write("x", 1), -1);
}

namespace {

QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

// An ASSERT failure here returns only from this helper, not from the calling test.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Every name in `folder`, hidden ones included.
QStringList namesIn(const QString& folder) {
    // Hidden and System make a leftover dot-file count; NoDotAndDotDot drops the two directory
    // entries, and sorting by name keeps comparisons stable.
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

// The target changes only on commit, whole, owner-only; until then and after any failure it
// keeps what it held and no other file is left beside it.
TEST(OutputStreamTest, ReplacingStreamPutsItsFileInPlaceOnlyOnCommit) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("icon.png"));
    writeFile(path, "old");
    // The limit is 8 bytes. "abc" is discarded, bringing the count back to 0, then 3 plus 5 bytes
    // reach exactly 8, which is accepted.
    auto stream = OutputStream::outputStreamReplacingFileAtPath(path, 8);
    stream->open();
    ASSERT_EQ(stream->streamStatus(), OutputStream::Status::Open);
    EXPECT_EQ(stream->write("abc", 3), 3);
    EXPECT_TRUE(stream->discardWrittenBytes());
    EXPECT_EQ(stream->write("new", 3), 3);
    EXPECT_EQ(stream->write("bytes", 5), 5);  // exactly at the limit
    EXPECT_EQ(stream->propertyForKey(OutputStream::FileCurrentOffsetKey).toULongLong(), 8u);
    stream->close();
    // Close alone leaves the target unchanged; only commit puts "newbytes" in place.
    EXPECT_EQ(contentOf(path), "old");
    ASSERT_TRUE(stream->commit());
    EXPECT_EQ(contentOf(path), "newbytes");
    struct stat attributes {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &attributes), 0);
    // Only the owner's read and write bits are expected on the committed file.
    EXPECT_EQ(attributes.st_mode & 0777, 0600u);
    EXPECT_EQ(namesIn(dir.path()), QStringList{"icon.png"});
    EXPECT_EQ(stream->streamStatus(), OutputStream::Status::Closed);

    struct Case {
        const char* name;
        std::function<void(OutputStream&)> end;
        int code;  // the stream's error; 0: none
    };
    // Each case starts a fresh stream that writes 7 of its 8 allowed bytes. In "past the limit", 7
    // plus 3 makes 10, so the write is refused with EFBIG and commit is refused too.
    const Case cases[] = {
        {"discarded", [](OutputStream& s) { s.discard(); }, 0},
        {"dropped without a commit", [](OutputStream&) {}, 0},
        {"past the limit",
         [](OutputStream& s) {
             EXPECT_EQ(s.write("123", 3), -1);
             EXPECT_FALSE(s.commit());
         },
         EFBIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto failing = OutputStream::outputStreamReplacingFileAtPath(path, 8);
        failing->open();
        EXPECT_EQ(failing->write("partial", 7), 7);
        c.end(*failing);
        if (c.code) {
            EXPECT_EQ(failing->streamStatus(), OutputStream::Status::Error);
            ASSERT_TRUE(failing->streamError().has_value());
            EXPECT_EQ(failing->streamError()->domain(), Error::POSIXDomain);
            EXPECT_EQ(failing->streamError()->code(), c.code);
        }
        // Destroying the stream without a commit must still leave "newbytes" and no other name in
        // the folder.
        failing.reset();
        EXPECT_EQ(contentOf(path), "newbytes");
        EXPECT_EQ(namesIn(dir.path()), QStringList{"icon.png"});
    }
}

// A disk that fails in any step (a write that runs out of space part-way, a sync or a close
// that reports an error) never puts the new file in place: the target keeps what it held, no
// temporary file stays, and the error names the system's reason.
TEST(OutputStreamTest, ReplacingStreamKeepsTheOldFileWhenAnyStepFails) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("site.json"));
    writeFile(path, "valid record");
    struct Case {
        const char* name;
        OutputStream::FileCalls calls;
        int code;
    };
    // Writes 4 bytes, then finds the disk full.
    auto room = std::make_shared<size_t>(0);
    const auto fullAfterFour = [room](int fd, const void* data, size_t length) -> ssize_t {
        if (*room >= 4) {
            errno = ENOSPC;
            return -1;
        }
        const size_t take = std::min(length, 4 - *room);
        const ssize_t written = ::write(fd, data, take);
        if (written > 0) *room += size_t(written);
        return written;
    };
    // Builds a call that sets errno to the given code and fails without doing anything.
    const auto failsWith = [](int code) {
        return [code](int) {
            errno = code;
            return -1;
        };
    };
    // Really closes the descriptor, so none is left open, then reports EIO.
    const auto closesButFails = [](int fd) {
        ::close(fd);
        errno = EIO;
        return -1;
    };
    // Each case fills one slot of FileCalls, in the order write, sync, close as the case names
    // show, and leaves the others empty.
    const Case cases[] = {
        {"write runs out of space", {fullAfterFour, {}, {}}, ENOSPC},
        {"sync fails", {{}, failsWith(EIO), {}}, EIO},
        {"sync finds no space", {{}, failsWith(ENOSPC), {}}, ENOSPC},
        {"close fails", {{}, {}, closesButFails}, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *room = 0;
        OutputStream::setFileCallsForTesting(c.calls);
        auto stream = OutputStream::outputStreamReplacingFileAtPath(path);
        stream->open();
        ASSERT_EQ(stream->streamStatus(), OutputStream::Status::Open);
        const QByteArray record = "a longer, newer record";
        qint64 done = 0;
        // Loops because a write may accept fewer bytes than asked; the injected write accepts 4 of
        // 22, and the next call returns -1, which ends the loop.
        while (done < record.size()) {
            const qint64 count = stream->write(record.constData() + done, record.size() - done);
            if (count <= 0) break;
            done += count;
        }
        EXPECT_FALSE(stream->commit());
        // Reset before the checks, because a failing ASSERT below would return from the test and
        // leave the injected calls in place.
        OutputStream::resetFileCallsForTesting();
        EXPECT_EQ(stream->streamStatus(), OutputStream::Status::Error);
        ASSERT_TRUE(stream->streamError().has_value());
        EXPECT_EQ(stream->streamError()->domain(), Error::POSIXDomain);
        EXPECT_EQ(stream->streamError()->code(), c.code);
        // The description is expected to carry the system's text for the error code.
        EXPECT_TRUE(stream->streamError()->localizedDescription().contains(
            QString::fromLocal8Bit(std::strerror(c.code))))
            << stream->streamError()->localizedDescription().toStdString();
        EXPECT_EQ(contentOf(path), "valid record");
        EXPECT_EQ(namesIn(dir.path()), QStringList{"site.json"});
    }
    // With the system's calls back the same stream form replaces the file.
    auto stream = OutputStream::outputStreamReplacingFileAtPath(path);
    stream->open();
    EXPECT_EQ(stream->write("new", 3), 3);
    EXPECT_TRUE(stream->commit());
    EXPECT_EQ(contentOf(path), "new");
}

// No symbolic link leads the bytes elsewhere: a link as the folder fails the open, a link as
// the target is replaced, and an item that cannot be replaced fails the commit, reported.
TEST(OutputStreamTest, ReplacingStreamFollowsNoLinkAndReportsAFailedCommit) {
    // Three cases: a symbolic link as the folder, a symbolic link as the target, and a non-empty
    // folder as the target.
    QTemporaryDir dir;
    const QString outside = dir.filePath(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(outside));
    writeFile(outside + "/icon.png", "outside");
    const QString site = dir.filePath(QStringLiteral("site"));
    ASSERT_TRUE(QDir().mkpath(site));

    // "linked" points at outside, so opening a path through it is expected to fail and leave
    // outside's content and names untouched.
    ASSERT_TRUE(QFile::link(outside, dir.filePath(QStringLiteral("linked"))));
    auto throughLink = OutputStream::outputStreamReplacingFileAtPath(
        dir.filePath(QStringLiteral("linked/icon.png")));
    throughLink->open();
    EXPECT_EQ(throughLink->streamStatus(), OutputStream::Status::Error);
    ASSERT_TRUE(throughLink->streamError().has_value());
    EXPECT_EQ(throughLink->streamError()->domain(), Error::POSIXDomain);
    EXPECT_FALSE(throughLink->commit());
    EXPECT_EQ(namesIn(outside), QStringList{"icon.png"});

    const QString linkedTarget = site + "/icon.png";
    // The target is a link to a file in outside. Commit is expected to replace the link with a
    // regular file while the file it pointed to keeps "outside".
    ASSERT_TRUE(QFile::link(outside + "/icon.png", linkedTarget));
    auto overLink = OutputStream::outputStreamReplacingFileAtPath(linkedTarget);
    overLink->open();
    EXPECT_EQ(overLink->write("image", 5), 5);
    ASSERT_TRUE(overLink->commit());
    EXPECT_FALSE(QFileInfo(linkedTarget).isSymLink());
    EXPECT_EQ(contentOf(linkedTarget), "image");
    EXPECT_EQ(contentOf(outside + "/icon.png"), "outside");

    const QString folderTarget = site + "/splash.png";
    // The target is a folder with content. Writes and close succeed, but commit fails with EISDIR
    // and a description naming the path, and the folder with its content stays.
    ASSERT_TRUE(QDir().mkpath(folderTarget + "/inner"));
    auto overFolder = OutputStream::outputStreamReplacingFileAtPath(folderTarget);
    overFolder->open();
    EXPECT_EQ(overFolder->write("image", 5), 5);
    overFolder->close();
    EXPECT_FALSE(overFolder->commit());
    EXPECT_EQ(overFolder->streamStatus(), OutputStream::Status::Error);
    ASSERT_TRUE(overFolder->streamError().has_value());
    EXPECT_EQ(overFolder->streamError()->code(), EISDIR);
    EXPECT_TRUE(overFolder->streamError()->localizedDescription().contains(folderTarget));
    EXPECT_TRUE(QFileInfo(folderTarget + "/inner").isDir());
    EXPECT_EQ(namesIn(site), (QStringList{"icon.png", "splash.png"}));
}

// Both streams hold 9 bytes; the 4-byte buffer reads 4, 4 and 1, then 0, and the stream reports
// AtEnd.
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
            // Each device is made after the stream has reached its end and is still expected to
            // return the whole content.
            auto device = stream->makeDevice();
            ASSERT_TRUE(device);
            EXPECT_EQ(device->readAll(), "file body");
        }
        stream->close();
    }
    // A missing file fails at open and yields no device.
    auto missing = InputStream::inputStreamWithFileAtPath(dir.filePath(QStringLiteral("none")));
    missing->open();
    EXPECT_EQ(missing->streamStatus(), InputStream::Status::Error);
    EXPECT_TRUE(missing->streamError().has_value());
    EXPECT_EQ(missing->makeDevice(), nullptr);
}
