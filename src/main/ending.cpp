#include "main/ending.hpp"

#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace ending {
namespace {

// Nothing but _exit: the signal may come while any thread holds any lock (the
// log writer's, the allocator's), so no line is written and no destructor
// runs, as with the default action.
void endNow(int signal) {
  _exit(128 + signal);
}

}  // namespace

void EndOnStopSignals() {
  if (getpid() != 1) return;
  struct sigaction action = {};
  action.sa_handler = endNow;
  sigfillset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace ending
