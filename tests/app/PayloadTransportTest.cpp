#include <gtest/gtest.h>

#include <QTest>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/PayloadTransport.h"
#include "crypto/QLCryptor.h"
#include "http/BVURLConnectionOperation.h"
#include "platform/NotificationCenter.h"
#include "tests/support/LoopbackServer.h"

namespace {

constexpr int kWaitMs = 60000;

// A flag one thread raises and another waits for, with a bound so that a broken order fails
// the test instead of hanging it.
class Latch {
public:
    void raise() {
        {
            std::lock_guard lock(mutex_);
            raised_ = true;
        }
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return raised_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

const EncryptedPayload::Cipher kCipher{"AES", "site-key"};

// `json` as the site answers it: enciphered with kCipher, in base64.
QByteArray sealed(const QByteArray& json) {
    return QLCryptor().encryptToDataWithData(json, kCipher.type, kCipher.key)->toBase64();
}

// The first answer to arrive finishes its deciphering (and the work on it) last: its work waits
// until the second answer, which the server sends only once the first has arrived, has been
// deciphered and worked on. The answers still reach their callbacks in the order they arrived.
TEST(PayloadTransportTest, AnswersReachTheirCallbacksInArrivalOrderWhateverOrderDecipheringEnds) {
    const EncryptedPayload::Cipher& cipher = kCipher;
    const QByteArray firstAnswer = sealed(R"({"resultCode":"101","n":"first"})");
    const QByteArray secondAnswer = sealed(R"({"resultCode":"101","n":"second"})");
    auto secondGate = std::make_shared<support::ReplyGate>();
    support::LoopbackServer server([&](const support::HttpRequestRecord& request) {
        support::HttpReply reply;
        if (request.target == "/first") {
            reply.body = firstAnswer;
        } else {
            reply.body = secondAnswer;
            reply.gate = secondGate;
        }
        return reply;
    });

    Latch secondWorked;
    std::atomic<bool> secondEndedFirst{false};
    const auto firstWork = [&](const QByteArray& plain) -> std::any {
        secondGate->open();  // the first answer is in: the server may send the second
        secondEndedFirst = secondWorked.wait();
        return plain;
    };
    const auto secondWork = [&](const QByteArray& plain) -> std::any {
        secondWorked.raise();
        return plain;
    };
    std::vector<std::string> delivered;
    const auto done = [&](PayloadTransport::ExchangeResult&& result) {
        ASSERT_FALSE(result.error.has_value());
        ASSERT_TRUE(result.plain.has_value());
        delivered.push_back(
            EncryptedPayload::parseObject(*result.plain)->value("n").toString().toStdString());
    };
    PayloadTransport::exchange(server.baseUrl() + "/first", {{"i", 1}}, cipher, done, firstWork);
    PayloadTransport::exchange(server.baseUrl() + "/second", {{"i", 2}}, cipher, done, secondWork);

    ASSERT_TRUE(QTest::qWaitFor([&] { return delivered.size() == 2; }, kWaitMs));
    EXPECT_TRUE(secondEndedFirst) << "the second answer was not deciphered first";
    EXPECT_EQ(delivered, (std::vector<std::string>{"first", "second"}));
}

// Exchanges go onto the network thread in the order they were started, as the launch road
// needs (course, then preparation, then lecture), whatever order their enciphering ends in and
// however the workers that start the operations are scheduled.
TEST(PayloadTransportTest, ExchangesStartOnTheNetworkThreadInTheOrderTheyWereMade) {
    const EncryptedPayload::Cipher& cipher = kCipher;
    const QByteArray answer = sealed(R"({"resultCode":"101"})");
    support::LoopbackServer server(support::answerWith(answer));

    std::mutex mutex;
    QStringList started;
    const NotificationCenter::Token token = NotificationCenter::defaultCenter().addObserver(
        BVNetworkingOperationDidStartNotification, nullptr, [&](const Notification& n) {
            const auto* operation = static_cast<const BVURLConnectionOperation*>(n.object.get());
            std::lock_guard lock(mutex);
            started.append(operation->request().url().path());
        });

    // Three exchanges a launch, the first with the longest body to encipher, twenty launches
    // back to back.
    QStringList made;
    int answered = 0;
    for (int launch = 0; launch < 20; ++launch) {
        const struct {
            const char* name;
            int padding;
        } steps[] = {{"course", 4000}, {"prepare", 400}, {"lecture", 40}};
        for (const auto& step : steps) {
            const QString path = QStringLiteral("/%1/%2").arg(step.name).arg(launch);
            made.append(path);
            PayloadTransport::exchange(server.baseUrl() + path,
                                       {{"pad", QString(step.padding, QLatin1Char('x'))}}, cipher,
                                       [&](PayloadTransport::ExchangeResult&& result) {
                                           EXPECT_FALSE(result.error.has_value());
                                           ++answered;
                                       });
        }
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered == made.size(); }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            std::lock_guard lock(mutex);
            return started.size() == made.size();
        },
        kWaitMs));
    NotificationCenter::defaultCenter().removeObserver(token);
    std::lock_guard lock(mutex);
    EXPECT_EQ(started, made);
}

// An exchange is under way from its start until its end has been handed over, however it
// ends (answered, failed, not enciphered) and whichever call started it.
TEST(PayloadTransportTest, ExchangesAreUnderWayUntilTheirEnd) {
    const EncryptedPayload::Cipher& cipher = kCipher;
    const QByteArray answer = sealed(R"({"resultCode":"101"})");
    auto gate = std::make_shared<support::ReplyGate>();
    support::LoopbackServer server(support::answerWith(answer, gate));

    const qsizetype before = PayloadTransport::exchangesUnderWay();
    int answered = 0;
    int failed = 0;
    const auto done = [&](PayloadTransport::ExchangeResult&& result) {
        ++(result.plain ? answered : failed);
    };
    PayloadTransport::exchange(server.baseUrl() + "/a", {{"i", 1}}, cipher, done);
    PayloadTransport::sendEnvelope(server.baseUrl() + "/b", "text", cipher, done);
    PayloadTransport::exchange("http://127.0.0.1:1/closed", {{"i", 2}}, cipher, done);
    PayloadTransport::exchange(server.baseUrl() + "/c", {{"i", 3}}, {"NO-SUCH-TYPE", "k"}, done);
    EXPECT_EQ(PayloadTransport::exchangesUnderWay(), before + 4);

    // The refused connection and the body that could not be enciphered end; the two the
    // server holds are still under way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed == 2; }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return PayloadTransport::exchangesUnderWay() == before + 2; },
                                kWaitMs))
        << PayloadTransport::exchangesUnderWay() - before;
    EXPECT_EQ(answered, 0);

    gate->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered + failed == 4; }, kWaitMs));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return PayloadTransport::exchangesUnderWay() == before; }, kWaitMs))
        << PayloadTransport::exchangesUnderWay() - before;
}

}  // namespace

namespace {

// Ending a scope cancels its requests still out, never sends the ones started in it later, and
// calls none of them back, whatever comes; a request outside the scope goes on. That one goes
// out last, so its answer comes after anything of the scope could have.
TEST(PayloadTransportTest, AnEndedScopeSendsNothingMoreAndCallsNothingBack) {
    const EncryptedPayload::Cipher& cipher = kCipher;
    const QByteArray answer = sealed(R"({"resultCode":"101"})");
    auto held = std::make_shared<support::ReplyGate>();
    support::LoopbackServer server([&](const support::HttpRequestRecord& request) {
        support::HttpReply reply;
        reply.body = answer;
        if (request.target == "/held") reply.gate = held;
        return reply;
    });
    auto scope = std::make_shared<PayloadTransport::Scope>();
    int calledBack = 0;
    const auto count = [&calledBack](PayloadTransport::ExchangeResult&&) { ++calledBack; };
    {
        const PayloadTransport::InScope in(scope);
        PayloadTransport::exchange(server.baseUrl() + "/held", {{"n", 1}}, cipher, count);
        PayloadTransport::sendEnvelope(server.baseUrl() + "/held", "text", cipher, count);
        PayloadTransport::post(
            server.baseUrl() + "/held", "text", [&](const QByteArray&) { ++calledBack; },
            [&](const Error&) { ++calledBack; });
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 3; }, kWaitMs));
    EXPECT_EQ(scope->cancel(), 3);
    EXPECT_TRUE(scope->stopToken().stop_requested());
    held->open();  // whatever still comes is not handed on
    {
        const PayloadTransport::InScope in(scope);
        PayloadTransport::exchange(server.baseUrl() + "/late", {{"n", 2}}, cipher, count);
    }
    bool markerAnswered = false;
    PayloadTransport::exchange(server.baseUrl() + "/marker", {{"n", 3}}, cipher,
                               [&](PayloadTransport::ExchangeResult&& result) {
                                   EXPECT_TRUE(result.plain.has_value());
                                   markerAnswered = true;
                               });
    ASSERT_TRUE(QTest::qWaitFor([&] { return markerAnswered; }, kWaitMs));
    EXPECT_EQ(calledBack, 0);
    QStringList targets;
    for (const auto& request : server.requests()) targets << QString::fromLatin1(request.target);
    EXPECT_EQ(targets, (QStringList{"/held", "/held", "/held", "/marker"}));
}

}  // namespace
