#include "tests/support/LoopbackServer.h"

#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace support {

// Names match without regard to case and the first match wins. An absent header gives an empty
// array, just as a blank one does.
QByteArray HttpRequestRecord::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

Handler answerWith(QByteArray body, std::shared_ptr<const ReplyGate> gate) {
    // The lambda holds body and gate by value, so every request gets the same body and shares one
    // gate.
    return [body, gate](const HttpRequestRecord&) {
        HttpReply reply;
        reply.body = body;
        reply.gate = gate;
        return reply;
    };
}

HttpReply typedReply(QByteArray body, QByteArray contentType, int status) {
    HttpReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", contentType}};
    reply.body = std::move(body);
    return reply;
}

QByteArray patternBytes(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    // Each byte depends only on its position, so a test can check any range on its own. Examples:
    // positions 0, 1 and 2 give 0, 7 and 14, and at 251 the i / 251 term adds 1, giving (1757 + 1)
    // & 0xff = 222.
    for (qint64 i = 0; i < size; ++i) bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

std::function<void(const RawWriter& out)> drip(QByteArray head, QByteArray bytes, int gapMs,
                                               int repeat) {
    // The head goes out at once; then each byte of bytes goes out alone after a gapMs pause, the
    // whole run repeated repeat times. A failed send or a stopping server ends it early.
    return [head, bytes, gapMs, repeat](const RawWriter& out) {
        if (!out.send(head)) return;
        for (int round = 0; round < repeat; ++round)
            for (char byte : bytes)
                if (!out.pause(gapMs) || !out.send(QByteArray(1, byte))) return;
    };
}

namespace {

QByteArray reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            // Any status not listed gets the phrase "Status".
            return "Status";
    }
}

// One accepted connection: plain or TLS reads and writes with a stop flag checked while waiting.
class Connection {
public:
    Connection(int fd, SSL* ssl, const std::atomic<bool>& stopping)
        : fd_(fd), ssl_(ssl), stopping_(stopping) {}
    ~Connection() {
        if (ssl_) SSL_free(ssl_);
        ::close(fd_);
    }

    bool handshake() {
        // A plain connection has nothing to negotiate.
        if (!ssl_) return true;
        SSL_set_fd(ssl_, fd_);
        while (true) {
            const int rc = SSL_accept(ssl_);
            if (rc == 1) return true;
            const int err = SSL_get_error(ssl_, rc);
            // WANT_READ and WANT_WRITE both wait until the socket is readable (while watching the
            // stop flag) and then retry the accept.
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                if (!waitReadable()) return false;
                continue;
            }
            return false;
        }
    }

    // Reads some bytes; 0 on end of stream, stop or error.
    qint64 read(char* buffer, qint64 size) {
        while (true) {
            // SSL_pending counts bytes OpenSSL has already decrypted and buffered; the socket may
            // show nothing readable while they wait, so it is polled only when there are none.
            if (!(ssl_ && SSL_pending(ssl_) > 0) && !waitReadable()) return 0;
            if (ssl_) {
                const int n = SSL_read(ssl_, buffer, int(size));
                if (n > 0) return n;
                const int err = SSL_get_error(ssl_, n);
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
                return 0;
            }
            const ssize_t n = ::recv(fd_, buffer, size_t(size), 0);
            // EINTR is retried, while a closed peer (0) and any other error both return 0.
            if (n < 0 && errno == EINTR) continue;
            return n > 0 ? n : 0;
        }
    }

    bool write(const QByteArray& data) {
        qint64 sent = 0;
        while (sent < data.size()) {
            // The stop flag is checked between partial writes, so a long body stops part way when
            // the server shuts down. A send blocked on a full buffer is freed by the destructor's
            // shutdown().
            if (stopping_) return false;
            qint64 n;
            if (ssl_) {
                n = SSL_write(ssl_, data.constData() + sent, int(data.size() - sent));
                if (n <= 0) return false;
            } else {
                // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of
                // SIGPIPE.
                n = ::send(fd_, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
            }
            sent += n;
        }
        return true;
    }

    void shutdownBoth() { ::shutdown(fd_, SHUT_RDWR); }

    // Sleeps for ms milliseconds unless the server stops first.
    bool pause(int ms) {
        // Sleeping in 5 ms slices notices a stop within about 5 ms; false means the server is
        // stopping.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (stopping_) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    bool waitReadable() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms timeout bounds how late a stop is seen. A hang-up also makes rc positive,
            // and the read that follows then sees the end of the stream.
            const int rc = ::poll(&p, 1, 50);
            if (rc > 0) return true;
            if (rc < 0 && errno != EINTR) return false;
        }
        return false;
    }

    int fd_;
    SSL* ssl_;
    const std::atomic<bool>& stopping_;
};

}  // namespace

// Owned through a shared_ptr. The accept thread gets a raw pointer, which stays valid because the
// destructor joins that thread first.
struct LoopbackServer::State {
    Handler handler;
    SSL_CTX* tls = nullptr;
    int listenFd = -1;
    quint16 port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<HttpRequestRecord> records;
    std::list<std::thread> workers;
    std::list<int> openFds;
    // Counts every connection accepted so far, not only the open ones; its value before the
    // increment becomes the connection's index.
    int connections = 0;
    // Caps the body bytes kept in each record at 16 MiB; bodyLength still counts all of them.
    qint64 bodyLimit = 16 * 1024 * 1024;

    void acceptLoop();
    void serve(int fd, int index);
    bool readRequest(Connection& c, QByteArray& pending, HttpRequestRecord& record);
    bool sendReply(Connection& c, const HttpRequestRecord& request, const HttpReply& reply,
                   bool& keepAlive);
};

LoopbackServer::LoopbackServer(Handler handler, std::optional<TlsIdentity> tls)
    : state_(std::make_shared<State>()) {
    ::signal(SIGPIPE, SIG_IGN);
    state_->handler = std::move(handler);
    if (tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        BIO* chain = BIO_new_mem_buf(tls->certificateChainPem.constData(),
                                     int(tls->certificateChainPem.size()));
        // The first PEM certificate is the leaf; the rest of the chain is added as extra
        // certificates.
        X509* leaf = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
        if (!leaf || SSL_CTX_use_certificate(ctx, leaf) != 1)
            throw std::runtime_error("bad TLS certificate");
        X509_free(leaf);
        while (X509* extra = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr))
            SSL_CTX_add_extra_chain_cert(ctx, extra);  // the context owns it now
        // Reading past the last certificate leaves a "no start line" error in OpenSSL's error
        // queue; clearing it keeps that error from showing up in later calls.
        ERR_clear_error();
        BIO_free(chain);
        BIO* keyBio = BIO_new_mem_buf(tls->keyPem.constData(), int(tls->keyPem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
        BIO_free(keyBio);
        if (!key || SSL_CTX_use_PrivateKey(ctx, key) != 1) throw std::runtime_error("bad TLS key");
        EVP_PKEY_free(key);
        state_->tls = ctx;
    }

    state_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(state_->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back.
    address.sin_port = 0;
    if (::bind(state_->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state_->listenFd, 128) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t length = sizeof address;
    ::getsockname(state_->listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    state_->port = ntohs(address.sin_port);
    state_->acceptThread = std::thread([state = state_.get()] { state->acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    // The flag is set first, so the accept loop exits within one 50 ms poll and adds no more
    // workers before the list is swapped out.
    state_->stopping = true;
    state_->acceptThread.join();
    std::list<std::thread> workers;
    {
        std::lock_guard lock(state_->mutex);
        // shutdown() wakes workers blocked in recv or send. Workers remove their own fds under the
        // same mutex, so only open sockets are listed.
        for (int fd : state_->openFds) ::shutdown(fd, SHUT_RDWR);
        workers.swap(state_->workers);
    }
    // Workers are joined outside the lock because each one takes it at the end of serve().
    for (auto& worker : workers) worker.join();
    ::close(state_->listenFd);
    if (state_->tls) SSL_CTX_free(state_->tls);
}

quint16 LoopbackServer::port() const {
    return state_->port;
}

QString LoopbackServer::baseUrl() const {
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(state_->tls ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(state_->port);
}

std::vector<HttpRequestRecord> LoopbackServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

bool LoopbackServer::waitForRequests(size_t count, int timeoutMs) const {
    std::unique_lock lock(state_->mutex);
    // Returns true at once when enough records already exist across all connections, and otherwise
    // rechecks on each notify_all from serve(). A record is stored before its reply is sent, so a
    // true result does not mean the reply has gone out.
    return state_->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return state_->records.size() >= count; });
}

int LoopbackServer::connectionCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

void LoopbackServer::setBodyRecordLimit(qint64 bytes) {
    std::lock_guard lock(state_->mutex);
    state_->bodyLimit = bytes;
}

void LoopbackServer::State::acceptLoop() {
    while (!stopping) {
        pollfd p{listenFd, POLLIN, 0};
        // Timeouts and errors both loop, so the stop flag is rechecked at least every 50 ms.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex);
        const int index = connections++;
        openFds.push_back(fd);
        workers.emplace_back([this, fd, index] { serve(fd, index); });
    }
}

void LoopbackServer::State::serve(int fd, int index) {
    {
        Connection connection(fd, tls ? SSL_new(tls) : nullptr, stopping);
        if (connection.handshake()) {
            QByteArray pending;
            bool keepAlive = true;
            while (keepAlive && !stopping) {
                HttpRequestRecord record;
                record.connectionIndex = index;
                // pending carries bytes read past one request over to the next, so requests
                // pipelined on a keep-alive connection are parsed in order.
                if (!readRequest(connection, pending, record)) break;
                // The handler runs on this worker thread before the record is stored, so handlers
                // for different connections may run at the same time.
                const HttpReply reply = handler(record);
                {
                    std::lock_guard lock(mutex);
                    records.push_back(record);
                }
                arrived.notify_all();
                if (!sendReply(connection, record, reply, keepAlive)) break;
            }
        }
        connection.shutdownBoth();
        // The fd leaves openFds under the lock while it is still open, and the Connection closes
        // it only after the lock is released. The destructor therefore never shuts down a number
        // that close() has freed for reuse.
        std::lock_guard lock(mutex);
        openFds.remove(fd);
    }
}

bool LoopbackServer::State::readRequest(Connection& c, QByteArray& pending,
                                        HttpRequestRecord& record) {
    char buffer[65536];
    int headEnd;
    while ((headEnd = pending.indexOf("\r\n\r\n")) < 0) {
        const qint64 n = c.read(buffer, sizeof buffer);
        if (n <= 0) return false;
        pending.append(buffer, int(n));
    }
    const QByteArray head = pending.left(headEnd + 4);
    pending.remove(0, headEnd + 4);
    record.raw = head;
    // Lines are split on "\n" and trimmed, so a header line may end in "\r\n" or a bare "\n"; the
    // head itself must still end with "\r\n\r\n".
    const QList<QByteArray> lines = head.left(headEnd).split('\n');
    // Example: "GET /a?b=1 HTTP/1.1" gives GET, "/a?b=1" and "HTTP/1.1"; a missing part comes out
    // empty.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    record.method = requestLine.value(0);
    record.target = requestLine.value(1);
    record.version = requestLine.value(2);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const int colon = line.indexOf(':');
        // colon > 0 skips lines with no name. Repeated headers are all kept, in order.
        if (colon > 0)
            record.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    qint64 limit;
    {
        // The limit is read once per request, so a setBodyRecordLimit() during a request applies
        // from the next one.
        std::lock_guard lock(mutex);
        limit = bodyLimit;
    }
    // Example: with limit 10 and two pieces of 6 bytes, the first is kept whole, the second only
    // for 4 bytes, and bodyLength ends at 12. raw gets the kept body bytes after the head, without
    // chunk framing.
    auto keep = [&](const QByteArray& bytes) {
        record.bodyLength += bytes.size();
        const qint64 room = limit - record.body.size();
        if (room > 0) {
            const QByteArray kept = bytes.left(int(std::min<qint64>(room, bytes.size())));
            record.body.append(kept);
            record.raw.append(kept);
        }
    };
    // Fills `pending` to at least `size` bytes.
    auto need = [&](qint64 size) {
        while (pending.size() < size) {
            const qint64 n = c.read(buffer, sizeof buffer);
            if (n <= 0) return false;
            pending.append(buffer, int(n));
        }
        return true;
    };

    // The interim 100 Continue goes out before the body is read; a client that waits for it would
    // otherwise hold the body back.
    if (record.header("Expect").compare("100-continue", Qt::CaseInsensitive) == 0)
        c.write("HTTP/1.1 100 Continue\r\n\r\n");

    if (record.header("Transfer-Encoding").toLower().contains("chunked")) {
        while (true) {
            int lineEnd;
            while ((lineEnd = pending.indexOf("\r\n")) < 0)
                if (!need(pending.size() + 1)) return false;
            bool ok = false;
            // The chunk size is hex, and any extension after ";" is dropped: "1a;x=y" gives 26.
            const qint64 size =
                pending.left(lineEnd).split(';').value(0).trimmed().toLongLong(&ok, 16);
            if (!ok) return false;
            pending.remove(0, lineEnd + 2);
            if (size == 0) {
                // Trailers end with an empty line.
                while ((lineEnd = pending.indexOf("\r\n")) < 0)
                    if (!need(pending.size() + 1)) return false;
                pending.remove(0, lineEnd + 2);
                return true;
            }
            // size + 2 covers the chunk data and the CRLF after it, which is removed without being
            // checked.
            if (!need(size + 2)) return false;
            keep(pending.left(int(size)));
            pending.remove(0, int(size) + 2);
        }
    }
    // A missing or unparsable Content-Length gives 0, so the request has no body.
    qint64 remaining = record.header("Content-Length").trimmed().toLongLong();
    while (remaining > 0) {
        if (pending.isEmpty() && !need(1)) return false;
        // Only the pending bytes are taken, so anything beyond this body stays for the next
        // request.
        const int take = int(std::min<qint64>(remaining, pending.size()));
        keep(pending.left(take));
        pending.remove(0, take);
        remaining -= take;
    }
    return true;
}

bool LoopbackServer::State::sendReply(Connection& c, const HttpRequestRecord& request,
                                      const HttpReply& reply, bool& keepAlive) {
    // The delay comes first, then the gate, then the drop, so a dropped reply still waits for
    // both.
    if (reply.delayMs > 0 && !c.pause(reply.delayMs)) return false;
    if (reply.gate)
        while (!reply.gate->isOpen())
            if (!c.pause(5)) return false;
    // Returning false closes the connection without any reply; the request has already been
    // recorded.
    if (reply.dropConnection) return false;
    // A raw reply writes everything itself through the writer, and the connection then closes.
    if (reply.raw) {
        keepAlive = false;
        reply.raw(RawWriter{[&c](const QByteArray& bytes) { return c.write(bytes); },
                            [&c](int ms) { return c.pause(ms); }});
        return false;
    }

    const QByteArray connectionHeader = request.header("Connection").toLower();
    // Example: an HTTP/1.0 request stays open only with "Connection: keep-alive". An HTTP/1.1
    // request stays open unless it says "close" or the reply sets closeConnection or
    // noContentLength, whose body ends with the close.
    keepAlive = !reply.closeConnection && !reply.noContentLength && connectionHeader != "close" &&
                (request.version != "HTTP/1.0" || connectionHeader == "keep-alive");

    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' +
                      (reply.reason.isEmpty() ? reasonPhrase(reply.status) : reply.reason) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) hasLength = true;
    }
    // HEAD, 204 and 304 replies send no body, yet the head still gets the Content-Length of
    // reply.body.
    const bool noBody = request.method == "HEAD" || reply.status == 204 || reply.status == 304;
    // Chunked encoding replaces Content-Length, and one is added only when the handler gave none.
    if (reply.chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else if (!reply.noContentLength && !hasLength)
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    if (!keepAlive) head += "Connection: close\r\n";
    head += "\r\n";

    auto sendBody = [&](const QByteArray& part) {
        if (!reply.chunked) return c.write(part);
        // Example: a 10-byte body with chunkSize 4 goes out as chunks of 4, 4 and 2 bytes.
        for (qsizetype at = 0; at < part.size(); at += reply.chunkSize) {
            const QByteArray chunk = part.mid(at, reply.chunkSize);
            if (!c.write(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n"))
                return false;
        }
        return true;
    };

    if (!c.write(head)) return false;
    if (!noBody) {
        // A stall sends the first half, pauses, then sends the rest; an 11-byte body goes as 5
        // bytes, a pause, then 6 bytes. The chunked terminator follows both halves.
        const QByteArray first =
            reply.stallMs > 0 ? reply.body.left(reply.body.size() / 2) : reply.body;
        if (!sendBody(first)) return false;
        if (reply.stallMs > 0) {
            if (!c.pause(reply.stallMs)) return false;
            if (!sendBody(reply.body.mid(first.size()))) return false;
        }
        if (reply.chunked && !c.write("0\r\n\r\n")) return false;
    }
    // false ends serve()'s loop even though the reply was sent in full.
    return keepAlive;
}

}  // namespace support
