/*
 * Handles each HTTP request to the demo site and writes exactly one record line for it.
 * handleRequest reads the whole body, maps the path to an endpoint and passes it to serveFile for
 * images and media, or to serveExchange for enciphered POST exchanges. Both take a fault from the
 * shared plan in SiteState: a fault may replace the answer (drop, status or garbage), delay it, or
 * put a refusal in its place; otherwise the catalogue supplies the answer. Exchanges are recorded
 * before their delay and answer; files are recorded after the answer is sent.
 */
#include "tools/demosite/SiteRequestHandler.h"

#include "tools/demosite/Envelope.h"
#include "tools/demosite/MediaResponder.h"
#include "tools/demosite/RequestRules.h"
#include "tools/demosite/SiteImages.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <thread>

using Poco::Net::HTTPResponse;

namespace demosite {

namespace {

// The decoded path of a request target, with query dropped and runs of slashes collapsed
// (the player's media URLs put two slashes between host and path).
QString requestPath(const std::string& target) {
    // The query is cut before decoding, so an encoded '?' stays part of the path; when decoding
    // throws, the undecoded path is used as it is.
    std::string path = target.substr(0, target.find('?'));
    std::string decoded;
    try {
        Poco::URI::decode(path, decoded);
    } catch (const Poco::Exception&) {
        decoded = path;
    }
    QString text = QString::fromStdString(decoded);
    // Collapsed after decoding, so encoded slashes collapse too: "//media//a.mp4" becomes
    // "/media/a.mp4".
    static const QRegularExpression slashes(QStringLiteral("/{2,}"));
    text.replace(slashes, QStringLiteral("/"));
    return text;
}

// Status, type and exact length are set before send(), which writes the head; the body follows on
// the stream it returns.
void sendBody(Poco::Net::HTTPServerResponse& response, int status, const QByteArray& body,
              const std::string& type) {
    response.setStatusAndReason(HTTPResponse::HTTPStatus(status));
    response.setContentType(type);
    response.setContentLength64(body.size());
    response.send().write(body.constData(), body.size());
}

// An oversized image: the PNG signature and then zeros, `size` bytes in all, streamed.
// False when the client left before the end (as one that caps its download does).
bool sendLargeImage(Poco::Net::HTTPServerResponse& response, qint64 size, bool head) {
    // For HEAD only the head goes out, with the full length. Writing stops as soon as the stream
    // fails, which is how a client that closed early shows. Example: 200000 bytes is 8 signature
    // bytes, three 65536-byte blocks of zeros, then 3384 more.
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.setContentType("image/png");
    response.setContentLength64(size);
    try {
        std::ostream& out = response.send();
        if (head) return true;
        const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
        out.write(signature.constData(), std::min<qint64>(size, signature.size()));
        const QByteArray zeros(64 * 1024, '\0');
        for (qint64 left = size - signature.size(); left > 0 && out.good(); left -= zeros.size()) {
            out.write(zeros.constData(), std::min<qint64>(left, zeros.size()));
        }
        out.flush();
        return out.good();
    } catch (const Poco::Exception&) {
        return false;
    }
}

// The status a fault answers with when it replaces the answer (0: the connection is dropped);
// nullopt when it only delays or refuses.
std::optional<int> replacingStatus(const Fault& fault) {
    // Tested in this order, so a fault with drop and a status drops, and a status wins over
    // garbage; a fault with only a delay or a refusal gives nullopt.
    if (fault.drop) return 0;
    if (fault.status != 0) return fault.status;
    if (fault.garbage) return 200;
    return std::nullopt;
}

void delay(const std::optional<Fault>& fault) {
    if (fault && fault->delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
    }
}

// Answers in place of the site as the fault says (after its delay).
void answerWithFault(const Fault& fault, Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response) {
    // The delay comes first, so the client waits before it sees the drop, the error status or the
    // garbage.
    delay(fault);
    if (fault.drop) {
        // Closes the connection without any answer.
        MediaResponder::dropConnection(request);
    } else if (fault.status != 0) {
        sendBody(response, fault.status, "fault injected by the demo site\n",
                 "text/plain; charset=utf-8");
    } else if (fault.garbage) {
        sendBody(response, 200, *fault.garbage, "text/html; charset=utf-8");
    }
}

// Notes the fault in the record line; when the fault replaces the answer, records the line
// with that status, answers as the fault says and returns true.
bool answeredByFault(const Fault& fault, RecordFile& record, Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response, QJsonObject& line) {
    // The fault is noted even when it does not replace the answer; the caller must then append the
    // line itself. A replacing fault's line is appended before its delay, keeping arrival order in
    // the record.
    line.insert("fault", fault.describe());
    const std::optional<int> status = replacingStatus(fault);
    if (!status) return false;
    line.insert("status", *status);
    record.append(line);
    answerWithFault(fault, request, response);
    return true;
}

QJsonObject result(const QString& code, const QString& message) {
    return QJsonObject{{"resultCode", code}, {"errorMsg", message}};
}

// The site's answer to a well-formed request; notes for the record go into `line`.
QJsonValue answerFor(Endpoint endpoint, const QJsonObject& in, const Catalogue& catalogue,
                     QJsonObject& line) {
    switch (endpoint) {
        case Endpoint::Setup:
            return catalogue.setupAnswer();
        case Endpoint::Manager:
            return catalogue.siteOptionAnswer();
        // An unknown course still answers an object, holding only siteId, courseId and payId
        // copied from the request; keys the catalogue info already has are never overwritten.
        case Endpoint::Course: {
            const std::optional<CourseEntry> course =
                catalogue.course(in.value("courseId").toString());
            if (!course) line.insert("note", "unknown course");
            QJsonObject info = course ? course->info : QJsonObject();
            // The player reads these three back when it deletes the course.
            for (const char* key : {"siteId", "courseId", "payId"}) {
                if (!info.contains(key)) info.insert(key, in.value(key));
            }
            return info;
        }
        case Endpoint::Lecture: {
            const std::optional<CourseEntry> course =
                catalogue.course(in.value("courseId").toString());
            if (!course) line.insert("note", "unknown course");
            // An unknown course gives an empty lecture list, not an error code.
            return course ? course->lectures : QJsonArray();
        }
        case Endpoint::PlayLog: {
            QJsonObject out = result("101", "");
            // Only "prepare" gets the position to resume from; the running actions get a bare
            // "101".
            if (in.value("action").toString() == "prepare") {
                out.insert("movieLastTime",
                           catalogue.lastPosition(in.value("lectureId").toString()));
            }
            return out;
        }
        case Endpoint::Login: {
            // A logout ("false") needs no password.
            const bool accepted = catalogue.acceptsUser(in.value("userId").toString(),
                                                        in.value("userPass").toString(),
                                                        in.value("login").toString() != "false");
            return accepted ? result("101", "") : result("201", "Unknown user or wrong password.");
        }
        default:
            // BookMark and Delete always succeed.
            return result("101", "");
    }
}

}  // namespace

SiteRequestHandler::SiteRequestHandler(SiteState& state) : state_(state) {}

void SiteRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                       Poco::Net::HTTPServerResponse& response) {
    // The body is read in full for every request, including unknown paths, though only exchanges
    // use it.
    const QString path = requestPath(request.getURI());
    QJsonObject line{{"method", QString::fromStdString(request.getMethod())}, {"path", path}};
    std::string body;
    Poco::StreamCopier::copyToString(request.stream(), body);

    const std::optional<Endpoint> endpoint = RequestRules::endpointForPath(path);
    if (!endpoint) {
        line.insert("endpoint", "unknown");
        line.insert("error", "unknown path");
        line.insert("status", 404);
        state_.record.append(line);
        sendBody(response, 404, "not found\n", "text/plain; charset=utf-8");
        return;
    }
    line.insert("endpoint", RequestRules::name(*endpoint));
    if (RequestRules::isExchange(*endpoint)) {
        serveExchange(*endpoint, QByteArray::fromStdString(body), request, response, line);
    } else {
        serveFile(*endpoint, path, request, response, line);
    }
}

void SiteRequestHandler::serveFile(Endpoint endpoint, const QString& path,
                                   Poco::Net::HTTPServerRequest& request,
                                   Poco::Net::HTTPServerResponse& response, QJsonObject& line) {
    const Catalogue& catalogue = state_.catalogue;
    const QString method = line.value("method").toString();
    if (endpoint == Endpoint::Media) {
        line.insert("range", QString::fromStdString(request.get("Range", "")));
    }
    const QString mediaFile =
        endpoint == Endpoint::Media ? path.mid(int(qstrlen("/media/"))) : QString();
    // mediaFile, the path after "/media/", is what the fault plan matches for media; it is empty
    // for images.
    const std::optional<Fault> fault = state_.faults.take(RequestRules::name(endpoint), mediaFile);
    if (fault) {
        if (answeredByFault(*fault, state_.record, request, response, line)) return;
        // A fault that does not replace the answer only delays it here; for media it is then
        // passed on to MediaResponder, which applies any cut or drip.
        delay(fault);
    }
    if (endpoint == Endpoint::Media) {
        const MediaOutcome outcome =
            MediaResponder::respond(request, response, catalogue.mediaDir(), mediaFile,
                                    catalogue.mediaCredential(), fault ? &*fault : nullptr);
        line.insert("status", outcome.status);
        line.insert("authorized", outcome.authorized);
        // A refused media request is an error; a client leaving early is only noted.
        if (!outcome.note.isEmpty())
            line.insert(outcome.status >= 400 ? "error" : "note", outcome.note);
    } else if (method != "GET" && method != "HEAD") {
        line.insert("status", 405);
        line.insert("error", "method not allowed");
        response.set("Allow", "GET, HEAD");
        sendBody(response, 405, "GET only\n", "text/plain; charset=utf-8");
    } else if (endpoint == Endpoint::LargeImage) {
        line.insert("status", 200);
        // Recorded as 200 before streaming; a client that leaves early is only a note, not an
        // error.
        if (!sendLargeImage(response, catalogue.largeImageBytes(), method == "HEAD")) {
            line.insert("note", "the client left before the end");
        }
    } else {
        const QByteArray& png =
            endpoint == Endpoint::Icon ? SiteImages::icon() : SiteImages::splash();
        line.insert("status", 200);
        // HEAD sends the head with the real PNG length and no body.
        if (method == "HEAD") {
            response.setContentType("image/png");
            response.setContentLength64(png.size());
            response.send();
        } else {
            sendBody(response, 200, png, "image/png");
        }
    }
    // Appended after the answer, so for large images and media the line is written only once the
    // transfer ends.
    state_.record.append(line);
}

void SiteRequestHandler::serveExchange(Endpoint endpoint, const QByteArray& body,
                                       Poco::Net::HTTPServerRequest& request,
                                       Poco::Net::HTTPServerResponse& response, QJsonObject& line) {
    const Catalogue& catalogue = state_.catalogue;
    // The set-up with the built-in password and "AES"; the site option with the built-in
    // password and the site's type; the later exchanges with the site's type and key.
    Cipher cipher{QStringLiteral("AES"), std::nullopt};
    if (endpoint == Endpoint::Manager) {
        cipher.type = catalogue.encryptMethod();
    } else if (endpoint != Endpoint::Setup) {
        cipher = Cipher{catalogue.encryptMethod(), catalogue.secretKey()};
    }
    line.insert("cipher", cipher.type);
    line.insert("key", cipher.keyName());

    // The cipher is recorded before the method check, so even a refused GET line shows the cipher
    // that would apply; the 405 answer is plain text, not sealed.
    if (line.value("method").toString() != "POST") {
        line.insert("status", 405);
        line.insert("error", "method not allowed");
        state_.record.append(line);
        response.set("Allow", "POST");
        sendBody(response, 405, "POST only\n", "text/plain; charset=utf-8");
        return;
    }

    QString error;
    // A body that cannot be opened records "request" as null, keeps the error Envelope gives and
    // skips the rule check.
    const std::optional<QJsonObject> in = Envelope::open(body, cipher, &error);
    line.insert("request", in ? QJsonValue(*in) : QJsonValue(QJsonValue::Null));
    if (in) {
        error = RequestRules::check(endpoint, *in, catalogue).value_or(QString());
    }
    // A refused request still answers HTTP 200 with a sealed resultCode "900", so the player reads
    // it as a site answer; no fault is taken for it.
    if (!error.isEmpty()) {
        line.insert("error", error);
        line.insert("status", 200);
        line.insert("answer", "refused");
        state_.record.append(line);
        sendBody(response, 200, Envelope::seal(result("900", "invalid request: " + error), cipher),
                 "text/plain; charset=utf-8");
        return;
    }

    // The fault is matched on the name, detail and subject, so a plan can aim, for example, at the
    // "finish" play log of one lecture only.
    const std::optional<Fault> fault =
        state_.faults.take(RequestRules::name(endpoint), RequestRules::detail(endpoint, *in),
                           RequestRules::subject(endpoint, *in));
    if (fault && answeredByFault(*fault, state_.record, request, response, line)) return;
    // A refusal fault sends its own object instead of the catalogue's answer; answerFor is then
    // skipped, so none of its notes reach the line.
    const QJsonValue answer = fault && fault->refusal ? QJsonValue(*fault->refusal)
                                                      : answerFor(endpoint, *in, catalogue, line);
    line.insert("status", 200);
    // Records the object's resultCode, "object" when it has no string resultCode, or "array" for a
    // lecture list; a failed login records "201".
    line.insert("answer", answer.isObject()
                              ? answer.toObject().value("resultCode").toString("object")
                              : "array");
    // Recorded before any delay, so the record keeps the order in which requests arrived.
    state_.record.append(line);
    delay(fault);
    sendBody(response, 200, Envelope::seal(answer, cipher), "text/plain; charset=utf-8");
}

}  // namespace demosite
