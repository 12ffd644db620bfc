/*
 * Reads an HTTP response head held as a URL, a status code and an ordered list of header pairs.
 * Every reader of Content-Type, Content-Length or Content-Disposition goes through
 * valueForHTTPHeaderField(), which rescans the list on each call, so nothing is cached. The static
 * helpers parseContentLength() and safeFileName() hold the parsing rules, so they can also be
 * applied to values that come from elsewhere.
 */
#include "platform/HTTPURLResponse.h"

#include <QFileInfo>

HTTPURLResponse::HTTPURLResponse(QUrl url, int statusCode, QList<QPair<QString, QString>> headers)
    : url_(std::move(url)), status_(statusCode), headers_(std::move(headers)) {}

// Case-insensitive linear scan in stored order; when a field is repeated, the first pair wins and
// later ones are never seen.
std::optional<QString> HTTPURLResponse::valueForHTTPHeaderField(const QString& field) const {
    for (const auto& [name, value] : headers_)
        if (name.compare(field, Qt::CaseInsensitive) == 0) return value;
    return std::nullopt;
}

QString HTTPURLResponse::MIMEType() const {
    const QString type =
        valueForHTTPHeaderField(QStringLiteral("Content-Type")).value_or(QString());
    // Keeps what comes before the first ';', trimmed and lower-cased: "Text/HTML; charset=UTF-8"
    // becomes "text/html", and a missing header gives an empty string.
    return type.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
}

QString HTTPURLResponse::textEncodingName() const {
    const QString type =
        valueForHTTPHeaderField(QStringLiteral("Content-Type")).value_or(QString());
    const auto params = type.split(QLatin1Char(';'));
    // Starts at 1 because part 0 is the media type itself; parameters are matched by a
    // case-insensitive prefix after trimming.
    for (int i = 1; i < params.size(); ++i) {
        const QString param = params[i].trimmed();
        if (param.startsWith(QLatin1String("charset="), Qt::CaseInsensitive)) {
            // 8 is the length of "charset="; a quoted value such as "\"utf-8\"" loses one pair of
            // quotes, while a lone quote character (size 1) is kept as it is.
            QString value = param.mid(8).trimmed();
            if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) &&
                value.endsWith(QLatin1Char('"')))
                value = value.mid(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

qint64 HTTPURLResponse::expectedContentLength() const {
    const auto length = valueForHTTPHeaderField(QStringLiteral("Content-Length"));
    if (!length) return -1;
    return parseContentLength(*length);
}

qint64 HTTPURLResponse::parseContentLength(const QString& value) {
    const QString digits = value.trimmed();
    // Trimming accepts " 1024 " as 1024. Eighteen nines is below 2^63, so the loop below cannot
    // overflow; any value of 19 or more digits is reported as unknown.
    if (digits.isEmpty() || digits.size() > 18) return -1;  // 18 digits always fit in 63 bits
    qint64 length = 0;
    for (const QChar c : digits) {
        // Any non-digit, as in "+5", "1.5" or "10, 10", makes the whole value unknown.
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return -1;
        length = length * 10 + (c.unicode() - '0');
    }
    return length;
}

QString HTTPURLResponse::safeFileName(const QString& name) {
    // Cuts at the last separator of either kind: "a/b\\c.txt" gives "c.txt", and a name that ends
    // in a separator gives "", which becomes "unknown" below.
    QString base = name.section(QLatin1Char('/'), -1).section(QLatin1Char('\\'), -1);
    base.removeIf([](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
    // At most 255 UTF-8 bytes. A UTF-16 unit is at least one byte, so cut to 255 units first;
    // then shorten while over, never ending on the first half of a surrogate pair.
    base.truncate(255);
    // Each pass chops one unit, so the loop ends at the latest when the string is empty; removing
    // a trailing high surrogate also repairs a pair split by truncate().
    while (base.toUtf8().size() > 255 || (!base.isEmpty() && base.back().isHighSurrogate()))
        base.chop(1);
    // A path such as "x/.." reduces to ".." and lands here as well.
    if (base.isEmpty() || base == QLatin1String(".") || base == QLatin1String(".."))
        return QStringLiteral("unknown");
    return base;
}

QString HTTPURLResponse::suggestedFilename() const {
    // Takes the text after the first "filename=" up to the next ';': with `attachment;
    // filename="report.pdf"` this gives report.pdf once the quotes are removed.
    if (const auto disposition = valueForHTTPHeaderField(QStringLiteral("Content-Disposition"))) {
        const int at = disposition->indexOf(QLatin1String("filename="), 0, Qt::CaseInsensitive);
        if (at >= 0) {
            QString name = disposition->mid(at + 9).section(QLatin1Char(';'), 0, 0).trimmed();
            name.remove(QLatin1Char('"'));
            name = safeFileName(name);
            // A header name that reduces to "unknown", the literal name included, falls back to
            // the last component of the URL path, which may itself give "unknown".
            if (name != QLatin1String("unknown")) return name;
        }
    }
    return safeFileName(url_.path());
}

QString HTTPURLResponse::localizedStringForStatusCode(int statusCode) {
    switch (statusCode) {
        case 100:
            return QStringLiteral("continue");
        case 101:
            return QStringLiteral("switching protocols");
        case 200:
            return QStringLiteral("no error");
        case 201:
            return QStringLiteral("created");
        case 202:
            return QStringLiteral("accepted");
        case 203:
            return QStringLiteral("non-authoritative information");
        case 204:
            return QStringLiteral("no content");
        case 205:
            return QStringLiteral("reset content");
        case 206:
            return QStringLiteral("partial content");
        case 300:
            return QStringLiteral("multiple choices");
        case 301:
            return QStringLiteral("moved permanently");
        case 302:
            return QStringLiteral("found");
        case 303:
            return QStringLiteral("see other");
        case 304:
            return QStringLiteral("not modified");
        case 305:
            return QStringLiteral("needs proxy");
        case 307:
            return QStringLiteral("temporarily redirected");
        case 308:
            return QStringLiteral("permanent redirect");
        case 400:
            return QStringLiteral("bad request");
        case 401:
            return QStringLiteral("unauthorized");
        case 402:
            return QStringLiteral("payment required");
        case 403:
            return QStringLiteral("forbidden");
        case 404:
            return QStringLiteral("not found");
        case 405:
            return QStringLiteral("method not allowed");
        case 406:
            return QStringLiteral("unacceptable");
        case 407:
            return QStringLiteral("proxy authentication required");
        case 408:
            return QStringLiteral("request timed out");
        case 409:
            return QStringLiteral("conflict");
        case 410:
            return QStringLiteral("no longer exists");
        case 411:
            return QStringLiteral("length required");
        case 412:
            return QStringLiteral("precondition failed");
        case 413:
            return QStringLiteral("request too large");
        case 414:
            return QStringLiteral("requested URL too long");
        case 415:
            return QStringLiteral("unsupported media type");
        case 416:
            return QStringLiteral("requested range not satisfiable");
        case 417:
            return QStringLiteral("expectation failed");
        case 500:
            return QStringLiteral("internal server error");
        case 501:
            return QStringLiteral("unimplemented");
        case 502:
            return QStringLiteral("bad gateway");
        case 503:
            return QStringLiteral("service unavailable");
        case 504:
            return QStringLiteral("gateway timed out");
        case 505:
            return QStringLiteral("unsupported version");
        default:
            break;
    }
    // Codes without a phrase of their own are grouped by hundred: 306 gives "redirected" and 418
    // gives "client error"; anything below 100, or 506 and up, ends in "server error".
    if (statusCode >= 100 && statusCode < 200) return QStringLiteral("informational");
    if (statusCode >= 200 && statusCode < 300) return QStringLiteral("success");
    if (statusCode >= 300 && statusCode < 400) return QStringLiteral("redirected");
    if (statusCode >= 400 && statusCode < 500) return QStringLiteral("client error");
    return QStringLiteral("server error");
}
