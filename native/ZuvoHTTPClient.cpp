#include "native/ZuvoHTTPClient.h"

#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace {

const QString kDomain = QStringLiteral("ZuvoHTTPClient");
constexpr const char* kStringsTable = "ZuvoHTTPClient";
constexpr int kCopyBufferSize = 16384;
// The longest wait for any single step of an exchange.
constexpr qint64 kSilenceLimitMs = 60000;

enum class Method { Post, Get };

QMutex& trustMutex() {
    static QMutex mutex;
    return mutex;
}

QString& trustFile() {
    static QString path;
    return path;
}

// Thrown inside an exchange for failures the library itself does not see.
class ExchangeFailure : public Poco::Exception {
public:
    using Poco::Exception::Exception;
};

Poco::Net::Context::Ptr makeTlsContext() {
    static std::once_flag sslInitialised;
    std::call_once(sslInitialised, [] { Poco::Net::initializeSSL(); });

    const QString caFile = ZuvoHTTPClient::certificateAuthorityFile();
    Poco::Net::Context::Params params;
    // Strict mode: the library skips its host-name check for loopback names when relaxed.
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    params.loadDefaultCAs = caFile.isEmpty();
    params.caLocation = QFile::encodeName(caFile).toStdString();
    params.cipherList = "HIGH:!aNULL:!eNULL:!MD5";
    return new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
}

// The Host header: the host, bracketed when it is an IPv6 literal, and the port unless it is
// the scheme's well-known port.
std::string hostHeader(const Poco::URI& uri) {
    std::string value = uri.getHost();
    if (value.find(':') != std::string::npos) value = "[" + value + "]";
    const Poco::UInt16 wellKnown = uri.getScheme() == "https" ? 443 : 80;
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "literal" + string.
    if (uri.getPort() != wellKnown) value.append(1, ':').append(std::to_string(uri.getPort()));
    return value;
}

// Fills "%@" with the reason and "%ld" with the status in one pass, so that a translation may
// order them freely and a reason holding "%ld" stays as sent.
QString requestFailedText(const QString& reason, int status) {
    const QString format = QCoreApplication::translate(kStringsTable, "Request failed: %@ (%ld)");
    QString text;
    for (qsizetype i = 0; i < format.size(); ++i) {
        if (format.mid(i, 2) == QLatin1String("%@")) {
            text += reason;
            i += 1;
        } else if (format.mid(i, 3) == QLatin1String("%ld")) {
            text += QString::number(status);
            i += 2;
        } else if (format.mid(i, 2) == QLatin1String("%%")) {
            text += QLatin1Char('%');
            i += 1;
        } else {
            text += format.at(i);
        }
    }
    return text;
}

using Clock = std::chrono::steady_clock;

// Reads one answer straight from the connection's socket, so that every wait is bounded by the
// exchange's deadline as well as by the silence limit, and the framing is checked here rather
// than taken on trust: the library's own response streams wait for headers and interim answers
// without a total limit and end a body that breaks off mid-chunk as if it were complete.
class AnswerReader {
public:
    AnswerReader(Poco::Net::StreamSocket& socket, Clock::time_point deadline,
                 std::chrono::milliseconds silence, std::stop_token stop)
        : socket_(socket), deadline_(deadline), silence_(silence), stop_(std::move(stop)) {}

    // The status and headers of the final answer; interim (1xx) answers are skipped, their
    // bytes counted against the header limit with the final head's.
    int readHead(std::string& reason, std::vector<std::pair<std::string, std::string>>& headers) {
        for (;;) {
            const std::string statusLine = readLine();
            // "HTTP/1.x 200 Reason"
            if (statusLine.size() < 12 || statusLine.compare(0, 7, "HTTP/1.") != 0 ||
                statusLine[8] != ' ' || !isDigits(statusLine.substr(9, 3)) ||
                (statusLine.size() > 12 && statusLine[12] != ' '))
                throw ExchangeFailure("malformed status line");
            const int status = std::stoi(statusLine.substr(9, 3));
            reason = statusLine.size() > 13 ? statusLine.substr(13) : std::string();
            headers.clear();
            for (;;) {
                const std::string line = readLine();
                if (line.empty()) break;
                const std::size_t colon = line.find(':');
                if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t')
                    throw ExchangeFailure("malformed header line");
                headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
            }
            if (status >= 200) return status;
        }
    }

    // The body of a 200 answer, framed by its Transfer-Encoding, its Content-Length or the end
    // of the connection; anything cut short, malformed or above the cap fails.
    QByteArray readBody(const std::vector<std::pair<std::string, std::string>>& headers) {
        std::optional<std::string> transferEncoding, contentLength;
        for (const auto& [name, value] : headers) {
            if (Poco::icompare(name, "Transfer-Encoding") == 0) {
                if (transferEncoding) throw ExchangeFailure("repeated Transfer-Encoding");
                transferEncoding = value;
            } else if (Poco::icompare(name, "Content-Length") == 0) {
                if (contentLength && *contentLength != value)
                    throw ExchangeFailure("conflicting Content-Length");
                contentLength = value;
            } else if (Poco::icompare(name, "Content-Encoding") == 0 &&
                       Poco::icompare(value, "identity") != 0) {
                // Nothing was offered; a coded body cannot be read.
                throw ExchangeFailure("unrequested Content-Encoding");
            }
        }
        if (transferEncoding) {
            if (Poco::icompare(*transferEncoding, "chunked") != 0 || contentLength)
                throw ExchangeFailure("unsupported framing");
            return readChunked();
        }
        if (contentLength) {
            if (contentLength->empty() || contentLength->size() > 18 || !isDigits(*contentLength))
                throw ExchangeFailure("malformed Content-Length");
            const qint64 length = std::stoll(*contentLength);
            if (length > ZuvoHTTPClient::MaximumAnswerSize)
                throw ExchangeFailure("answer larger than the accepted size");
            QByteArray body;
            body.reserve(length);
            readExactly(body, length);
            return body;
        }
        QByteArray body;
        do {
            take(body, available());
            if (body.size() > ZuvoHTTPClient::MaximumAnswerSize)
                throw ExchangeFailure("answer larger than the accepted size");
        } while (fill());
        return body;
    }

private:
    static bool isDigits(const std::string& text) {
        return !text.empty() &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    static std::string trim(const std::string& text) {
        const std::size_t first = text.find_first_not_of(" \t");
        if (first == std::string::npos) return {};
        return text.substr(first, text.find_last_not_of(" \t") - first + 1);
    }

    qint64 available() const { return buffer_.size() - position_; }

    void take(QByteArray& into, qint64 count) {
        into.append(buffer_.constData() + position_, count);
        position_ += count;
    }

    // Reads more bytes into the buffer; false at the end of the connection.
    bool fill() {
        if (position_ > 0) {
            buffer_.remove(0, position_);
            position_ = 0;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) throw ExchangeFailure("time limit of the exchange reached");
        const auto wait = std::min(left, silence_);
        socket_.setReceiveTimeout(Poco::Timespan(qint64(wait.count()) * 1000));
        char chunk[kCopyBufferSize];
        // Throws Poco::TimeoutException when the wait runs out.
        const int count = socket_.receiveBytes(chunk, sizeof chunk);
        // A stop request shuts the socket down, which reads as the end of the connection.
        if (stop_.stop_requested()) throw ExchangeFailure("exchange cancelled");
        if (count <= 0) return false;
        buffer_.append(chunk, count);
        return true;
    }

    // One header line without its line end; every head byte counts against the header limit.
    std::string readLine() {
        for (;;) {
            const qsizetype end = buffer_.indexOf('\n', position_);
            if (end >= 0) {
                headBytes_ += end + 1 - position_;
                if (headBytes_ > ZuvoHTTPClient::MaximumHeaderSize)
                    throw ExchangeFailure("answer head too large");
                std::string line(buffer_.constData() + position_, end - position_);
                position_ = end + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            if (headBytes_ + available() > ZuvoHTTPClient::MaximumHeaderSize)
                throw ExchangeFailure("answer head too large");
            if (!fill()) throw ExchangeFailure("answer ended inside its head");
        }
    }

    void readExactly(QByteArray& into, qint64 count) {
        while (count > 0) {
            if (available() == 0 && !fill()) throw ExchangeFailure("answer cut short");
            const qint64 part = std::min(count, available());
            take(into, part);
            count -= part;
        }
    }

    // A line of the chunked framing (size lines, chunk ends, trailers), bounded in length.
    std::string readFramingLine() {
        for (;;) {
            const qsizetype end = buffer_.indexOf('\n', position_);
            if (end >= 0) {
                if (end - position_ > kMaximumFramingLine) break;
                std::string line(buffer_.constData() + position_, end - position_);
                position_ = end + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            if (available() > kMaximumFramingLine) break;
            if (!fill()) throw ExchangeFailure("answer cut short inside its framing");
        }
        throw ExchangeFailure("malformed chunked framing");
    }

    QByteArray readChunked() {
        QByteArray body;
        for (;;) {
            std::string sizeText = readFramingLine();
            sizeText = trim(sizeText.substr(0, sizeText.find(';')));
            const bool hex = !sizeText.empty() && sizeText.size() <= 8 &&
                             std::all_of(sizeText.begin(), sizeText.end(),
                                         [](char c) { return std::isxdigit(uchar(c)) != 0; });
            if (!hex) throw ExchangeFailure("malformed chunk size");
            const qint64 size = std::stoll(sizeText, nullptr, 16);
            if (size == 0) break;
            if (body.size() + size > ZuvoHTTPClient::MaximumAnswerSize)
                throw ExchangeFailure("answer larger than the accepted size");
            readExactly(body, size);
            if (!readFramingLine().empty()) throw ExchangeFailure("malformed chunk end");
        }
        // Trailers, up to the empty line that ends the answer.
        qint64 trailerBytes = 0;
        for (;;) {
            const std::string line = readFramingLine();
            if (line.empty()) return body;
            trailerBytes += qint64(line.size());
            if (trailerBytes > ZuvoHTTPClient::MaximumHeaderSize)
                throw ExchangeFailure("answer trailers too large");
        }
    }

    static constexpr qsizetype kMaximumFramingLine = 4096;

    Poco::Net::StreamSocket& socket_;
    Clock::time_point deadline_;
    std::chrono::milliseconds silence_;
    std::stop_token stop_;
    QByteArray buffer_;
    qsizetype position_ = 0;
    qint64 headBytes_ = 0;
};

std::atomic<qint64>& timeLimitMs() {
    static std::atomic<qint64> limit{60000};
    return limit;
}

// The connection of one exchange, plain or TLS. A stop request shuts its socket down from
// whatever thread asks, which wakes a connect, handshake, send or receive waiting on it; the
// socket is closed only once no stop request can reach it any more.
class Connection {
public:
    Connection(const Poco::Net::SocketAddress& address, const std::stop_token& stop)
        : plain_(address.family()), stop_(stop), abort_(stop, Abort{&plain_}) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects within the wait: a stop that came before the socket was connected finds
    // nothing to shut down, and the wait sees it.
    void connect(const Poco::Net::SocketAddress& address, Clock::time_point giveUp) {
        plain_.connectNB(address);
        waitFor(Poco::Net::Socket::SELECT_WRITE | Poco::Net::Socket::SELECT_ERROR, giveUp,
                "connection timed out");
        if (const int code = plain_.impl()->socketError())
            throw ExchangeFailure("connection failed", code);
        plain_.setBlocking(true);
        throwIfStopped();
    }

    // Runs the TLS handshake over the connected socket, checking the server's chain and name.
    // The handshake ends by `giveUp` however slowly the server sends its part, and each wait
    // in it within `silence`.
    void startTls(const std::string& host, Clock::time_point giveUp,
                  std::chrono::milliseconds silence) {
        // On a non-blocking socket attach() leaves the handshake to the steps below.
        plain_.setBlocking(false);
        secure_ = Poco::Net::SecureStreamSocket::attach(plain_, host, makeTlsContext());
        for (;;) {
            const int step = secure_->completeHandshake();
            if (step == 1) break;
            int mode = 0;
            if (step == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ)
                mode = Poco::Net::Socket::SELECT_READ;
            else if (step == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE)
                mode = Poco::Net::Socket::SELECT_WRITE;
            else
                throw ExchangeFailure("TLS handshake failed");
            waitFor(mode | Poco::Net::Socket::SELECT_ERROR,
                    std::min(giveUp, Clock::now() + silence), "TLS handshake timed out");
        }
        secure_->verifyPeerCertificate();
        // The TLS layer waits out a blocking socket's timeouts itself (it asks the plain one).
        plain_.setBlocking(true);
        throwIfStopped();
    }

    // Sends all of `bytes`, each wait bounded by `wait`.
    void sendAll(const std::string& bytes, std::chrono::milliseconds wait) {
        Poco::Net::StreamSocket& out = socket();
        out.setSendTimeout(Poco::Timespan(qint64(wait.count()) * 1000));
        for (std::size_t sent = 0; sent < bytes.size();) {
            const int count = out.sendBytes(bytes.data() + sent, int(bytes.size() - sent));
            if (count <= 0) throw ExchangeFailure("request could not be sent");
            sent += std::size_t(count);
        }
        throwIfStopped();
    }

    Poco::Net::StreamSocket& socket() {
        return secure_ ? static_cast<Poco::Net::StreamSocket&>(*secure_) : plain_;
    }

private:
    struct Abort {
        Poco::Net::StreamSocket* socket;
        void operator()() const noexcept {
            try {
                socket->shutdown();
            } catch (...) {
                // Not connected yet: connect() sees the request.
            }
        }
    };

    void throwIfStopped() const {
        if (stop_.stop_requested()) throw ExchangeFailure("exchange cancelled");
    }

    // Waits until the socket is ready for `mode`, looking at the stop request at least every
    // 100 ms; throws `timeout` once `giveUp` has passed.
    void waitFor(int mode, Clock::time_point giveUp, const char* timeout) {
        for (;;) {
            throwIfStopped();
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now());
            if (left.count() <= 0) throw ExchangeFailure(timeout);
            const auto slice = std::min(left, std::chrono::milliseconds(100));
            if (plain_.poll(Poco::Timespan(qint64(slice.count()) * 1000), mode)) return;
        }
    }

    Poco::Net::StreamSocket plain_;
    std::optional<Poco::Net::SecureStreamSocket> secure_;
    std::stop_token stop_;
    // Last, so that it goes first: no stop request reaches the socket once it is closing.
    std::stop_callback<Abort> abort_;
};

std::optional<QByteArray> exchange(Method method, const QUrl& url, const QByteArray& data,
                                   std::optional<Error>* error,
                                   std::optional<std::chrono::milliseconds> callLimit,
                                   const std::stop_token& stop) {
    try {
        if (stop.stop_requested()) throw ExchangeFailure("exchange cancelled");
        const Poco::URI uri(url.toString(QUrl::FullyEncoded).toStdString());
        if (uri.getHost().empty()) throw ExchangeFailure("URL without a host");
        const bool tls = uri.getScheme() == "https";
        if (!tls && uri.getScheme() != "http") throw ExchangeFailure("unsupported scheme");

        // One deadline for the whole exchange, from the connection to the last body byte; the
        // silence limit bounds each single wait within it.
        auto limit = std::chrono::milliseconds(timeLimitMs().load());
        if (callLimit) limit = std::max(std::chrono::milliseconds(1), std::min(limit, *callLimit));
        const auto deadline = Clock::now() + limit;
        const auto silence = std::min(limit, std::chrono::milliseconds(kSilenceLimitMs));

        // Name resolution is the library's own, and no stop request ends it.
        const Poco::Net::SocketAddress address(uri.getHost(), uri.getPort());
        Connection connection(address, stop);
        connection.connect(address, std::min(deadline, Clock::now() + silence));
        if (tls) connection.startTls(uri.getHost(), deadline, silence);

        Poco::Net::HTTPRequest request;  // HTTP/1.0 by default
        request.setMethod(method == Method::Post ? Poco::Net::HTTPRequest::HTTP_POST
                                                 : Poco::Net::HTTPRequest::HTTP_GET);
        // An empty path is sent as "/", also when a query follows it.
        std::string target = uri.getPathAndQuery();
        if (target.empty() || target.front() == '?') target.insert(target.begin(), '/');
        request.setURI(target);
        request.setHost(hostHeader(uri));
        std::ostringstream out;
        if (method == Method::Post) {
            Poco::Net::HTMLForm form;  // URL encoding
            form.set("p", QString::fromUtf8(data).toStdString());
            form.prepareSubmit(request);
            request.setKeepAlive(false);
            request.write(out);
            form.write(out);
        } else {
            request.setKeepAlive(false);
            request.write(out);
        }
        connection.sendAll(out.str(), silence);
        if (Clock::now() >= deadline) throw ExchangeFailure("time limit of the exchange reached");

        AnswerReader reader(connection.socket(), deadline, silence, stop);
        std::string reason;
        std::vector<std::pair<std::string, std::string>> headers;
        const int status = reader.readHead(reason, headers);
        if (status == 200) return reader.readBody(headers);
        // A refusal is what counts: its body is not read.
        if (error) {
            *error = Error(kDomain, -1011,
                           {{Error::LocalizedDescriptionKey,
                             requestFailedText(QString::fromStdString(reason), status)},
                            {Error::FailingURLErrorKey, url}});
        }
        return std::nullopt;
    } catch (...) {
        // Every failure of the exchange, whatever its type, ends here.
    }
    if (error) {
        *error =
            Error(kDomain, 0,
                  {{Error::LocalizedDescriptionKey,
                    method == Method::Post ? QStringLiteral("failed to process http post request")
                                           : QStringLiteral("failed to process http get request")},
                   {Error::FailingURLErrorKey, url}});
    }
    return std::nullopt;
}

}  // namespace

std::optional<QByteArray> ZuvoHTTPClient::postToUrl(const QUrl& url, const QByteArray& data,
                                                    std::optional<Error>* error,
                                                    std::optional<std::chrono::milliseconds> limit,
                                                    std::stop_token stop) {
    return exchange(Method::Post, url, data, error, limit, stop);
}

std::optional<QByteArray> ZuvoHTTPClient::getFromUrl(const QUrl& url, std::optional<Error>* error,
                                                     std::stop_token stop) {
    return exchange(Method::Get, url, {}, error, std::nullopt, stop);
}

void ZuvoHTTPClient::setCertificateAuthorityFile(const QString& pemPath) {
    QMutexLocker lock(&trustMutex());
    trustFile() = pemPath;
}

QString ZuvoHTTPClient::certificateAuthorityFile() {
    QMutexLocker lock(&trustMutex());
    return trustFile();
}

void ZuvoHTTPClient::setTimeLimit(std::chrono::milliseconds limit) {
    timeLimitMs() = limit.count() > 0 ? qint64(limit.count()) : 60000;
}

std::chrono::milliseconds ZuvoHTTPClient::timeLimit() {
    return std::chrono::milliseconds(timeLimitMs().load());
}
