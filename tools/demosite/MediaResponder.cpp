/*
 * Serves one lecture media request over Poco's HTTP server with Basic authorisation, single byte
 * ranges and two injected media faults. respond checks the method, then the credential, then the
 * file name and file, then the Range header, answering 405, 401, 404 or 416 when one fails. Only
 * an authorised request for an existing file reaches the fault handling. A dripped head is written
 * straight to the socket, bypassing the response stream, and a cut body ends with a socket
 * shutdown, both through socketOf.
 */
#include "tools/demosite/MediaResponder.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/StreamSocket.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <sstream>
#include <thread>

using Poco::Net::HTTPResponse;

namespace demosite {

namespace {

bool authorized(const Poco::Net::HTTPServerRequest& request, const QString& credential) {
    const QByteArray header = QByteArray::fromStdString(request.get("Authorization", ""));
    // The scheme name is matched case-sensitively, and the decoded bytes must equal the
    // credential's UTF-8 exactly.
    if (!header.startsWith("Basic ")) {
        return false;
    }
    const auto decoded = QByteArray::fromBase64Encoding(header.mid(6).trimmed(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    return decoded && *decoded == credential.toUtf8();
}

bool plainComponent(const QString& name) {
    // Rejecting separators, "." and ".." keeps the file name inside mediaDir.
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') &&
           !name.contains('\\') && !name.contains(QChar(0));
}

void sendText(HTTPResponse::HTTPStatus status, Poco::Net::HTTPServerResponse& response,
              const std::string& text) {
    response.setStatusAndReason(status);
    response.setContentType("text/plain; charset=utf-8");
    response.setContentLength64(Poco::Int64(text.size()));
    response.send() << text;
}

struct ByteRange {
    qint64 first = 0;
    qint64 last = 0;
};

// A single range of the "Range" header; nullopt when there is none or it is not a single byte
// range (the whole file is sent then); an empty range (last < first) when it cannot be met.
std::optional<ByteRange> parseRange(const std::string& header, qint64 size) {
    // Only one range matches; a list such as "bytes=0-1,5-6" fails the pattern and the whole file
    // is sent.
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*bytes\\s*=\\s*(\\d*)\\s*-\\s*(\\d*)\\s*$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromStdString(header));
    if (!match.hasMatch() || (match.captured(1).isEmpty() && match.captured(2).isEmpty())) {
        return std::nullopt;
    }
    bool ok = true;
    if (match.captured(1).isEmpty()) {
        const qint64 suffix = match.captured(2).toLongLong(&ok);
        // With size 1000, "bytes=-200" gives 800 to 999, a suffix beyond the size starts at 0, and
        // "bytes=-0" is unsatisfiable.
        if (!ok || suffix == 0 || size == 0) return ByteRange{0, -1};
        return ByteRange{std::max<qint64>(0, size - suffix), size - 1};
    }
    const qint64 first = match.captured(1).toLongLong(&ok);
    // An unparsable number is unsatisfiable here, and "bytes=1000-" on a 1000-byte file starts
    // past the end.
    if (!ok || first >= size) return ByteRange{0, -1};
    qint64 last = size - 1;
    if (!match.captured(2).isEmpty()) {
        // A last byte past the end is clamped: "bytes=500-2000" on 1000 bytes gives 500 to 999.
        last = std::min(match.captured(2).toLongLong(&ok), size - 1);
        if (!ok || last < first) return std::nullopt;  // not a valid range: ignore it
    }
    return ByteRange{first, last};
}

// The connection under a request; null when the server is not Poco's own.
Poco::Net::StreamSocket* socketOf(Poco::Net::HTTPServerRequest& request) {
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    return impl ? &impl->socket() : nullptr;
}

// Sends `head` one byte every `gapMs`; false when the client left first.
bool dripHead(Poco::Net::HTTPServerRequest& request, const std::string& head, int gapMs) {
    Poco::Net::StreamSocket* socket = socketOf(request);
    if (!socket) return false;
    try {
        for (char byte : head) {
            if (socket->sendBytes(&byte, 1) != 1) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        }
    } catch (const Poco::Exception&) {
        return false;
    }
    return true;
}

}  // namespace

void MediaResponder::dropConnection(Poco::Net::HTTPServerRequest& request) {
    if (Poco::Net::StreamSocket* socket = socketOf(request)) {
        try {
            // Shutdown errors are swallowed because the client may already be gone.
            socket->shutdown();
        } catch (const Poco::Exception&) {
        }
    }
}

MediaOutcome MediaResponder::respond(Poco::Net::HTTPServerRequest& request,
                                     Poco::Net::HTTPServerResponse& response,
                                     const QString& mediaDir, const QString& fileName,
                                     const QString& credential, const Fault* fault) {
    MediaOutcome outcome;
    const bool head = request.getMethod() == "HEAD";
    if (request.getMethod() != "GET" && !head) {
        response.set("Allow", "GET, HEAD");
        sendText(HTTPResponse::HTTP_METHOD_NOT_ALLOWED, response, "GET or HEAD only\n");
        outcome.status = 405;
        outcome.note = "method not allowed";
        return outcome;
    }
    outcome.authorized = authorized(request, credential);
    if (!outcome.authorized) {
        response.set("WWW-Authenticate", "Basic realm=\"lectures\"");
        sendText(HTTPResponse::HTTP_UNAUTHORIZED, response, "authentication required\n");
        outcome.status = 401;
        outcome.note = request.has("Authorization") ? "wrong credential" : "no credential";
        return outcome;
    }
    QFile file(QDir(mediaDir).filePath(fileName));
    // An empty mediaDir, a directory or an unreadable file all answer 404 like a missing one.
    if (mediaDir.isEmpty() || !plainComponent(fileName) || !QFileInfo(file).isFile() ||
        !file.open(QIODevice::ReadOnly)) {
        sendText(HTTPResponse::HTTP_NOT_FOUND, response, "no such lecture\n");
        outcome.status = 404;
        outcome.note = "no such file";
        return outcome;
    }
    // An empty file with no range gives last -1 and length 0, a 200 with an empty body.
    const qint64 size = file.size();
    response.set("Accept-Ranges", "bytes");
    response.setContentType(fileName.endsWith(".mp4") ? "video/mp4" : "application/octet-stream");
    qint64 first = 0;
    qint64 last = size - 1;
    const std::optional<ByteRange> range = parseRange(request.get("Range", ""), size);
    if (range && range->last < range->first) {
        response.set("Content-Range", "bytes */" + std::to_string(size));
        sendText(HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE, response,
                 "range not satisfiable\n");
        outcome.status = 416;
        return outcome;
    }
    if (range) {
        first = range->first;
        last = range->last;
        response.setStatusAndReason(HTTPResponse::HTTP_PARTIAL_CONTENT);
        response.set("Content-Range", "bytes " + std::to_string(first) + "-" +
                                          std::to_string(last) + "/" + std::to_string(size));
        outcome.status = 206;
    } else {
        response.setStatusAndReason(HTTPResponse::HTTP_OK);
        outcome.status = 200;
    }
    const qint64 length = last - first + 1;
    response.setContentLength64(length);
    // HEAD gets the same status and headers, with the Content-Length of the body it would get, and
    // no body.
    if (head) {
        response.send();
        return outcome;
    }
    if (fault && fault->dripHeadMs > 0) {
        // The head the answer would have sent, status line, headers and blank line.
        std::ostringstream text;
        // write only renders the head into the string stream; nothing reaches the client through
        // the response, and the connection is shut down after the drip so no body follows.
        response.write(text);
        outcome.note = dripHead(request, text.str(), fault->dripHeadMs)
                           ? QStringLiteral("head dripped, no body")
                           : QStringLiteral("the client left before the end");
        dropConnection(request);
        return outcome;
    }
    // The body stops for good at the cut: what lies past it is never sent.
    qint64 sendable = length;
    if (fault && fault->cutAtFraction) {
        const qint64 cut = qint64(double(size) * *fault->cutAtFraction);
        // With size 1000 and fraction 0.5 the cut is byte 500: a range 200 to 999 sends 300 bytes,
        // and a range starting at 600 sends none.
        sendable = std::clamp<qint64>(cut - first, 0, length);
    }
    // Players close connections in the middle of a body when they seek: stop quietly then.
    try {
        std::ostream& out = response.send();
        file.seek(first);
        qint64 remaining = sendable;
        QByteArray buffer;
        // Reads in 64 KiB chunks; a short read or a failed stream leaves remaining above zero.
        while (remaining > 0 && out.good()) {
            buffer = file.read(std::min<qint64>(remaining, 64 * 1024));
            if (buffer.isEmpty()) break;
            out.write(buffer.constData(), buffer.size());
            remaining -= buffer.size();
        }
        out.flush();
        // The cut flag is set only when everything up to the cut went out; Content-Length still
        // announced the full length, and the shutdown ends the body short.
        if (remaining > 0) {
            outcome.note = "the client left before the end";
        } else if (sendable < length) {
            fault->cutDone->store(true);
            dropConnection(request);
            outcome.note =
                QStringLiteral("cut after %1 of %2 bytes").arg(first + sendable).arg(size);
        }
    } catch (const Poco::Exception&) {
        outcome.note = "the client left before the end";
    }
    return outcome;
}

}  // namespace demosite
