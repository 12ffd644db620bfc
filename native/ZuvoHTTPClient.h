#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>
#include <stop_token>

// A small blocking HTTP client for single exchanges (HTTP/1.0, one connection a call, no
// keep-alive, no redirections, no retries). "http" URLs go over plain TCP and "https" URLs
// over TLS with the server's certificate chain and host name checked; both connect to the
// URL's port (else the scheme's well-known port). Calls share nothing and may run on several
// threads at once; each blocks its caller until the answer is read, at most for the exchange's
// time limit (60 seconds from the start of the connection to the last byte of the answer, however
// slowly the server sends), and fails after 60 seconds without any byte arriving.
//
// Cancelling: a call given a stop token ends as soon as another thread requests the stop,
// whatever it is waiting for (connection, TLS handshake, sending, the answer): its socket is
// shut down and the call fails with code 0. A call whose stop was requested before it began
// connects nowhere. Only the name resolution before the connection is not cut short.
//
// Failures are Error values of domain "ZuvoHTTPClient":
//   -1011  the server answered with a status other than 200. Description: the strings-table
//          ("ZuvoHTTPClient") text of "Request failed: %@ (%ld)" filled with the server's reason
//          phrase and the status number. The answer's body is dropped.
//   0      the exchange could not be completed: unusable URL or scheme other than http/https,
//          name resolution, connection, TLS handshake or certificate check, time-out or time
//          limit reached, malformed answer (status line, headers, a Content-Length that is not
//          a plain number, chunked framing, a Content-Encoding other than identity), a head
//          (interim 1xx answers included) longer than MaximumHeaderSize, an answer cut short of
//          its Content-Length or before its last chunk, a body longer than
//          MaximumAnswerSize, or a stop request. Description: "failed to process http post request"
//          or "failed to process http get request".
// Both carry the given URL under Error::FailingURLErrorKey.
class ZuvoHTTPClient {
public:
    // Largest answer body accepted (16 MiB); a longer one fails with code 0.
    static constexpr qint64 MaximumAnswerSize = 16 * 1024 * 1024;
    // Largest answer head accepted (64 KiB), interim answers included.
    static constexpr qint64 MaximumHeaderSize = 64 * 1024;

    // POSTs the form "p=<data>" ("application/x-www-form-urlencoded", with Content-Length):
    // `data` is read as UTF-8 text (invalid sequences become U+FFFD) and form-encoded, so the
    // "+", "/" and "=" of base64 text are sent as %2B, %2F and %3D. Returns the body of a 200
    // answer (empty data for an empty body); on failure returns nullopt and writes *error when
    // `error` is not null (it is left untouched on success). A `limit` bounds this exchange
    // to the shorter of it and timeLimit() (a caller that shares one limit among several steps
    // passes what is left); nullopt: timeLimit() alone. A stop requested through `stop` ends
    // the call at once (see Cancelling).
    static std::optional<QByteArray> postToUrl(
        const QUrl& url, const QByteArray& data, std::optional<Error>* error,
        std::optional<std::chrono::milliseconds> limit = std::nullopt, std::stop_token stop = {});

    // GETs the URL, with no body; results, failures and `stop` as for postToUrl().
    static std::optional<QByteArray> getFromUrl(const QUrl& url, std::optional<Error>* error,
                                                std::stop_token stop = {});

    // The certificate authorities that "https" exchanges trust. Empty (the default) means the
    // system's trust store; otherwise the path of a PEM file whose certificates are trusted
    // instead of the system store (tests use this to trust their own authority). Applies to
    // the calls that start after it. Thread-safe.
    static void setCertificateAuthorityFile(const QString& pemPath);
    static QString certificateAuthorityFile();

    // The time limit of each exchange, from its start to the last byte of the answer (60 s
    // by default; zero or less restores the default). Applies to the calls that start after
    // it. Thread-safe.
    static void setTimeLimit(std::chrono::milliseconds limit);
    static std::chrono::milliseconds timeLimit();
};
