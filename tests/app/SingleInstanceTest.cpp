#include <gtest/gtest.h>

#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/SingleInstance.h"

namespace {

// The sanitizers' runtime needs free files of its own (the type checks read memory through a
// pipe): a process that has used up its files reports false faults under them. The tests that
// use up the file limit run in the ordinary builds only.
constexpr bool underSanitizers =
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#elif defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// The client end of a hand-over connection on a bare socket, so that the test sees exactly
// what the program did with it.
class Client {
public:
    Client() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
    Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client& operator=(Client&&) = delete;
    ~Client() { close(); }

    // Connects to the program's socket (the connection waits in its queue until the program
    // takes it) and sends `bytes`.
    bool connectAndSend(const QByteArray& bytes) {
        const QByteArray path = QFile::encodeName(SingleInstance::serverName());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return false;
        return send(bytes);
    }
    bool send(const QByteArray& bytes) {
        return bytes.isEmpty() ||
               ::send(fd_, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // True once the program has closed its end.
    bool closedByProgram() const {
        char byte = 0;
        const ssize_t got = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno != EAGAIN);
    }

private:
    int fd_;
};

// Lowers this process's file limit so that only `more` descriptors can be made beyond those
// open now. The limit bounds descriptor numbers: gaps below the highest open one are filled
// with copies, which stay open.
bool allowOnlyMoreFiles(int more) {
    int highest = 0;
    for (int fd = 0; fd < 65536; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = rlim_t(highest + 1 + more);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    for (;;) {
        const int fd = ::dup(STDERR_FILENO);
        if (fd < 0) return false;
        if (fd > highest) return ::close(fd) == 0;
    }
}

// Waits until the last URL `received` is `url`.
bool waitForLast(const QSignalSpy& received, const QByteArray& url) {
    return QTest::qWaitFor(
        [&] { return !received.isEmpty() && received.last().at(0).toString().toUtf8() == url; },
        60000);
}

// Hands `url` over as a later start does, through `sender` (or a new client), and waits until
// it is taken. Connections are taken in order, so one handed over last is taken after all
// that came before it.
bool handOverAndWait(const QSignalSpy& received, const QByteArray& url, Client* sender = nullptr) {
    Client own;
    Client& client = sender ? *sender : own;
    if (!client.connectAndSend(url + '\n')) return false;
    client.close();
    return waitForLast(received, url);
}

// Ends a child process of a test that ran `body`: its exit status is what body returned.
[[noreturn]] void exitWith(QTemporaryDir& runtime, int status) {
    runtime.remove();
    std::fflush(stderr);
    ::_exit(status);
}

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

// At most 64 connections stay open: each further one closes the oldest at once (a later start
// connects and then sends, so the newest is the one to keep); a whole line is taken even then;
// one that ends makes room for another.
TEST_F(SingleInstanceTest, ConnectionsBeyondTheCapCloseTheOldestAtOnce) {
    SingleInstance running;
    running.setLineDeadline(std::chrono::hours(1));
    ASSERT_TRUE(running.listen());
    QSignalSpy received(&running, &SingleInstance::urlReceived);
    constexpr size_t Further = 8;
    std::vector<Client> clients(SingleInstance::MaximumConnections + Further);
    for (Client& client : clients) ASSERT_TRUE(client.connectAndSend("zuvoplayer://half"));
    ASSERT_TRUE(handOverAndWait(received, "zuvoplayer://whole"));
    for (size_t i = 0; i < clients.size(); ++i)
        EXPECT_EQ(clients[i].closedByProgram(), i < Further) << "connection " << i;

    Client& ending = clients[Further];
    ASSERT_TRUE(ending.send("\n"));
    ending.close();
    ASSERT_TRUE(waitForLast(received, "zuvoplayer://half"));
    Client late;
    ASSERT_TRUE(late.connectAndSend("zuvoplayer://late"));
    ASSERT_TRUE(handOverAndWait(received, "zuvoplayer://after"));
    EXPECT_FALSE(clients[Further + 1].closedByProgram());
    EXPECT_FALSE(late.closedByProgram());
    EXPECT_EQ(received.size(), 3);
}

// A connection is closed at its deadline, what it sent whole by then taken.
TEST_F(SingleInstanceTest, ConnectionsAreClosedAtTheirDeadline) {
    SingleInstance running;
    running.setLineDeadline(std::chrono::milliseconds(200));
    ASSERT_TRUE(running.listen());
    QSignalSpy received(&running, &SingleInstance::urlReceived);
    struct Case {
        const char* name;
        QByteArray sent;
        QStringList taken;
    };
    const Case cases[] = {
        {"nothing sent", "", {}},
        {"half a line", "zuvoplayer://half", {}},
        {"a line, then kept open", "zuvoplayer://kept\n", {"zuvoplayer://kept"}},
        {"a line and half of another", "zuvoplayer://one\nzuvoplayer://tw", {"zuvoplayer://one"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        received.clear();
        Client client;
        ASSERT_TRUE(client.connectAndSend(c.sent));
        ASSERT_TRUE(QTest::qWaitFor([&] { return client.closedByProgram(); }, 60000));
        QStringList taken;
        for (const QList<QVariant>& signal : received) taken << signal.at(0).toString();
        EXPECT_EQ(taken, c.taken);
    }
}

// Out of files with half-open connections held, the program closes the oldest of them to take
// a new connection, and goes on taking hand-overs. Run in a child process whose file limit is
// lowered.
TEST_F(SingleInstanceTest, HalfOpenConnectionsAtTheFileLimitGiveWay) {
    if (underSanitizers) GTEST_SKIP() << "the sanitizers' runtime needs free files";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = []() -> int {
        SingleInstance running;
        running.setLineDeadline(std::chrono::hours(1));
        if (!running.listen()) return 2;
        QSignalSpy received(&running, &SingleInstance::urlReceived);
        std::vector<Client> halfOpen(60);
        std::vector<Client> senders(3);
        if (!allowOnlyMoreFiles(8)) return 3;
        for (size_t batch = 0; batch < senders.size(); ++batch) {
            for (size_t i = 0; i < 20; ++i)
                if (!halfOpen[batch * 20 + i].connectAndSend("zuvoplayer://half")) return 4;
            const QByteArray url = "zuvoplayer://after-" + QByteArray::number(qulonglong(batch));
            if (!handOverAndWait(received, url, &senders[batch])) {
                std::fprintf(stderr, "%s not taken\n", url.constData());
                return 6;
            }
        }
        // Fewer than the cap, and no deadline: only the file limit closed these.
        int closed = 0;
        for (const Client& client : halfOpen) closed += client.closedByProgram() ? 1 : 0;
        std::fprintf(stderr, "half-open connections closed: %d\n", closed);
        return closed > 0 && !halfOpen.back().closedByProgram() ? 0 : 7;
    };
    EXPECT_EXIT(exitWith(runtime_, run()), testing::ExitedWithCode(0), "");
}

// Out of files with no connection of its own to close, the program pauses taking connections
// (logged) and takes the waiting one once a file is free, then goes on as before. Run in a
// child process whose file limit is lowered.
TEST_F(SingleInstanceTest, AcceptFailingForWantOfFilesResumes) {
    if (underSanitizers) GTEST_SKIP() << "the sanitizers' runtime needs free files";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = []() -> int {
        static QStringList warnings;
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext&, const QString& text) {
                if (type == QtWarningMsg) warnings << text;
            });
        const auto warned = [] {
            return std::any_of(warnings.begin(), warnings.end(), [](const QString& text) {
                return text.startsWith("Cannot take a launch URL connection");
            });
        };
        SingleInstance running;
        if (!running.listen()) return 2;
        QSignalSpy received(&running, &SingleInstance::urlReceived);
        Client waiting;
        Client next;
        if (!allowOnlyMoreFiles(4)) return 3;
        std::vector<int> filler;
        for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) filler.push_back(fd);
        if (errno != EMFILE || filler.empty()) return 4;
        if (!waiting.connectAndSend("zuvoplayer://waiting\n")) return 5;
        if (!QTest::qWaitFor(warned, 60000)) return 6;
        if (!received.isEmpty() || !QFile::exists(SingleInstance::serverName())) return 7;
        ::close(filler.back());
        filler.pop_back();
        if (!QTest::qWaitFor([&] { return received.size() == 1; }, 60000)) return 8;
        for (const int fd : filler) ::close(fd);
        if (!next.connectAndSend("zuvoplayer://next\n")) return 9;
        if (!QTest::qWaitFor([&] { return received.size() == 2; }, 60000)) return 10;
        qInstallMessageHandler(previous);
        return received.at(0).at(0).toString() == "zuvoplayer://waiting" &&
                       received.at(1).at(0).toString() == "zuvoplayer://next"
                   ? 0
                   : 11;
    };
    EXPECT_EXIT(exitWith(runtime_, run()), testing::ExitedWithCode(0), "");
}

}  // namespace
