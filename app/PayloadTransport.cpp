#include "app/PayloadTransport.h"

#include "http/BVHTTPRequestOperation.h"
#include "http/BVHTTPRequestOperationManager.h"
#include "http/BVHTTPResponseSerializer.h"
#include "platform/InOrderRunner.h"
#include "platform/LogCategories.h"
#include "platform/WorkerPool.h"

#include <QtDebug>

#include <utility>

void PayloadTransport::post(const QString& url, const QString& text, Success success,
                            Failure failure) {
    auto manager = BVHTTPRequestOperationManager::manager();
    manager->setResponseSerializer(BVHTTPResponseSerializer::serializer());
    manager->POST(
        url, QVariantMap{{QStringLiteral("p"), text}},
        [success](const std::shared_ptr<BVHTTPRequestOperation>& operation, const QVariant&) {
            success(operation->responseData());
        },
        [failure](const std::shared_ptr<BVHTTPRequestOperation>&, const Error& error) {
            failure(error);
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
    const quint64 ticket = sendOrder().take();
    const bool queued = WorkerPool::run([url, body, cipher, done, work, ticket] {
        const std::optional<QString> text = EncryptedPayload::encode(body, cipher);
        deliverToGui(sendOrder(), ticket, [url, text, cipher, done, work] {
            if (!text) {
                done(ExchangeResult{false, std::nullopt, std::nullopt, {}});
                return;
            }
            sendEnvelope(url, *text, cipher, done, work);
        });
    });
    if (!queued) sendOrder().deliver(ticket, {});
}

void PayloadTransport::sendEnvelope(const QString& url, const QString& text,
                                    const EncryptedPayload::Cipher& cipher, ExchangeDone done,
                                    AnswerWork work) {
    post(
        url, text,
        [cipher, done, work](const QByteArray& answer) {
            const quint64 ticket = answerOrder().take();
            // The worker takes the answer over and lets it go once deciphered.
            const bool queued = WorkerPool::run(
                [answer = QByteArray(answer), cipher, done, work, ticket]() mutable {
                    std::optional<QByteArray> plain =
                        EncryptedPayload::decode(std::exchange(answer, QByteArray()), cipher);
                    std::any prepared;
                    if (plain && work) prepared = work(*plain);
                    deliverToGui(
                        answerOrder(), ticket,
                        [plain = std::move(plain), prepared = std::move(prepared), done]() mutable {
                            done(ExchangeResult{true, std::nullopt, std::move(plain),
                                                std::move(prepared)});
                        });
                });
            if (!queued) answerOrder().deliver(ticket, {});
        },
        [done](const Error& error) {
            deliverToGui(answerOrder(), answerOrder().take(), [error, done] {
                done(ExchangeResult{true, error, std::nullopt, {}});
            });
        });
}

void PayloadTransport::logFailure(const Error& error) {
    qCWarning(zuvoApp).noquote() << QStringLiteral("Error: %1").arg(error.description());
}
