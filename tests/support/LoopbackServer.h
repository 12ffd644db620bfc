#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace support {

// One request as the server received it.
struct HttpRequestRecord {
    QByteArray raw;  // head and body bytes as received (the body capped at the record limit)
    QByteArray method, target, version;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;          // de-chunked; at most bodyRecordLimit() bytes kept
    qint64 bodyLength = 0;    // the whole body's length
    int connectionIndex = 0;  // the accepted connection that carried it, from 0

    // The first header of that name, compared without case; empty when there is none.
    QByteArray header(const QByteArray& name) const;
};

// The connection of a scripted answer: `send` writes bytes, `pause` waits; both return false
// once the peer has gone or the server is stopping, when the script should return.
struct RawWriter {
    std::function<bool(const QByteArray& bytes)> send;
    std::function<bool(int ms)> pause;
};

// Holds back the answers that carry it until the test opens it. A server that stops lets go of
// the answers it still holds, so a gate left shut never keeps a server past its end.
class ReplyGate {
public:
    void open() { open_ = true; }
    bool isOpen() const { return open_; }

private:
    std::atomic<bool> open_{false};
};

// What the server answers to one request.
struct HttpReply {
    int status = 200;
    QByteArray reason;  // the standard phrase when empty
    QList<QPair<QByteArray, QByteArray>>
        headers;  // Content-Length is added unless chunked or noContentLength
    QByteArray body;
    bool chunked = false;
    int chunkSize = 1024;
    int delayMs = 0;  // wait before sending anything
    int stallMs = 0;  // send the head and the first half of the body, wait, then the rest
    bool noContentLength = false;  // the body ends when the connection closes
    bool closeConnection = false;  // close after this reply
    bool dropConnection = false;   // close at once, answering nothing
    // When set, nothing is sent before it opens.
    std::shared_ptr<const ReplyGate> gate;
    // When set, writes the whole answer itself, head included (answers a well-behaved server
    // never sends: drip-fed, cut, oversized, malformed); the connection closes after it.
    std::function<void(const RawWriter& out)> raw;
};

// A scripted answer that sends `head`, then each byte of `bytes` alone, `gapMs` apart, the
// whole of `bytes` `repeat` times over; it stops once the peer has gone.
std::function<void(const RawWriter& out)> drip(QByteArray head, QByteArray bytes, int gapMs,
                                               int repeat = 1);

// Runs on one of the server's threads, once per request.
using Handler = std::function<HttpReply(const HttpRequestRecord&)>;

// A handler that answers every request with 200 and `body`, held back by `gate` when given.
Handler answerWith(QByteArray body, std::shared_ptr<const ReplyGate> gate = nullptr);

// An answer of `status` with `body` and its Content-Type.
HttpReply typedReply(QByteArray body, QByteArray contentType = "application/json",
                     int status = 200);

// `size` varied bytes, the same for the same size, so a misplaced or lost byte shows.
QByteArray patternBytes(qint64 size);

// A certificate chain (leaf first) and its private key, both PEM.
struct TlsIdentity {
    QByteArray certificateChainPem;
    QByteArray keyPem;
};

// An HTTP/1.1 server (TLS when given an identity) on 127.0.0.1 and a port of the system's
// choosing. It accepts on its own thread and serves each connection on a thread of its own,
// with keep-alive, so blocking clients and clients driven by an event loop both work against
// it. Every method may be called from any thread.
class LoopbackServer {
public:
    explicit LoopbackServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
    ~LoopbackServer();  // stops accepting, closes every connection and joins every thread

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    quint16 port() const;
    QString baseUrl() const;  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>"

    std::vector<HttpRequestRecord> requests() const;  // in arrival order
    // Blocks the calling thread until at least `count` requests arrived or the time ran out.
    bool waitForRequests(size_t count, int timeoutMs) const;
    int connectionCount() const;
    void setBodyRecordLimit(qint64 bytes);  // default 16 MiB

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace support
