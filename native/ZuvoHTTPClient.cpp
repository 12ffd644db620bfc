#include "native/ZuvoHTTPClient.h"

#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/URI.h>

#include <istream>
#include <memory>
#include <mutex>

namespace {

const QString kDomain = QStringLiteral("ZuvoHTTPClient");
constexpr const char* kStringsTable = "ZuvoHTTPClient";
constexpr std::streamsize kCopyBufferSize = 8192;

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
    if (uri.getPort() != wellKnown) value += ":" + std::to_string(uri.getPort());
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

// Reads a 200 answer's body to its end; fails once it passes the cap, on a read error, or when
// it ends short of its Content-Length.
QByteArray readBody(std::istream& in, const Poco::Net::HTTPResponse& response) {
    const Poco::Int64 announced = response.getContentLength64();
    if (announced > ZuvoHTTPClient::MaximumAnswerSize) {
        throw ExchangeFailure("answer larger than the accepted size");
    }
    QByteArray body;
    char buffer[kCopyBufferSize];
    while (in) {
        in.read(buffer, sizeof buffer);
        const std::streamsize count = in.gcount();
        if (count <= 0) break;
        if (body.size() + count > ZuvoHTTPClient::MaximumAnswerSize) {
            throw ExchangeFailure("answer larger than the accepted size");
        }
        body.append(buffer, count);
    }
    // The library's stream buffers turn socket failures into a bad stream, not an exception.
    if (in.bad()) throw ExchangeFailure("answer could not be read");
    if (announced != Poco::Net::HTTPMessage::UNKNOWN_CONTENT_LENGTH && body.size() != announced) {
        throw ExchangeFailure("answer shorter than its Content-Length");
    }
    return body;
}

// Reads and drops the body of a refused answer, at most up to the cap. The refusal is what
// counts, so a body that breaks off changes nothing.
void dropBody(std::istream& in) {
    char buffer[kCopyBufferSize];
    qint64 total = 0;
    try {
        while (in && total <= ZuvoHTTPClient::MaximumAnswerSize) {
            in.read(buffer, sizeof buffer);
            if (in.gcount() <= 0) break;
            total += in.gcount();
        }
    } catch (...) {
    }
}

std::optional<QByteArray> exchange(Method method, const QUrl& url, const QByteArray& data,
                                   std::optional<Error>* error) {
    try {
        const Poco::URI uri(url.toString(QUrl::FullyEncoded).toStdString());
        if (uri.getHost().empty()) throw ExchangeFailure("URL without a host");

        std::unique_ptr<Poco::Net::HTTPClientSession> session;
        if (uri.getScheme() == "http") {
            session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
        } else if (uri.getScheme() == "https") {
            session = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(),
                                                                      makeTlsContext());
        } else {
            throw ExchangeFailure("unsupported scheme");
        }

        Poco::Net::HTTPRequest request;  // HTTP/1.0 by default
        request.setMethod(method == Method::Post ? Poco::Net::HTTPRequest::HTTP_POST
                                                 : Poco::Net::HTTPRequest::HTTP_GET);
        // An empty path is sent as "/", also when a query follows it.
        std::string target = uri.getPathAndQuery();
        if (target.empty() || target.front() == '?') target.insert(0, "/");
        request.setURI(target);
        request.setHost(hostHeader(uri));

        if (method == Method::Post) {
            Poco::Net::HTMLForm form;  // URL encoding
            form.set("p", QString::fromUtf8(data).toStdString());
            form.prepareSubmit(request);
            std::ostream& out = session->sendRequest(request);
            form.write(out);
        } else {
            session->sendRequest(request);
        }

        Poco::Net::HTTPResponse response;
        std::istream& in = session->receiveResponse(response);
        if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK) {
            return readBody(in, response);
        }
        dropBody(in);
        if (error) {
            *error = Error(kDomain, -1011,
                           {{Error::LocalizedDescriptionKey,
                             requestFailedText(QString::fromStdString(response.getReason()),
                                               static_cast<int>(response.getStatus()))},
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
                                                    std::optional<Error>* error) {
    return exchange(Method::Post, url, data, error);
}

std::optional<QByteArray> ZuvoHTTPClient::getFromUrl(const QUrl& url, std::optional<Error>* error) {
    return exchange(Method::Get, url, {}, error);
}

void ZuvoHTTPClient::setCertificateAuthorityFile(const QString& pemPath) {
    QMutexLocker lock(&trustMutex());
    trustFile() = pemPath;
}

QString ZuvoHTTPClient::certificateAuthorityFile() {
    QMutexLocker lock(&trustMutex());
    return trustFile();
}
