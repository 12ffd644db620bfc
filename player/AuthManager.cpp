#include "player/AuthManager.h"

#include "native/ZuvoPlayerUtil.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

namespace {

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool isUnreservedOrSubDelim(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           QByteArrayView("-._~!$&'()*+,;=").contains(c);
}

// Percent-encodes the UTF-8 bytes of `text` outside the allowed set. With `keepEscapes` a
// valid "%XX" stays as it is (the stream URL is already encoded); any other "%" is encoded.
QString percentEncode(const QString& text, QByteArrayView extraAllowed, bool keepEscapes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const QByteArray bytes = text.toUtf8();
    QByteArray out;
    out.reserve(bytes.size() * 3);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (isUnreservedOrSubDelim(c) || extraAllowed.contains(c) ||
            (keepEscapes && c == '%' && i + 2 < bytes.size() && isHex(bytes[i + 1]) &&
             isHex(bytes[i + 2]))) {
            out.append(c);
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        out.append('%').append(digits[byte >> 4]).append(digits[byte & 0x0F]);
    }
    return QString::fromLatin1(out);
}

// The host of an authority ("[v6]" kept in brackets, names in their ASCII form); empty when
// it is not a host.
QString normalisedHost(const QString& host) {
    if (host.startsWith(u'[')) {
        // The address parser forgives blanks around an address: none may pass into a URL.
        static const QRegularExpression v6(
            QRegularExpression::anchoredPattern(QStringLiteral("\\[[0-9A-Fa-f:.]+\\]")));
        if (!v6.match(host).hasMatch()) return {};
        const QHostAddress address(host.mid(1, host.size() - 2));
        return address.protocol() == QAbstractSocket::IPv6Protocol ? host.toLower() : QString();
    }
    return QString::fromLatin1(QUrl::toAce(host, QUrl::AceTransitionalProcessing));
}

// A stream URL taken apart: its parts as written, the host in its ASCII form.
struct StreamUrl {
    QString scheme;  // lower case
    QString host;
    QString port;  // empty when none
    QString path;  // "/" when none
    std::optional<QString> query;
};

std::optional<StreamUrl> parseStreamUrl(const QString& streamUrl) {
    static const QRegularExpression schemePattern(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*)://"));
    const QString url = streamUrl.section(u'#', 0, 0);  // the fragment never leaves the client
    const QRegularExpressionMatch scheme = schemePattern.match(url);
    if (!scheme.hasMatch()) return std::nullopt;
    StreamUrl parts;
    parts.scheme = scheme.captured(1).toLower();
    if (parts.scheme != u"http" && parts.scheme != u"https") return std::nullopt;

    const QString rest = url.mid(scheme.capturedLength());
    static const QRegularExpression authorityEndPattern(QStringLiteral("[/?]"));
    qsizetype authorityEnd = rest.indexOf(authorityEndPattern);
    if (authorityEnd < 0) authorityEnd = rest.size();
    const QString authority = rest.left(authorityEnd);
    const QString tail = rest.mid(authorityEnd);

    // The stream URL's own user information is replaced by the credential.
    const QString hostAndPort = authority.mid(authority.lastIndexOf(u'@') + 1);
    QString host = hostAndPort;
    const qsizetype bracketEnd = hostAndPort.startsWith(u'[') ? hostAndPort.indexOf(u']') : -1;
    const qsizetype colon = hostAndPort.indexOf(u':', bracketEnd < 0 ? 0 : bracketEnd);
    if (colon >= 0) {
        host = hostAndPort.left(colon);
        parts.port = hostAndPort.mid(colon + 1);
        // Digits only: the number conversions skip blanks and stop at a NUL.
        static const QRegularExpression digits(
            QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,5}")));
        const bool ok = parts.port.isEmpty() ||
                        (digits.match(parts.port).hasMatch() && parts.port.toUInt() <= 65535);
        if (!ok) return std::nullopt;
    }
    parts.host = normalisedHost(host);
    if (parts.host.isEmpty()) return std::nullopt;

    const qsizetype queryStart = tail.indexOf(u'?');
    parts.path = queryStart < 0 ? tail : tail.left(queryStart);
    if (parts.path.isEmpty()) parts.path = QStringLiteral("/");
    if (queryStart >= 0) parts.query = tail.mid(queryStart + 1);
    return parts;
}

}  // namespace

AuthManager& AuthManager::instance() {
    static AuthManager manager;
    return manager;
}

bool AuthManager::isStreamUrl(const QString& streamUrl) {
    return parseStreamUrl(streamUrl).has_value();
}

std::optional<QString> AuthManager::authUrlStr(const QString& streamUrl) const {
    return authUrlStr(streamUrl, ZuvoPlayerUtil::getCredential());
}

std::optional<QString> AuthManager::authUrlStr(const QString& streamUrl,
                                               const QString& credential) const {
    const std::optional<StreamUrl> parts = parseStreamUrl(streamUrl);
    if (!parts) return std::nullopt;
    QString media = parts->scheme + QStringLiteral("://");
    if (!credential.isEmpty()) {
        const qsizetype split = credential.indexOf(u':');
        media += percentEncode(credential.left(split), {}, false);
        if (split >= 0) media += u':' + percentEncode(credential.mid(split + 1), {}, false);
        media += u'@';
    }
    media += parts->host;
    if (!parts->port.isEmpty()) media += u':' + parts->port;
    media += percentEncode(parts->path, ":@/?", true);
    if (parts->query) media += u'?' + percentEncode(*parts->query, ":@/?", true);
    return media;
}
