#pragma once

#include "app/EncryptedPayload.h"
#include "platform/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

class Operation;

// Sends envelopes (EncryptedPayload) to a site and hands back the deciphered answers.
//
// Stateless apart from the send and answer order of exchanges. Thread: the GUI thread for every
// call; every callback runs there too.
class PayloadTransport {
public:
    using Success = std::function<void(const QByteArray& answer)>;
    using Failure = std::function<void(const Error& error)>;
    // POSTs {"p": text} to `url` on a new request operation manager with the plain response
    // serializer; `success` gets the answer body (shared, not copied), `failure` the transport
    // error. Both run on the GUI thread. Posts reach the network thread in the order they were
    // made (a post may wait, on the GUI thread's event loop, for the one before it to start).
    static void post(const QString& url, const QString& text, Success success, Failure failure);
    // The outcome of one exchange(), handed to its callback on the GUI thread.
    struct ExchangeResult {
        // False when nothing was sent: the body could not be enciphered (unknown cipher type).
        bool sent = true;
        // The transport failure, when the request failed (then `plain` is none).
        std::optional<Error> error;
        // The deciphered answer (as EncryptedPayload::decode()); none when it did not decode or
        // decipher.
        std::optional<QByteArray> plain;
        // What the exchange's answer work made of `plain` (empty without one, or without an
        // answer). Handed over as an rvalue: `done` may take it, for instance to free it where
        // it wants.
        std::any prepared;
    };
    using ExchangeDone = std::function<void(ExchangeResult&& result)>;
    // Work on a deciphered answer, run on the worker thread that deciphered it, before the
    // answer takes its turn in the arrival order: costly reading of an answer (parsing a long
    // list) happens there rather than on the GUI thread, and the answer still reaches `done`
    // in the order it arrived.
    using AnswerWork = std::function<std::any(const QByteArray& plain)>;
    // One whole request of the envelope: enciphers `body` with `cipher` on a worker thread,
    // POSTs it to `url` as post() does, deciphers the answer text on a worker thread, then calls
    // `done` once, on the GUI thread. Exchanges encipher side by side but go out in the order
    // they were started; their answers decipher side by side but reach `done` in the order they
    // arrived. `done` is dropped when the application ends first. `work`, when given, runs on
    // a deciphered answer on the worker (see AnswerWork); its result is `prepared`.
    static void exchange(const QString& url, const QVariantMap& body,
                         const EncryptedPayload::Cipher& cipher, ExchangeDone done,
                         AnswerWork work = {});

    // A place in the send order of exchange(), taken before the exchange's body or cipher is
    // known (they are read from files on a worker, say): exchanges started after reserve() go out
    // after it. Every turn is used exactly once, by exchange(turn, ...) or release(turn); a turn
    // left unused holds back every later exchange.
    struct Turn {
        quint64 ticket = 0;
    };
    static Turn reserve();
    // exchange() in the place of `turn` instead of a place taken now.
    static void exchange(Turn turn, const QString& url, const QVariantMap& body,
                         const EncryptedPayload::Cipher& cipher, ExchangeDone done,
                         AnswerWork work = {});
    // Gives `turn` up: nothing is sent in its place.
    static void release(Turn turn);
    // The second half of exchange() for an envelope enciphered already: POSTs `text` to `url`,
    // deciphers the answer with `cipher` on a worker thread and calls `done` as exchange() does
    // (answers in arrival order).
    static void sendEnvelope(const QString& url, const QString& text,
                             const EncryptedPayload::Cipher& cipher, ExchangeDone done,
                             AnswerWork work = {});

    // Logs a transport failure ("Error: <description>"); the usual `failure` of post().
    static void logFailure(const Error& error);

    // How many exchanges are under way: started by exchange() or sendEnvelope() and not yet
    // ended (their `done` has not run and been let go), each holding its body, its envelope or
    // its answer. What a burst of requests holds at once follows from it. Thread: any.
    static qsizetype exchangesUnderWay();

    // The requests of one launch, ended together when a newer launch replaces it or the
    // program quits. The exchanges, envelopes and posts started on the GUI thread while a
    // scope is entered (InScope) belong to it, with every step that follows them inside the
    // transport. Thread: the GUI thread, but for isCancelled() and stopToken() (any thread).
    class Scope {
    public:
        // Ends the scope for good: a request of it still out is cancelled (its connection
        // closed at once), one not sent yet is never sent, and no callback of its requests
        // runs from now on (`done`, `success` and `failure` are dropped unanswered, whatever
        // came); a blocking call given stopToken() ends at once. A request started in the
        // scope later ends the same way. Returns how many requests were out or waiting.
        int cancel();
        bool isCancelled() const { return stop_.stop_requested(); }
        // For blocking calls made on the scope's behalf (on worker threads).
        std::stop_token stopToken() const { return stop_.get_token(); }
        // Ties an operation started outside the transport (an image download, say) to the
        // scope: cancel() cancels it too; it is cancelled at once when the scope has ended.
        void adopt(const std::shared_ptr<Operation>& operation);

    private:
        std::stop_source stop_;
        std::vector<std::weak_ptr<Operation>> operations_;
        int waiting_ = 0;  // posts of the scope waiting for their turn to go out
        friend class PayloadTransport;
    };

    // Makes `scope` the scope of the requests started on this thread (the GUI thread) for as
    // long as the object lives; scopes nest, and a null one means none.
    class InScope {
    public:
        explicit InScope(std::shared_ptr<Scope> scope);
        ~InScope();
        InScope(const InScope&) = delete;
        InScope& operator=(const InScope&) = delete;
        // The scope entered innermost now (none outside every InScope).
        static std::shared_ptr<Scope> current();

    private:
        std::shared_ptr<Scope> previous_;
    };

private:
    // sendEnvelope() for an exchange counted already.
    static void postEnvelope(const QString& url, const QString& text,
                             const EncryptedPayload::Cipher& cipher, ExchangeDone done,
                             AnswerWork work);
};
