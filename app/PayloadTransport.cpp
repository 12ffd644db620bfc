#include "app/PayloadTransport.h"

#include "http/BVHTTPRequestOperation.h"
#include "http/BVHTTPRequestOperationManager.h"
#include "http/BVHTTPResponseSerializer.h"
#include "platform/InOrderRunner.h"
#include "platform/LogCategories.h"
#include "platform/WorkerPool.h"

#include <QtDebug>

#include <atomic>
#include <deque>
#include <memory>
#include <utility>

namespace {

// Requests of the envelope reach the network thread in the order they were posted. Every
// manager starts its operation from a worker of the shared pool, so two posts made one after
// the other can meet the network thread the other way round; a post therefore waits until the
// operation of the one before it has started (it then stands queued on the network thread), or
// has ended without starting. GUI thread only.
class SendGate {
public:
    static SendGate& shared() {
        static SendGate gate;
        return gate;
    }

    // Runs `send` now when no post is waiting for its operation to start, else after them.
    // `send` returns the operation it made (null: none, the turn passes at once).
    void enqueue(std::function<std::shared_ptr<Operation>()> send) {
        waiting_.push_back(std::move(send));
        if (!busy_) next();
    }

private:
    void next() {
        while (!waiting_.empty()) {
            std::function<std::shared_ptr<Operation>()> send = std::move(waiting_.front());
            waiting_.pop_front();
            const std::shared_ptr<Operation> operation = send();
            if (!operation) continue;
            busy_ = true;
            watch(operation);
            return;
        }
        busy_ = false;
    }

    void watch(const std::shared_ptr<Operation>& operation) {
        auto passed = std::make_shared<std::atomic<bool>>(false);
        const std::weak_ptr<Operation> weak = operation;
        auto pass = [this, passed, weak](qint64 token) {
            if (passed->exchange(true)) return;
            // Hand the turn on from the GUI thread; the observer goes with it.
            // Dropped only when the application ends: nothing more is sent then.
            WorkerPool::toGuiThread([this, weak, token] {
                if (const std::shared_ptr<Operation> op = weak.lock()) op->removeObserver(token);
                next();
            });
        };
        auto token = std::make_shared<std::atomic<qint64>>(-1);
        const qint64 added = operation->addObserver([pass, token](Operation& op, const QString&) {
            if (op.isExecuting() || op.isFinished()) pass(token->load());
        });
        token->store(added);
        // It may have started before the observer was in place.
        if (operation->isExecuting() || operation->isFinished()) pass(added);
    }

    std::deque<std::function<std::shared_ptr<Operation>()>> waiting_;
    bool busy_ = false;
};

std::shared_ptr<PayloadTransport::Scope>& enteredScope() {
    static std::shared_ptr<PayloadTransport::Scope> scope;
    return scope;
}

bool ended(const std::shared_ptr<PayloadTransport::Scope>& scope) {
    return scope && scope->isCancelled();
}

}  // namespace

int PayloadTransport::Scope::cancel() {
    int out = waiting_;
    stop_.request_stop();
    for (const std::weak_ptr<Operation>& weak : std::exchange(operations_, {})) {
        const std::shared_ptr<Operation> operation = weak.lock();
        if (!operation || operation->isFinished()) continue;
        operation->cancel();
        ++out;
    }
    return out;
}

void PayloadTransport::Scope::adopt(const std::shared_ptr<Operation>& operation) {
    if (isCancelled()) {
        operation->cancel();
        return;
    }
    std::erase_if(operations_, [](const std::weak_ptr<Operation>& weak) { return weak.expired(); });
    operations_.push_back(operation);
}

PayloadTransport::InScope::InScope(std::shared_ptr<Scope> scope)
    : previous_(std::exchange(enteredScope(), std::move(scope))) {}

PayloadTransport::InScope::~InScope() {
    enteredScope() = std::move(previous_);
}

std::shared_ptr<PayloadTransport::Scope> PayloadTransport::InScope::current() {
    return enteredScope();
}

void PayloadTransport::post(const QString& url, const QString& text, Success success,
                            Failure failure) {
    std::shared_ptr<Scope> scope = InScope::current();
    if (scope) ++scope->waiting_;
    SendGate::shared().enqueue([url, text, scope, success = std::move(success),
                                failure = std::move(failure)]() -> std::shared_ptr<Operation> {
        if (scope) --scope->waiting_;
        // A request of an ended scope is never sent; the turn passes on at once.
        if (ended(scope)) return nullptr;
        auto manager = BVHTTPRequestOperationManager::manager();
        manager->setResponseSerializer(BVHTTPResponseSerializer::serializer());
        std::shared_ptr<Operation> operation = manager->POST(
            url, QVariantMap{{QStringLiteral("p"), text}},
            [scope, success](const std::shared_ptr<BVHTTPRequestOperation>& operation,
                             const QVariant&) {
                if (!ended(scope)) success(operation->responseData());
            },
            [scope, failure](const std::shared_ptr<BVHTTPRequestOperation>&, const Error& error) {
                if (!ended(scope)) failure(error);
            });
        if (scope && operation) scope->adopt(operation);
        return operation;
    });
}

namespace {

// Exchanges encipher side by side but send in the order they were started, and their answers
// decipher side by side but reach their callbacks in the order they arrived.
InOrderRunner& sendOrder() {
    static InOrderRunner runner;
    return runner;
}
InOrderRunner& answerOrder() {
    static InOrderRunner runner;
    return runner;
}

std::atomic<qsizetype> underWay{0};

// `done` counted among the exchanges under way for as long as it is kept.
PayloadTransport::ExchangeDone counted(PayloadTransport::ExchangeDone done) {
    struct UnderWay {
        UnderWay() { ++underWay; }
        ~UnderWay() { --underWay; }
        UnderWay(const UnderWay&) = delete;
        UnderWay& operator=(const UnderWay&) = delete;
    };
    return [mark = std::make_shared<UnderWay>(), done = std::move(done)](
               PayloadTransport::ExchangeResult&& result) { done(std::move(result)); };
}

// Hands `block` to the GUI thread when `ticket` of `runner` has its turn.
void deliverToGui(InOrderRunner& runner, quint64 ticket, std::function<void()> block) {
    runner.deliver(ticket, [block = std::move(block)]() mutable {
        WorkerPool::toGuiThread(std::move(block));
    });
}

}  // namespace

void PayloadTransport::exchange(const QString& url, const QVariantMap& body,
                                const EncryptedPayload::Cipher& cipher, ExchangeDone done,
                                AnswerWork work) {
    exchange(reserve(), url, body, cipher, std::move(done), std::move(work));
}

PayloadTransport::Turn PayloadTransport::reserve() {
    return Turn{sendOrder().take()};
}

void PayloadTransport::release(Turn turn) {
    sendOrder().deliver(turn.ticket, {});
}

void PayloadTransport::exchange(Turn turn, const QString& url, const QVariantMap& body,
                                const EncryptedPayload::Cipher& cipher, ExchangeDone done,
                                AnswerWork work) {
    const quint64 ticket = turn.ticket;
    std::shared_ptr<Scope> scope = InScope::current();
    const bool queued =
        WorkerPool::run([url, body, cipher, done = counted(std::move(done)), work, ticket, scope] {
            const std::optional<QString> text =
                ended(scope) ? std::nullopt : EncryptedPayload::encode(body, cipher);
            deliverToGui(sendOrder(), ticket, [url, text, cipher, done, work, scope] {
                if (ended(scope)) return;
                if (!text) {
                    done(ExchangeResult{false, std::nullopt, std::nullopt, {}});
                    return;
                }
                const InScope in(scope);
                postEnvelope(url, *text, cipher, done, work);
            });
        });
    if (!queued) sendOrder().deliver(ticket, {});
}

void PayloadTransport::sendEnvelope(const QString& url, const QString& text,
                                    const EncryptedPayload::Cipher& cipher, ExchangeDone done,
                                    AnswerWork work) {
    postEnvelope(url, text, cipher, counted(std::move(done)), std::move(work));
}

qsizetype PayloadTransport::exchangesUnderWay() {
    return underWay.load();
}

void PayloadTransport::postEnvelope(const QString& url, const QString& text,
                                    const EncryptedPayload::Cipher& cipher, ExchangeDone done,
                                    AnswerWork work) {
    std::shared_ptr<Scope> scope = InScope::current();
    post(
        url, text,
        [cipher, done, work, scope](const QByteArray& answer) {
            const quint64 ticket = answerOrder().take();
            // The worker takes the answer over and lets it go once deciphered.
            const bool queued = WorkerPool::run(
                [answer = QByteArray(answer), cipher, done, work, ticket, scope]() mutable {
                    std::optional<QByteArray> plain =
                        EncryptedPayload::decode(std::exchange(answer, QByteArray()), cipher);
                    std::any prepared;
                    if (plain && work && !ended(scope)) prepared = work(*plain);
                    deliverToGui(answerOrder(), ticket,
                                 [plain = std::move(plain), prepared = std::move(prepared), done,
                                  scope]() mutable {
                                     if (ended(scope)) {
                                         // What the answer work made may be large.
                                         WorkerPool::dispose(std::move(prepared));
                                         return;
                                     }
                                     done(ExchangeResult{true, std::nullopt, std::move(plain),
                                                         std::move(prepared)});
                                 });
                });
            if (!queued) answerOrder().deliver(ticket, {});
        },
        [done, scope](const Error& error) {
            deliverToGui(answerOrder(), answerOrder().take(), [error, done, scope] {
                if (!ended(scope)) done(ExchangeResult{true, error, std::nullopt, {}});
            });
        });
}

void PayloadTransport::logFailure(const Error& error) {
    qCWarning(zuvoApp).noquote() << QStringLiteral("Error: %1").arg(error.description());
}
