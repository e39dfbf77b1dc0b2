#include "routercore/routercore.hpp"

namespace routercore {
namespace {

// Pops the last segment of `out` (which starts with "/"), keeping the root.
void popSegment(std::string& out) {
  auto slash = out.rfind('/');
  out.resize(slash == 0 ? 1 : slash);
}

bool isLastSegmentDotDot(const std::string& out) {
  return out.size() >= 3 && out.compare(out.size() - 3, 3, "/..") == 0;
}

void redirect(httpmsg::ResponseWriter& w, const httpmsg::Request& r, std::string_view clean) {
  std::string location;
  location.reserve(r.scheme.size() + r.host.size() + clean.size() + r.rawQuery.size() + 8);
  if (!r.scheme.empty() || !r.host.empty()) {
    location.append(r.scheme).append("://").append(r.host);
  }
  appendEscapedPath(location, clean);
  if (r.hasQuery) location.append("?").append(r.rawQuery);
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

void notFound(httpmsg::ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  // Walk the segments; `out` always holds a clean path without trailing slash
  // (except the root).
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    i = end;
    if (seg == ".") continue;
    if (seg == "..") {
      if (out.size() > 1 && !isLastSegmentDotDot(out)) {
        popSegment(out);
        continue;
      }
      if (out.size() == 1) continue;  // ".." right after the root
    }
    if (out.size() > 1) out.push_back('/');
    out.append(seg);
  }
  if (!path.empty() && path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

bool isCleanPath(std::string_view path) noexcept {
  if (path.empty() || path[0] != '/') return false;
  // Every segment must be non-empty (no "//") and neither "." nor "..". A
  // trailing slash is clean: it ends an empty last segment, which is allowed.
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    bool last = end == path.size();
    if (seg.empty() && !last) return false;
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

void appendEscapedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("@-._~$&+,/:;=").find(ch) != std::string_view::npos;
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

void Router::Use(httpmsg::Middleware middleware) {
  middlewares_.push_back(middleware);
}

void Router::Handle(std::string path, httpmsg::HandlerFunc handler,
                    std::vector<std::string> methods) {
  routes_.push_back(Route{std::move(path), handler, std::move(methods)});
}

void Router::runChain(std::size_t depth, httpmsg::HandlerRef next, httpmsg::ResponseWriter& w,
                      const httpmsg::Request& r) const {
  if (depth == 0) {
    next(w, r);
    return;
  }
  // Wrap from the last middleware to the first; the chain lives on this stack
  // for this request only, and is complete before its outermost handler runs.
  httpmsg::Handler wrapped = middlewares_[depth - 1](next);
  runChain(depth - 1, httpmsg::HandlerRef(wrapped), w, r);
}

void Router::Serve(httpmsg::ResponseWriter& w, const httpmsg::Request& r) const {
  // The common case is a clean path: check it before building anything.
  if (!isCleanPath(r.path)) {
    redirect(w, r, cleanPath(r.path));
    return;
  }
  const Route* pathMatch = nullptr;
  for (const Route& route : routes_) {
    if (route.path != r.path) continue;
    pathMatch = &route;
    for (const std::string& m : route.methods) {
      if (m == r.method) {
        runChain(middlewares_.size(), route.handler, w, r);
        return;
      }
    }
  }
  if (pathMatch) {
    w.WriteHeader(405);
    return;
  }
  notFound(w);
}

}  // namespace routercore
