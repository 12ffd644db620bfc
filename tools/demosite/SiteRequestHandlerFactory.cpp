#include "tools/demosite/SiteRequestHandlerFactory.h"

namespace demosite {

SiteRequestHandlerFactory::SiteRequestHandlerFactory(SiteState& state) : state_(state) {}

Poco::Net::HTTPRequestHandler* SiteRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest&) {
    // POCO takes ownership of the handler.
    return new SiteRequestHandler(state_);
}

}  // namespace demosite
