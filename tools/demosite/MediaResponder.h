#pragma once

#include <QString>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
}  // namespace Poco::Net

namespace demosite {

// What a media request came to, for the record file.
struct MediaOutcome {
    int status = 0;
    bool authorized = false;
    QString note;  // why it was refused, or that the client left early; empty otherwise
};

// Serves lecture media files behind HTTP Basic authentication, with single byte ranges
// ("bytes=a-b", "bytes=a-", "bytes=-n") answered 206 and ranges past the end 416.
// Stateless; runs on the server thread handling the request.
class MediaResponder {
public:
    // Answers a GET or HEAD for the file fileName of mediaDir; the credential is the expected
    // "user:password". fileName must be one plain path component.
    static MediaOutcome respond(Poco::Net::HTTPServerRequest& request,
                                Poco::Net::HTTPServerResponse& response, const QString& mediaDir,
                                const QString& fileName, const QString& credential);
};

}  // namespace demosite
