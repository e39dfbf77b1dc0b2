// A keep-alive request allocates nothing once the connection is warm: the
// session's workspace, the header map's fields and the answer buffer keep
// their storage from one request to the next. Every operator new of this
// test program is counted, so any allocation on the request path shows.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "httpmsg/httpmsg.hpp"
#include "httpserver/session.hpp"

namespace {
std::atomic<long> gNews{0};
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t n) {
  gNews.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
// Not inlined: g++ would see free() meet a pointer from operator new and
// warn of a mismatch that the replacement pair does not have.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

// Sets a header and writes a short body, as the health handler does, with
// nothing of its own to allocate.
void handler(httpmsg::ResponseWriter& w, const httpmsg::Request& r) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Access-Control-Allow-Methods", "GET, OPTIONS");
  w.Write(r.method == "GET" ? "{\"status\":\"a report of some length\"}\n" : "");
}

TEST(SteadyState, KeepAliveRequestsAllocateNothing) {
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"GET with fields",
       "GET /health?x=1 HTTP/1.1\r\nHost: agent:8080\r\nUser-Agent: probe/1.0\r\n"
       "Accept: */*\r\nOrigin: http://example.test\r\n\r\n"},
      {"HTTP/1.0 keep-alive", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
      {"HEAD", "HEAD /health HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"OPTIONS preflight",
       "OPTIONS /health HTTP/1.1\r\nHost: a\r\nAccess-Control-Request-Method: GET\r\n\r\n"},
      {"small body", "POST /health HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"},
  };
  for (const Case& c : cases) {
    httpserver::Session session(handler, "192.0.2.1:1234");
    std::string out;
    out.reserve(64 * 1024);
    auto serveOne = [&] {
      out.clear();
      std::size_t used = session.Feed(c.request, out);
      ASSERT_EQ(used, c.request.size()) << c.name;
      ASSERT_FALSE(session.Closing()) << c.name << ": " << out;
    };
    for (int i = 0; i < 20; ++i) serveOne();  // warm: storage reaches its steady size
    const long before = gNews.load();
    constexpr int kRequests = 2000;
    for (int i = 0; i < kRequests; ++i) serveOne();
    EXPECT_EQ(gNews.load() - before, 0)
        << c.name << ": allocations over " << kRequests << " keep-alive requests";
    EXPECT_NE(out.find("HTTP/1."), std::string::npos) << c.name;
  }
}

// The counter itself works: a request that does allocate is seen.
TEST(SteadyState, TheCountSeesAnAllocation) {
  const long before = gNews.load();
  auto* p = new std::string(100, 'x');
  EXPECT_GT(gNews.load() - before, 0);
  delete p;
}

}  // namespace
