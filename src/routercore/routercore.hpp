// A request router: path cleaning with redirect, exact path and method
// matching, default 404 and 405 answers, and a middleware list applied to
// every matched request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "httpmsg/httpmsg.hpp"

namespace routercore {

// cleanPath gives the clean form of a path: one slash for each run of
// slashes, "." segments removed, ".." segments removed with the segment
// before them, a trailing slash kept when the path had one, "/" for the empty
// path.
std::string cleanPath(std::string_view path);

// isCleanPath says whether cleanPath(path) == path, without building anything.
bool isCleanPath(std::string_view path) noexcept;

// appendEscapedPath appends `path` with every byte outside letters, digits
// and @-._~$&+,/:;= written as %XX (upper-case hexadecimal).
void appendEscapedPath(std::string& out, std::string_view path);

// Router sends each request to the route of its path, or answers it itself.
class Router {
 public:
  // Use adds a middleware; middlewares wrap every matched request, the first
  // registered outermost.
  void Use(httpmsg::Middleware middleware);
  // Handle adds a route for an exact path, restricted to the given methods
  // (compared exactly).
  void Handle(std::string path, httpmsg::HandlerFunc handler, std::vector<std::string> methods);

  // Serve answers one request: a redirect to the clean path, the route's
  // handler behind the middlewares, 404 or 405.
  void Serve(httpmsg::ResponseWriter& w, const httpmsg::Request& r) const;
  void operator()(httpmsg::ResponseWriter& w, const httpmsg::Request& r) const { Serve(w, r); }

 private:
  struct Route {
    std::string path;
    httpmsg::HandlerFunc handler;
    std::vector<std::string> methods;
  };
  void runChain(std::size_t depth, httpmsg::HandlerRef next, httpmsg::ResponseWriter& w,
                const httpmsg::Request& r) const;

  std::vector<httpmsg::Middleware> middlewares_;
  std::vector<Route> routes_;
};

}  // namespace routercore
