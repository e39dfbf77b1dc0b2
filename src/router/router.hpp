// The request pipeline: the "/health" route behind request identification,
// the CORS headers and the request log line.
#pragma once

#include "httpmsg/httpmsg.hpp"
#include "routercore/routercore.hpp"

namespace router {

// SetupRouter builds the router that the HTTP server is given as its only
// handler.
routercore::Router SetupRouter();

// identifyRequest, corsCheck and logRequest are the middlewares, in the
// order the router applies them (declared here for the tests).
httpmsg::Handler identifyRequest(httpmsg::HandlerRef next);
httpmsg::Handler corsCheck(httpmsg::HandlerRef next);
httpmsg::Handler logRequest(httpmsg::HandlerRef next);

}  // namespace router
