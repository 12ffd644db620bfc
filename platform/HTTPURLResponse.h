#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <optional>

// An HTTP response head as received: final URL, status code, headers (case-insensitive
// lookup, order kept), MIME type and text encoding name taken from Content-Type, and the
// expected content length (-1 when unknown). Plain value.
class HTTPURLResponse {
public:
    HTTPURLResponse() = default;
    HTTPURLResponse(QUrl url, int statusCode, QList<QPair<QString, QString>> headers);

    const QUrl& URL() const { return url_; }
    int statusCode() const { return status_; }
    const QList<QPair<QString, QString>>& allHeaderFields() const { return headers_; }
    std::optional<QString> valueForHTTPHeaderField(const QString& field) const;

    // Lower-cased "type/subtype" of Content-Type, empty when absent.
    QString MIMEType() const;
    // The "charset" parameter of Content-Type without quotes, empty when absent.
    QString textEncodingName() const;
    // Content-Length read by parseContentLength(), or -1 when absent.
    qint64 expectedContentLength() const;
    // The file name of Content-Disposition, else the last path component, reduced to a safe
    // base name (see safeFileName()), else "unknown".
    QString suggestedFilename() const;

    // A Content-Length field value: decimal digits only (blanks around them allowed) that fit
    // in 64 bits; anything else (sign, fraction, several values, empty) is unknown, -1.
    static qint64 parseContentLength(const QString& value);
    // `name` reduced to a base name that is safe to create in a folder: the part after the
    // last "/" or "\\", without control characters, at most 255 bytes of UTF-8; "", "." and
    // ".." become "unknown".
    static QString safeFileName(const QString& name);

    // The standard reason phrase of a status code ("not found" style, lower case as the
    // platform gives it); "server error" style text for unknown codes.
    static QString localizedStringForStatusCode(int statusCode);

private:
    QUrl url_;
    int status_ = 0;
    QList<QPair<QString, QString>> headers_;
};
