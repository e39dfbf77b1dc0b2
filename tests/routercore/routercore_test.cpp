/*
 * Tests path cleaning, path escaping and the router's choice between running a route's chain and
 * answering 301, 404 or 405 itself. The middlewares first and second note in the shared gTrace
 * when they wrap a handler and when they run, so one list shows both orders. The trace must be
 * cleared before each step that is checked.
 */
#include "routercore/routercore.hpp"

#include <gtest/gtest.h>

#include "httpmsg/testing.hpp"

namespace {

using httpmsg::Recorder;
using httpmsg::Request;

// A doubled slash at the end shrinks to one, but a final "." or ".." leaves none: "/health//"
// gives "/health/" and "/a/b/.." gives "/a". At the root ".." stays there, and "..." is an
// ordinary name.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"health", "/health"},
      {"/health", "/health"},
      {"//health", "/health"},
      {"/health//", "/health/"},
      {"/health/", "/health/"},
      {"/health/.", "/health"},
      {"/./health", "/health"},
      {"/x/../health", "/health"},
      {"/../health", "/health"},
      {"/a/b/../../..", "/"},
      {"/a/./b/", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/..", "/"},
      {"/.", "/"},
      {"a/../..", "/"},
      {"/a//b///c", "/a/b/c"},
      {"/...", "/..."},
      {"/a/../../b/", "/b/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routercore::cleanPath(c.in), c.out) << c.in;
    // A cleaned path must clean to itself, or the target of a redirect would be redirected again.
    EXPECT_EQ(routercore::cleanPath(routercore::cleanPath(c.in)), c.out) << "idempotent: " << c.in;
    EXPECT_EQ(routercore::isCleanPath(c.in), c.out == std::string_view(c.in)) << c.in;
  }
}

TEST(EscapedPath, KeepsPathCharactersAndEscapesTheRest) {
  std::string out;
  routercore::appendEscapedPath(out, "/a-z.A_Z~0$&+,/:;=@");
  EXPECT_EQ(out, "/a-z.A_Z~0$&+,/:;=@");
  // appendEscapedPath adds to what the string already holds.
  out.clear();
  routercore::appendEscapedPath(out, std::string("/a b?c%d#\x7f\xc3\xa9\"", 13));
  EXPECT_EQ(out, "/a%20b%3Fc%25d%23%7F%C3%A9%22");
}

void hello(httpmsg::ResponseWriter& w, const Request&) {
  w.Write("hello");
}

std::vector<std::string> gTrace;

// Notes "wrap" at once, while the chain is being built, and "run" only when the returned handler
// is called.
httpmsg::Handler tracer(char name, httpmsg::HandlerRef next) {
  gTrace.push_back(std::string("wrap ") + name);
  return [name, next](httpmsg::ResponseWriter& w, const Request& r) {
    gTrace.push_back(std::string("run ") + name);
    next(w, r);
  };
}
httpmsg::Handler first(httpmsg::HandlerRef next) {
  return tracer('1', next);
}
httpmsg::Handler second(httpmsg::HandlerRef next) {
  return tracer('2', next);
}

Request get(std::string_view path, std::string_view method = "GET") {
  Request r;
  r.method = method;
  r.path = path;
  r.target = path;
  r.proto = "HTTP/1.1";
  return r;
}

TEST(Router, BuildsTheChainFromTheLastMiddlewareAndRunsTheFirstOutermost) {
  routercore::Router router;
  router.Use(first);
  router.Use(second);
  router.Handle("/hello", hello, {"GET"});
  // Cleared after Handle, yet "wrap" entries are expected below: the chain is built while serving,
  // not at registration.
  gTrace.clear();
  Recorder rec;
  router.Serve(rec, get("/hello"));
  EXPECT_EQ(rec.body(), "hello");
  EXPECT_EQ(gTrace, (std::vector<std::string>{"wrap 2", "wrap 1", "run 1", "run 2"}));

  // Unmatched requests run no middleware.
  gTrace.clear();
  Recorder notFound, notAllowed, moved;
  router.Serve(notFound, get("/other"));
  router.Serve(notAllowed, get("/hello", "POST"));
  router.Serve(moved, get("//hello"));
  EXPECT_TRUE(gTrace.empty());
  EXPECT_EQ(notFound.status(), 404);
  EXPECT_EQ(notFound.body(), "404 page not found\n");
  EXPECT_EQ(*notFound.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*notFound.headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(notAllowed.status(), 405);
  EXPECT_TRUE(notAllowed.body().empty());
  EXPECT_TRUE(notAllowed.headers().empty());
  EXPECT_EQ(moved.status(), 301);
  EXPECT_EQ(*moved.headers().Get("Location"), "/hello");
}

TEST(Router, RedirectKeepsTheQueryAndAnAbsoluteFormsSchemeAndHost) {
  routercore::Router router;
  router.Handle("/hello", hello, {"GET"});
  // Cleans to "/hello/", which has no route but is still the redirect's target. The query is
  // passed on as received, so %20 isn't escaped twice.
  Request r = get("/a b/../hello/");
  r.scheme = "http";
  r.host = "example.test:8080";
  r.hasQuery = true;
  r.rawQuery = "x=%20y";
  Recorder rec;
  router.Serve(rec, r);
  EXPECT_EQ(rec.status(), 301);
  EXPECT_EQ(*rec.headers().Get("Location"), "http://example.test:8080/hello/?x=%20y");
  EXPECT_TRUE(rec.body().empty());
}

}  // namespace
