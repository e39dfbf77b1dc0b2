// Costs of the per-request path: log calls, the health report, one dispatch,
// and a whole request from its bytes to the answer's bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "health/detail.hpp"
#include "health/health.hpp"
#include "httpmsg/httpmsg.hpp"
#include "httpserver/session.hpp"
#include "router/router.hpp"
#include "sevrank/log.hpp"

namespace {

// Standard error goes to /dev/null for the whole run: emitted lines cost their
// write(2) but leave the benchmark's own output readable.
const bool kQuietStderr = [] {
  int fd = open("/dev/null", O_WRONLY);
  if (fd >= 0) dup2(fd, STDERR_FILENO);
  return true;
}();

void setLevel(const char* level) {
  setenv("LOG_LEVEL", level, 1);
  sevrank::SetupLogs();
}

class NullWriter final : public httpmsg::ResponseWriter {
 public:
  httpmsg::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override { status_ = status; }
  std::size_t Write(std::string_view body) override {
    benchmark::DoNotOptimize(body.data());
    return body.size();
  }
  void Reset() {
    headers_.Clear();
    status_ = 0;
  }

 private:
  httpmsg::Headers headers_;
  int status_ = 0;
};

void BM_SuppressedLogDebug(benchmark::State& state) {
  setLevel("Info");
  for (auto _ : state) sevrank::LogDebug("Next handler called! (%s)", "id");
}
BENCHMARK(BM_SuppressedLogDebug);

void BM_InfoLineToDevNull(benchmark::State& state) {
  setLevel("Info");
  for (auto _ : state) {
    sevrank::LogInfo("%s %s %s from %s (%s)", "GET", "/health", "HTTP/1.1", "127.0.0.1:45678",
                     "3f0c9a52-7d1e-4b8a-9c3e-5a2b1d4e6f70");
  }
}
BENCHMARK(BM_InfoLineToDevNull);

void BM_HealthCheckAndJson(benchmark::State& state) {
  std::string body;
  for (auto _ : state) {
    body.clear();
    health::appendJson(body, health::healthCheck());
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_HealthCheckAndJson);

void BM_HeapStatistics(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(health::heapBytesInUse());
}
BENCHMARK(BM_HeapStatistics)->Threads(1)->Threads(2)->Threads(8);

void BM_RouterGetHealthAtWarn(benchmark::State& state) {
  setLevel("Warn");
  static const routercore::Router router = router::SetupRouter();
  httpmsg::Request r;
  r.method = "GET";
  r.target = "/health";
  r.path = "/health";
  r.proto = "HTTP/1.1";
  r.remoteAddr = "127.0.0.1:45678";
  NullWriter w;
  for (auto _ : state) {
    w.Reset();
    router.Serve(w, r);
  }
}
BENCHMARK(BM_RouterGetHealthAtWarn);

constexpr std::string_view kGetHealth =
    "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: probe\r\nAccept: */*\r\n\r\n";

// Parsing and framing alone: a handler that writes a fixed body.
void BM_SessionParseAndFrame(benchmark::State& state) {
  httpserver::Session session(
      +[](httpmsg::ResponseWriter& w, const httpmsg::Request&) { w.Write("{}\n"); },
      "127.0.0.1:45678");
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(session.Feed(kGetHealth, out));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGetHealth.size()));
}
BENCHMARK(BM_SessionParseAndFrame);

// One keep-alive request through the whole pipeline at Warn and at the
// default Info (three lines to /dev/null): parse, route, identifier, CORS,
// report, answer.
void BM_SessionGetHealth(benchmark::State& state) {
  setLevel(state.range(0) ? "Info" : "Warn");
  static const routercore::Router router = router::SetupRouter();
  httpserver::Session session(router, "127.0.0.1:45678");
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(session.Feed(kGetHealth, out));
  }
  state.SetLabel(state.range(0) ? "Info" : "Warn");
}
BENCHMARK(BM_SessionGetHealth)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
