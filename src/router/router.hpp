// The request pipeline: the "/health" route behind request identification,
// the CORS headers and the request log line.
#pragma once

#include "httpmsg/httpmsg.hpp"
#include "routercore/routercore.hpp"

namespace router {

// Builds the router that the HTTP server is given as its only handler.
routercore::Router SetupRouter();

// The middlewares, in the order the router applies them (exposed for tests).
httpmsg::Handler identifyRequest(httpmsg::HandlerRef next);
httpmsg::Handler corsCheck(httpmsg::HandlerRef next);
httpmsg::Handler logRequest(httpmsg::HandlerRef next);

}  // namespace router
