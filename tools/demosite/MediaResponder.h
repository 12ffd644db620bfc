#pragma once

#include "tools/demosite/FaultPlan.h"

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
// ("bytes=a-b", "bytes=a-", "bytes=-n") answered 206 and ranges past the end 416. A media
// fault (Fault::cutAtFraction, Fault::dripHeadMs) shapes the answer to an authorised GET of a
// file: the body stops for good at the cut (the connection closes with the promised length
// unmet; nothing is sent for a range that starts past it), or the head goes out one byte at a
// time and nothing follows.
// Stateless; runs on the server thread handling the request.
class MediaResponder {
public:
    // Answers a GET or HEAD for the file fileName of mediaDir; the credential is the expected
    // "user:password". fileName must be one plain path component. `fault` (may be null) is the
    // fault planned for this request.
    static MediaOutcome respond(Poco::Net::HTTPServerRequest& request,
                                Poco::Net::HTTPServerResponse& response, const QString& mediaDir,
                                const QString& fileName, const QString& credential,
                                const Fault* fault = nullptr);
    // Ends the request's connection at once, whatever has been sent or promised on it.
    static void dropConnection(Poco::Net::HTTPServerRequest& request);
};

}  // namespace demosite
