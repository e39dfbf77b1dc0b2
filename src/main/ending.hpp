// How the process ends on an interrupt, termination or hang-up signal: at
// once, with no log line, open connections cut and nothing shut down in
// order. Their default action does that, except in the first process of a
// PID namespace (a container run without an init): the kernel delivers no
// signal whose action is the default to it, so `docker stop`, a pod's delete
// or `kill` would be ignored until the grace period runs out.
#pragma once

namespace ending {

// As its namespace's first process (pid 1), the agent catches SIGINT,
// SIGTERM and SIGHUP and ends itself with 128 plus the signal's number, the
// status that a shell or a container engine gives a process that such a
// signal ended. Anywhere else it leaves the default actions as they are.
void EndOnStopSignals();

}  // namespace ending
