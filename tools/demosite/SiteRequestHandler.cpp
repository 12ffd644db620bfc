#include "tools/demosite/SiteRequestHandler.h"

#include "tools/demosite/Envelope.h"
#include "tools/demosite/MediaResponder.h"
#include "tools/demosite/RequestRules.h"
#include "tools/demosite/SiteImages.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

using Poco::Net::HTTPResponse;

namespace demosite {

namespace {

// The decoded path of a request target, with query dropped and runs of slashes collapsed
// (the player's media URLs put two slashes between host and path).
QString requestPath(const std::string& target) {
    std::string path = target.substr(0, target.find('?'));
    std::string decoded;
    try {
        Poco::URI::decode(path, decoded);
    } catch (const Poco::Exception&) {
        decoded = path;
    }
    QString text = QString::fromStdString(decoded);
    static const QRegularExpression slashes(QStringLiteral("/{2,}"));
    text.replace(slashes, QStringLiteral("/"));
    return text;
}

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

// Closes the connection without any answer.
void dropConnection(Poco::Net::HTTPServerRequest& request) {
    if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request)) {
        try {
            impl->socket().shutdown();
        } catch (const Poco::Exception&) {
        }
    }
}

// The status a fault answers with when it replaces the answer (0: the connection is dropped);
// nullopt when it only delays or refuses.
std::optional<int> replacingStatus(const Fault& fault) {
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
    delay(fault);
    if (fault.drop) {
        dropConnection(request);
    } else if (fault.status != 0) {
        sendBody(response, fault.status, "fault injected by the demo site\n",
                 "text/plain; charset=utf-8");
    } else if (fault.garbage) {
        sendBody(response, 200, *fault.garbage, "text/html; charset=utf-8");
    }
}

QJsonObject refusal(const QString& code, const QString& message) {
    return QJsonObject{{"resultCode", code}, {"errorMsg", message}};
}

}  // namespace

SiteRequestHandler::SiteRequestHandler(SiteState& state) : state_(state) {}

void SiteRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                       Poco::Net::HTTPServerResponse& response) {
    const Catalogue& catalogue = state_.catalogue;
    const QString path = requestPath(request.getURI());
    const QString method = QString::fromStdString(request.getMethod());
    QJsonObject line{{"method", method}, {"path", path}};
    const std::optional<Endpoint> endpoint = RequestRules::endpointForPath(path);

    std::string bodyText;
    Poco::StreamCopier::copyToString(request.stream(), bodyText);
    const QByteArray body = QByteArray::fromStdString(bodyText);

    if (!endpoint) {
        line.insert("endpoint", "unknown");
        line.insert("error", "unknown path");
        line.insert("status", 404);
        state_.record.append(line);
        sendBody(response, 404, "not found\n", "text/plain; charset=utf-8");
        return;
    }
    const QString name = RequestRules::name(*endpoint);
    line.insert("endpoint", name);

    if (!RequestRules::isExchange(*endpoint)) {
        if (*endpoint == Endpoint::Media) {
            line.insert("range", QString::fromStdString(request.get("Range", "")));
        }
        const std::optional<Fault> fault = state_.faults.take(name, QString());
        if (fault) {
            line.insert("fault", fault->describe());
            if (const std::optional<int> status = replacingStatus(*fault)) {
                line.insert("status", *status);
                state_.record.append(line);
                answerWithFault(*fault, request, response);
                return;
            }
            delay(fault);
        }
        if (*endpoint == Endpoint::Media) {
            const MediaOutcome outcome = MediaResponder::respond(
                request, response, catalogue.mediaDir(), path.mid(int(qstrlen("/media/"))),
                catalogue.mediaCredential());
            line.insert("status", outcome.status);
            line.insert("authorized", outcome.authorized);
            // A refused media request is an error; a client leaving early is only noted.
            if (!outcome.note.isEmpty())
                line.insert(outcome.status >= 400 ? "error" : "note", outcome.note);
        } else if (method != "GET" && method != "HEAD") {
            line.insert("status", 405);
            line.insert("error", "method not allowed");
            sendBody(response, 405, "GET only\n", "text/plain; charset=utf-8");
        } else if (*endpoint == Endpoint::LargeImage) {
            line.insert("status", 200);
            if (!sendLargeImage(response, catalogue.largeImageBytes(), method == "HEAD")) {
                line.insert("note", "the client left before the end");
            }
        } else {
            const QByteArray& png =
                *endpoint == Endpoint::Icon ? SiteImages::icon() : SiteImages::splash();
            line.insert("status", 200);
            sendBody(response, 200, method == "HEAD" ? QByteArray() : png, "image/png");
        }
        state_.record.append(line);
        return;
    }

    // An enciphered exchange: the set-up with the built-in password and "AES"; the site option
    // with the built-in password and the site's type; the later ones with the site's key.
    Cipher cipher{QStringLiteral("AES"), std::nullopt};
    if (*endpoint == Endpoint::Manager) {
        cipher.type = catalogue.encryptMethod();
    } else if (*endpoint != Endpoint::Setup) {
        cipher = Cipher{catalogue.encryptMethod(), catalogue.secretKey()};
    }
    line.insert("cipher", cipher.type);
    line.insert("key", cipher.keyName());

    if (method != "POST") {
        line.insert("status", 405);
        line.insert("error", "method not allowed");
        state_.record.append(line);
        response.set("Allow", "POST");
        sendBody(response, 405, "POST only\n", "text/plain; charset=utf-8");
        return;
    }

    QString error;
    std::optional<QJsonObject> opened = Envelope::open(body, cipher, &error);
    if (opened) {
        line.insert("request", *opened);
        if (const std::optional<QString> fault =
                RequestRules::check(*endpoint, *opened, catalogue)) {
            error = *fault;
        }
    } else {
        line.insert("request", QJsonValue::Null);
    }
    if (!error.isEmpty()) {
        line.insert("error", error);
        line.insert("status", 200);
        line.insert("answer", "refused");
        state_.record.append(line);
        sendBody(response, 200, Envelope::seal(refusal("900", "invalid request: " + error), cipher),
                 "text/plain; charset=utf-8");
        return;
    }
    const QJsonObject& in = *opened;
    const std::optional<Fault> fault =
        state_.faults.take(name, RequestRules::detail(*endpoint, in));
    if (fault) {
        line.insert("fault", fault->describe());
        if (const std::optional<int> status = replacingStatus(*fault)) {
            line.insert("status", *status);
            state_.record.append(line);
            answerWithFault(*fault, request, response);
            return;
        }
    }

    QJsonValue answer;
    if (fault && fault->refusal) {
        answer = *fault->refusal;
    } else {
        switch (*endpoint) {
            case Endpoint::Setup:
                answer = catalogue.setupAnswer();
                break;
            case Endpoint::Manager:
                answer = catalogue.siteOptionAnswer();
                break;
            case Endpoint::Course: {
                const std::optional<CourseEntry> course =
                    catalogue.course(in.value("courseId").toString());
                QJsonObject info = course ? course->info : QJsonObject();
                for (const char* key : {"siteId", "courseId", "payId"}) {
                    if (!info.contains(key)) info.insert(key, in.value(key));
                }
                if (!course) line.insert("note", "unknown course");
                answer = info;
                break;
            }
            case Endpoint::Lecture: {
                const std::optional<CourseEntry> course =
                    catalogue.course(in.value("courseId").toString());
                if (!course) line.insert("note", "unknown course");
                answer = course ? course->lectures : QJsonArray();
                break;
            }
            case Endpoint::PlayLog: {
                QJsonObject out = refusal("101", "");
                if (in.value("action").toString() == "prepare") {
                    out.insert("movieLastTime",
                               catalogue.lastPosition(in.value("lectureId").toString()));
                }
                answer = out;
                break;
            }
            case Endpoint::Login: {
                const QString login = in.value("login").toString();
                const bool accepted =
                    catalogue.acceptsUser(in.value("userId").toString(),
                                          in.value("userPass").toString(), login != "false");
                answer = accepted ? refusal("101", "")
                                  : refusal("201", "Unknown user or wrong password.");
                break;
            }
            default:
                answer = refusal("101", "");
                break;
        }
    }
    line.insert("status", 200);
    line.insert("answer", answer.isObject()
                              ? answer.toObject().value("resultCode").toString("object")
                              : "array");
    // Recorded before any delay, so the record keeps the order in which requests arrived.
    state_.record.append(line);
    delay(fault);
    sendBody(response, 200, Envelope::seal(answer, cipher), "text/plain; charset=utf-8");
}

}  // namespace demosite
