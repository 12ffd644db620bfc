#pragma once

#include "tools/demosite/Catalogue.h"
#include "tools/demosite/FaultPlan.h"
#include "tools/demosite/RecordFile.h"
#include "tools/demosite/RequestRules.h"

#include <Poco/Net/HTTPRequestHandler.h>

namespace demosite {

// What every request handler shares: the configuration, the fault counters and the record.
// Lives as long as the server.
struct SiteState {
    Catalogue catalogue;
    FaultPlan faults;
    RecordFile record;
};

// Handles one request of the demo site: routes it by path, opens and checks an enciphered
// request, records it, applies the fault planned for it and answers in the envelope the
// player expects (or serves an image or a lecture's media). Runs on a server thread.
class SiteRequestHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit SiteRequestHandler(SiteState& state);
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    // The images and the lecture media (GET).
    void serveFile(Endpoint endpoint, const QString& path, Poco::Net::HTTPServerRequest& request,
                   Poco::Net::HTTPServerResponse& response, QJsonObject& line);
    // The enciphered POST exchanges.
    void serveExchange(Endpoint endpoint, const QByteArray& body,
                       Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response, QJsonObject& line);

    SiteState& state_;
};

}  // namespace demosite
