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
    // Nullopt when the stream URL is not http or https or has no host: nothing is loaded then.
    // The result carries a secret: never log it.
    std::optional<QString> authUrlStr(const QString& streamUrl) const;
    std::optional<QString> authUrlStr(const QString& streamUrl, const QString& credential) const;

private:
    AuthManager() = default;
};
