#include <gtest/gtest.h>

#include <QFile>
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() >= 2; }, 60000));
    QTest::qWait(100);
    ASSERT_EQ(received.size(), 2);
    EXPECT_EQ(received.at(0).at(0).toString(), QString("zuvoplayer://first?s=1"));
    EXPECT_EQ(received.at(1).at(0).toString(), QString("zuvoplayer://second?s=%ED%95%9C"));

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

}  // namespace
