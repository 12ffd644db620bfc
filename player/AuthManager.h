#pragma once

#include <QString>

#include <optional>

// Forms the media URL of a lecture: its stream URL with the media credential as user
// information. Stateless. Thread: any.
class AuthManager {
public:
    static AuthManager& instance();

    // The media URL for `streamUrl`, with `credential` ("user:password", as given by
    // ZuvoPlayerUtil::getCredential() when not named) as its user information:
    //   scheme "://" credential "@" host [":" port] "/" path ["?" query]
    // The scheme is lower-cased; user information of the stream URL is replaced; the port
    // and the query are kept; the fragment is dropped; one slash separates host and path ("/"
    // when the stream URL has no path). Characters outside the URL-query set (letters, digits,
    // "-._~", "!$&'()*+,;=", ":@/?") are percent-encoded as UTF-8, and so is a "%" that does not
    // start a valid escape; a valid "%XX" escape is kept as it is.
    // Stream URLs are taken as sites write them: raw spaces, "|", "^", "{", "}", other
    // characters outside the set and non-ASCII letters in the path or query are encoded here.
    // Nullopt only when the stream URL cannot be a web URL (isStreamUrl() is false): nothing is
    // loaded then. The result carries a secret: never log it.
    std::optional<QString> authUrlStr(const QString& streamUrl) const;
    std::optional<QString> authUrlStr(const QString& streamUrl, const QString& credential) const;

    // Whether authUrlStr() makes a media URL of `streamUrl`: an http or https scheme, a host (a
    // name, or an IPv6 address in brackets) and an optional port of at most 65535. Nothing else
    // of it is judged. Linear in its length; any thread.
    static bool isStreamUrl(const QString& streamUrl);

private:
    AuthManager() = default;
};
