#pragma once

#include "tools/demosite/SiteRequestHandler.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>

namespace demosite {

// Makes one SiteRequestHandler per request, all sharing the site's state. Called on server
// threads; the state outlives the factory.
class SiteRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit SiteRequestHandlerFactory(SiteState& state);
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest& request) override;

private:
    SiteState& state_;
};

}  // namespace demosite
