// hostagent: serves GET /health and logs the host's Docker containers.
//
// Start-up: the server's threads, then the levelled log, the ".env" file, the
// port and the listener; then, once the first answer has gone out (or a
// moment has passed), the container inventory runs on this thread while the
// server's threads serve, and serving goes on after it. Arguments
// are ignored; standard input and output are never used. SIGINT, SIGTERM and
// SIGHUP end the process at once: by their default action, or, as a PID
// namespace's first process, by the handlers of main/ending.hpp.
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "envfile/envfile.hpp"
#include "health/health.hpp"
#include "httpserver/httpserver.hpp"
#include "main/ending.hpp"
#include "main/inventory.hpp"
#include "result/result.hpp"
#include "router/router.hpp"
#include "sevrank/log.hpp"

namespace {

// Every connection holds a descriptor; the soft limit (often 1024) would cap
// the connections long before the hard limit that the operator granted.
void raiseOpenFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// glibc gives each thread that meets contention an arena of its own. The
// serving threads allocate almost nothing per request, and what they do
// allocate comes from their thread caches first, so more arenas only hold
// more memory: one arena keeps 10 KB less idle and 30-100 KB less after
// load, at no throughput that could be measured (2 and 8 threads, keep-alive
// and a new connection per request). Must run before any thread starts.
void useOneAllocatorArena() {
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace

int main() {
  ending::EndOnStopSignals();
  useOneAllocatorArena();
  using sevrank::LogFatalError;
  using sevrank::LogInfo;

  // The serving threads start first, and wait for the socket and the
  // router: a thread takes 0.1-0.3 ms to be made and running, as long as
  // the log, the .env file and the port together, and it is running by the
  // time the socket opens. 0.15-0.2 ms sooner to the first answer, measured
  // from exec. They need nothing of what the set-up reads.
  const std::unique_ptr<httpserver::Server> server = httpserver::Server::New();
  server->Start(health::UsableProcessors());

  sevrank::SetupLogs();
  LogInfo("Application starting...");
  if (!envfile::LoadEnvFile()) LogFatalError("Failed to load .env file");

  const char* portEnv = std::getenv("PORT");
  const std::string port = portEnv && *portEnv ? portEnv : "8080";
  LogInfo("Application started on port %s", port);

  const routercore::Router router = router::SetupRouter();

  raiseOpenFileLimit();
  result::Result<unsigned short> listening = server->Open(":" + port, router);
  if (!listening) LogFatalError("Failed to start HTTP server: %v", listening.failure());

  // A client that polls for the agent as it starts (a launcher, a
  // readiness probe, a test) is answered before the inventory asks the
  // daemon anything: the inventory is for the log, the answer is what the
  // client waits for. Where the daemon answers from inside that client's
  // own process (a test's stand-in), its work would otherwise delay the
  // answer's reader: 4.8 ms from exec to the first answer against 2.5. When
  // no one asks, the inventory runs 100 ms after the socket opened.
  server->WaitFirstAnswer(std::chrono::milliseconds(100));
  logContainers();

  const std::string stopped = server->Wait();
  LogFatalError("HTTP server stopped: %v", stopped);
}
