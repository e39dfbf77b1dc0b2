/*
 * Builds the router for "/health" and the middlewares that wrap its handler. A matched request
 * first gets an identifier in a derived context, then the CORS headers, then its log line, and
 * only then reaches health::Handle. A middleware passes control on by calling next;
 * identifyRequest and corsCheck can instead answer the request themselves. The identifier travels
 * in the context under kRequestIdKey, so identifyRequest has to run before the two that read it.
 */
#include "router/router.hpp"

#include <cstdlib>
#include <string_view>

#include "health/health.hpp"
#include "reqid/reqid.hpp"
#include "sevrank/log.hpp"

namespace router {
namespace {

using httpmsg::Handler;
using httpmsg::HandlerRef;
using httpmsg::Request;
using httpmsg::ResponseWriter;
using sevrank::LogDebug;
using sevrank::LogInfo;

constexpr std::string_view kRequestIdKey = "requestId";

// The identifier that identifyRequest put in the context. Every request that
// reaches the later middlewares has one; the zero value is a safe stand-in.
const reqid::RequestId& requestIdOf(const Request& r) {
  static const reqid::RequestId kNone{};
  const auto* id = r.context.Value<reqid::RequestId>(kRequestIdKey);
  return id ? *id : kNone;
}

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  // A string_view must not be built from a null pointer, so an unset variable becomes empty text.
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

Handler identifyRequest(HandlerRef next) {
  return [next](ResponseWriter& w, const Request& r) {
    std::optional<reqid::RequestId> id = reqid::Draw(reqid::CurrentSource());
    // Without an identifier the chain stops here: the 500 gets no CORS headers from corsCheck and
    // no line from logRequest.
    if (!id) {
      LogInfo("Failed to generated requestId!");
      w.WriteHeader(500);
      return;
    }
    LogInfo("Assigned UUID to request! (%s)", *id);
    const auto pair = httpmsg::Context::MakePair(r.context, kRequestIdKey, *id);
    const Request identified = r.WithContext(httpmsg::Context::Derive(pair));
    LogDebug("Next handler called! (%s)", *id);
    next(w, identified);
  };
}

Handler corsCheck(HandlerRef next) {
  // Read once per matched request, when its chain is built. The texts stay
  // valid: nothing changes the environment while requests are served.
  struct Cors {
    HandlerRef next;
    std::string_view origins, methods, headers;
    void operator()(ResponseWriter& w, const Request& r) const {
      const reqid::RequestId& id = requestIdOf(r);
      LogInfo("CORS check called... (%s)", id);
      auto& h = w.Header();
      h.Set("Access-Control-Allow-Origin", origins);
      h.Set("Access-Control-Allow-Methods", methods);
      h.Set("Access-Control-Allow-Headers", headers);
      // OPTIONS is answered here with the headers set above, so it reaches neither logRequest nor
      // the route's handler.
      if (r.method == "OPTIONS") {
        LogInfo("Pre flight check OK! (%s)", id);
        w.WriteHeader(200);
        return;
      }
      LogDebug("Next handler called! (%s)", id);
      next(w, r);
    }
  };
  std::string_view origins = env("CORS_ORIGINS");
  std::string_view methods = env("CORS_METHODS");
  std::string_view headers = env("CORS_HEADERS");
  return Cors{next, origins, methods, headers};
}

Handler logRequest(HandlerRef next) {
  return [next](ResponseWriter& w, const Request& r) {
    const reqid::RequestId& id = requestIdOf(r);
    LogInfo("%s %s %s from %s (%s)", r.method, r.target, r.proto, r.remoteAddr, id);
    LogDebug("Next handler called! (%s)", id);
    next(w, r);
  };
}

routercore::Router SetupRouter() {
  routercore::Router r;
  r.Use(identifyRequest);
  r.Use(corsCheck);
  r.Use(logRequest);
  // The router matches the method before it runs any middleware: without OPTIONS in this list a
  // preflight would get 405 and never reach corsCheck.
  r.Handle("/health", health::Handle, {"GET", "OPTIONS"});
  return r;
}

}  // namespace router
