// Feeds arbitrary text as a lecture's stream URL to the media URL former and checks what the
// media player would be handed: nothing, or an http(s) URL that a strict parser takes, that
// carries the credential as its user information and nothing outside the URL character set,
// whose escapes are all valid, and that comes out unchanged when formed again (no escape is
// ever encoded twice).

#include "player/AuthManager.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <cstdlib>

namespace {

const QString kCredential = QStringLiteral("fuzzviewer01:Xy3Zw4Vu5Ts6Rq7P");

void check(bool condition) {
    if (!condition) std::abort();
}

bool isHex(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

bool allowed(QChar c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
           QStringView(u"-._~!$&'()*+,;=:@/?[]%").contains(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString stream = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<QString> media = AuthManager::instance().authUrlStr(stream, kCredential);
    if (!media) return 0;

    check(media->startsWith(QStringLiteral("http://") + kCredential + u'@') ||
          media->startsWith(QStringLiteral("https://") + kCredential + u'@'));
    for (qsizetype i = 0; i < media->size(); ++i) {
        const QChar c = media->at(i);
        check(allowed(c));
        if (c == u'%')
            check(i + 2 < media->size() && isHex(media->at(i + 1)) && isHex(media->at(i + 2)));
    }
    const QUrl url(*media, QUrl::StrictMode);
    check(url.isValid());
    check(url.scheme() == u"http" || url.scheme() == u"https");
    check(!url.host().isEmpty());
    check(url.userInfo(QUrl::FullyEncoded) == kCredential);
    check(!url.hasFragment());
    check(AuthManager::instance().authUrlStr(*media, kCredential) == media);
    return 0;
}
