// hostagent: serves GET /health and logs the host's Docker containers.
//
// Start-up: the levelled log, the ".env" file, the port, the listener and the
// server's threads; then the container inventory runs on this thread while
// the server's threads serve, and serving goes on after it. Arguments
// are ignored; standard input and output are never used. SIGINT, SIGTERM and
// SIGHUP end the process at once: by their default action, or, as a PID
// namespace's first process, by the handlers of main/ending.hpp.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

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
// more memory, idle and after load, and buy no throughput. Must run before
// any thread starts.
void useOneAllocatorArena() {
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace

int main() {
  ending::EndOnStopSignals();
  useOneAllocatorArena();
  using sevrank::LogFatalError;
  using sevrank::LogInfo;

  sevrank::SetupLogs();
  LogInfo("Application starting...");
  if (!envfile::LoadEnvFile()) LogFatalError("Failed to load .env file");

  const char* portEnv = std::getenv("PORT");
  const std::string port = portEnv && *portEnv ? portEnv : "8080";
  LogInfo("Application started on port %s", port);

  const routercore::Router router = router::SetupRouter();

  raiseOpenFileLimit();
  result::Result<std::unique_ptr<httpserver::Server>> listening =
      httpserver::Server::Listen(":" + port, router);
  if (!listening) LogFatalError("Failed to start HTTP server: %v", listening.failure());
  const std::unique_ptr<httpserver::Server> server = std::move(*listening);
  server->Start(health::UsableProcessors());

  logContainers();

  const std::string stopped = server->Wait();
  LogFatalError("HTTP server stopped: %v", stopped);
}
