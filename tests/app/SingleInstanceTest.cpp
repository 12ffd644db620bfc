#include <gtest/gtest.h>

#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/SingleInstance.h"

namespace {

// Each test gets its own runtime folder, so the socket is private to it.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime_.isValid());
        previous_ = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", runtime_.path().toUtf8());
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", previous_); }

    QTemporaryDir runtime_;
    QByteArray previous_;
};

TEST_F(SingleInstanceTest, LaterStartsHandTheirUrlsOver) {
    EXPECT_EQ(SingleInstance::serverName(), runtime_.path() + "/zuvoplayer.socket");
    EXPECT_FALSE(SingleInstance::sendToRunningInstance("zuvoplayer://a", 500));  // none runs

    SingleInstance running;
    ASSERT_TRUE(running.listen());
    QSignalSpy received(&running, &SingleInstance::urlReceived);
    EXPECT_TRUE(SingleInstance::sendToRunningInstance("zuvoplayer://first?s=1"));
    EXPECT_TRUE(SingleInstance::sendToRunningInstance("zuvoplayer://second?s=%ED%95%9C"));
    EXPECT_TRUE(SingleInstance::sendToRunningInstance(QString()));  // only asks: no event
    EXPECT_TRUE(SingleInstance::sendToRunningInstance("zuvoplayer://third"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() >= 3; }, 60000));
    ASSERT_EQ(received.size(), 3);
    EXPECT_EQ(received.at(0).at(0).toString(), QString("zuvoplayer://first?s=1"));
    EXPECT_EQ(received.at(1).at(0).toString(), QString("zuvoplayer://second?s=%ED%95%9C"));
    EXPECT_EQ(received.at(2).at(0).toString(), QString("zuvoplayer://third"));

    // Only the user may connect.
    EXPECT_EQ(QFile::permissions(SingleInstance::serverName()) &
                  (QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ReadGroup |
                   QFileDevice::WriteGroup),
              QFileDevice::Permissions());
}

// A start that lost the race to listen leaves the running program's socket in place.
TEST_F(SingleInstanceTest, LiveSocketIsNotTakenOver) {
    SingleInstance running;
    ASSERT_TRUE(running.listen());
    QSignalSpy received(&running, &SingleInstance::urlReceived);

    SingleInstance late;
    EXPECT_FALSE(late.listen());
    QSignalSpy lateReceived(&late, &SingleInstance::urlReceived);
    EXPECT_TRUE(SingleInstance::sendToRunningInstance("zuvoplayer://still-first"));
    ASSERT_TRUE(received.wait(60000));
    EXPECT_EQ(received.at(0).at(0).toString(), QString("zuvoplayer://still-first"));
    EXPECT_TRUE(lateReceived.isEmpty());
}

// A socket another user owns (as one may put in a shared temporary folder) is never handed a
// launch URL. Changing a file's owner needs root; elsewhere the case cannot be set up.
TEST_F(SingleInstanceTest, SocketOfAnotherUserGetsNoUrl) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the socket another owner";
    SingleInstance foreign;
    ASSERT_TRUE(foreign.listen());
    const QByteArray path = QFile::encodeName(SingleInstance::serverName());
    ASSERT_EQ(::chown(path.constData(), 65534, 65534), 0);
    EXPECT_FALSE(SingleInstance::sendToRunningInstance("zuvoplayer://secret?u=me", 500));
}

TEST_F(SingleInstanceTest, StaleSocketOfAnEndedProgramIsReplaced) {
    // A socket file bound and abandoned without removal, as a crashed program leaves it.
    const QByteArray path = QFile::encodeName(SingleInstance::serverName());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(QString::fromUtf8(path)));

    EXPECT_FALSE(SingleInstance::sendToRunningInstance("zuvoplayer://x", 500));
    SingleInstance running;
    ASSERT_TRUE(running.listen());
    QSignalSpy received(&running, &SingleInstance::urlReceived);
    EXPECT_TRUE(SingleInstance::sendToRunningInstance("zuvoplayer://after"));
    ASSERT_TRUE(received.wait(60000));
    EXPECT_EQ(received.at(0).at(0).toString(), QString("zuvoplayer://after"));
}

// A message past the 64 KiB limit is dropped and its connection closed; one at the limit is
// taken; the program goes on taking messages after a dropped one.
TEST_F(SingleInstanceTest, OversizedMessagesAreDropped) {
    SingleInstance running;
    ASSERT_TRUE(running.listen());
    QSignalSpy received(&running, &SingleInstance::urlReceived);
    const QByteArray prefix = "zuvoplayer://";
    const auto urlOf = [&](qint64 size) { return prefix + QByteArray(size - prefix.size(), 'a'); };
    struct Case {
        const char* name;
        QByteArray message;
        bool taken;
    };
    const Case cases[] = {
        {"at the limit", urlOf(SingleInstance::MaximumMessage) + '\n', true},
        {"one byte over", urlOf(SingleInstance::MaximumMessage + 1) + '\n', false},
        {"a short URL behind an oversized one",
         urlOf(SingleInstance::MaximumMessage + 1) + "\nzuvoplayer://behind\n", false},
        {"1 MiB without an end", urlOf(1024 * 1024), false},
        {"a short URL after them", "zuvoplayer://after\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = received.size();
        QLocalSocket sender;
        sender.connectToServer(SingleInstance::serverName());
        ASSERT_TRUE(sender.waitForConnected(20000));
        sender.write(c.message);
        if (c.taken) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() > before; }, 60000));
            EXPECT_EQ(received.last().at(0).toString().toUtf8(), c.message.trimmed());
        } else {
            // Refused: the program closes the connection without taking a URL.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    return received.size() > before ||
                           sender.state() == QLocalSocket::UnconnectedState;
                },
                60000));
            EXPECT_EQ(received.size(), before);
        }
    }
}

// Once quitting, the program takes no more hand-overs: its socket is gone, so a later start
// becomes the running program.
TEST_F(SingleInstanceTest, StoppedListeningHandsOverNothing) {
    SingleInstance quitting;
    ASSERT_TRUE(quitting.listen());
    QSignalSpy received(&quitting, &SingleInstance::urlReceived);
    quitting.stopListening();
    EXPECT_FALSE(QFile::exists(SingleInstance::serverName()));
    EXPECT_FALSE(SingleInstance::sendToRunningInstance("zuvoplayer://late", 500));

    SingleInstance next;
    ASSERT_TRUE(next.listen());
    QSignalSpy nextReceived(&next, &SingleInstance::urlReceived);
    EXPECT_TRUE(SingleInstance::sendToRunningInstance("zuvoplayer://late"));
    ASSERT_TRUE(nextReceived.wait(60000));
    EXPECT_EQ(nextReceived.at(0).at(0).toString(), QString("zuvoplayer://late"));
    EXPECT_TRUE(received.isEmpty());
}

}  // namespace
