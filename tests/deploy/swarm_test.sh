#!/usr/bin/env bash
# swarm_test.sh IMAGE_CONTEXT_DIR PRIVATE_DOCKERD_SCRIPT STACK_FILE
# deploy/stack.yaml deployed with `docker stack deploy` on a one-node swarm of
# a private dockerd: the global service reaches one running task per node on
# the host's network, with the socket mounted read-only and its group; the
# task answers GET /health and turns healthy; when its agent is killed (by the
# pid the daemon reports for the task's container) the restart policy starts a
# new task, which answers and turns healthy in turn. Removing the stack and
# leaving the swarm leave nothing behind.
#
# The swarm stays private: in the daemon's network namespace (the fixture's),
# its manager and gossip ports on 127.0.0.1 only, a data path port nothing
# else holds, the gateway bridge that swarm wants under a name of this run's
# own (not docker_gwbridge, which a machine's own swarm would use), and no
# ingress network (a service on the host's network needs none; it would open
# the data path port on every address).
#
# Exit 77 (skipped) where this machine lacks what a private dockerd or a
# bridge needs.
set -euo pipefail
context=$1
pd=$2
stack_file=$3
. "$(dirname "$0")/dockerd_fixture.sh"
fixture_start swarm "$pd"

stack=hagent$$
service=${stack}_hostagent
port=$(free_port) || fail "no free port"
manager_port=$(free_port) || fail "no free port"
data_port=$(free_port) || fail "no free port"
gid=$(stat -c %g "$socket")
bridge=hagw$$
# The stack file's settings, as for Compose.
stack_() {
  env DOCKER_GID="$gid" HOSTAGENT_PORT="$port" DOCKER_SOCKET="$socket" DOCKER_API_VERSION=1.41 \
    HOSTAGENT_HEALTH_INTERVAL=1s bash "$pd" cli "$socket" "$@"
}

# The gateway bridge first: swarm init takes a docker_gwbridge that exists.
# Whether this machine lets anyone make a bridge, asked in a network
# namespace of this test's own.
unshare --net ip link add hagent-probe type bridge >"$tmp/bridge.log" 2>&1 ||
  skip "no rights to make a bridge here (ip link add type bridge in a new network namespace): $(tail -1 "$tmp/bridge.log")"
docker_ network create --driver bridge -o com.docker.network.bridge.name="$bridge" \
  -o com.docker.network.bridge.enable_icc=false \
  -o com.docker.network.bridge.enable_ip_masquerade=false docker_gwbridge >"$tmp/gw.log" 2>&1 ||
  fail "the private dockerd did not make the gateway bridge: $(tail -3 "$tmp/gw.log")"
on_exit in_net ip link delete "$bridge"
on_exit docker_ network rm docker_gwbridge
timeout 60 bash "$pd" cli "$socket" swarm init --advertise-addr "127.0.0.1:$manager_port" \
  --listen-addr "127.0.0.1:$manager_port" --data-path-port "$data_port" >"$tmp/init.log" 2>&1 ||
  fail "swarm mode did not start on the private dockerd: $(tail -3 "$tmp/init.log")"
on_exit docker_ swarm leave --force
# It asks before removing the routing mesh's network.
echo y | docker_ network rm ingress >"$tmp/ingress.log" 2>&1 || fail "removing ingress: $(cat "$tmp/ingress.log")"

image=$(sed -n 's/^ *image: *//p' "$stack_file" | tr -d "'\"")
[ -n "$image" ] || fail "no image in $stack_file"
build_image "$context" "$image"

stack_ stack deploy -c "$stack_file" "$stack" >"$tmp/deploy.log" 2>&1 || {
  cat "$tmp/deploy.log" >&2
  fail "docker stack deploy"
}
on_exit docker_ stack rm "$stack"
# Every field of the file applies: no "Ignoring unsupported options".
! grep -qi 'unsupported' "$tmp/deploy.log" || fail "stack deploy: $(cat "$tmp/deploy.log")"

show_service() {
  echo "--- tasks of $service:" >&2
  docker_ service ps --no-trunc "$service" >&2 || true
  echo "--- docker service logs $service:" >&2
  docker_ service logs --no-trunc "$service" 2>&1 | tail -20 >&2 || true
  local c
  for c in $(docker_ ps -a -q --filter "label=com.docker.swarm.service.name=$service"); do
    show_container "$c"
  done
}
nodes=$(docker_ node ls -q | wc -l)
running_task() {
  # One task per node, each running, none of them $1.
  local tasks t
  tasks=$(docker_ service ps -q --filter desired-state=running "$service")
  [ "$(wc -w <<<"$tasks")" = "$nodes" ] || return 1
  for t in $tasks; do
    [ "$t" != "${1:-}" ] || return 1
    [ "$(docker_ inspect -f '{{.Status.State}}' "$t")" = running ] || return 1
  done
  echo "$tasks"
}
container_of() { docker_ inspect -f '{{.Status.ContainerStatus.ContainerID}}' "$1"; }
answers() { in_net curl -sf --max-time 2 "http://127.0.0.1:$port/health" >"$tmp/answer"; }
healthy() { [ "$(docker_ inspect -f '{{.State.Health.Status}}' "$1")" = healthy ]; }

# Bound: 60 s for the service to converge (pulling nothing: the image is here).
wait_for 60 running_task || {
  show_service
  fail "$service did not reach one running task per node ($nodes) within 60 s"
}
task=$(running_task)
container=$(container_of "$task")
# Bound: 30 s for the agent to answer, 30 s for the probe (every second) to
# turn the task healthy.
wait_for 30 answers || {
  show_service
  fail "no answer on port $port"
}
grep -q "^{\"Hostname\":\"$(hostname)\",\"OS\":\"linux\"," "$tmp/answer" || fail "report: $(cat "$tmp/answer")"
wait_for 30 healthy "$container" || {
  show_service
  fail "the task's container did not turn healthy within 30 s"
}

# As the file says.
service_field() { docker_ service inspect -f "$1" "$service"; }
[ "$(service_field '{{if .Spec.Mode.Global}}global{{end}}')" = global ] || fail "not a global service"
[ "$(docker_ inspect -f '{{.HostConfig.NetworkMode}}' "$container")" = host ] || fail "not on the host's network"
[ "$(docker_ inspect -f '{{.Config.User}}' "$container")" = "65532:$gid" ] || fail "user: $(docker_ inspect -f '{{.Config.User}}' "$container")"
[ "$(docker_ inspect -f '{{range .Mounts}}{{.Source}} {{.Destination}} {{.RW}}{{end}}' "$container")" = "$socket /var/run/docker.sock false" ] ||
  fail "socket mount: $(docker_ inspect -f '{{json .Mounts}}' "$container")"
[ "$(docker_ inspect -f '{{.HostConfig.ReadonlyRootfs}}' "$container")" = true ] || fail "writable root"
[ "$(service_field '{{.Spec.TaskTemplate.RestartPolicy.Condition}}')" = any ] || fail "restart policy"

# The agent's log as operators read it: it listed the daemon's containers,
# its own task's among them.
# Bound: 30 s; `docker service logs` delivers lines late, and each line on
# its own.
expect_inventory 30 "ID: ${container:0:12}  Name: /$service\.[^ ]+  Image: $image  Status: (Created|Up )" \
  docker_ service logs --raw "$service"

# Kill the agent by the pid the daemon reports for the task's container: the
# orchestrator replaces the failed task.
agent=$(docker_ inspect -f '{{.State.Pid}}' "$container")
[ "$(cat "/proc/$agent/comm" 2>/dev/null)" = hostagent ] || fail "pid $agent is not the agent"
kill -KILL "$agent"
# Bound: 60 s for the new task (the policy waits 5 s before it restarts).
wait_for 60 running_task "$task" || {
  show_service
  fail "no new task within 60 s after the agent was killed"
}
new_task=$(running_task "$task")
killed_task_failed() {
  [ "$(docker_ inspect -f '{{.Status.State}} {{.Status.ContainerStatus.ExitCode}}' "$task")" = "failed 137" ]
}
wait_for 30 killed_task_failed || fail "the killed task: $(docker_ inspect -f '{{json .Status}}' "$task")"
new_container=$(container_of "$new_task")
wait_for 30 answers || {
  show_service
  fail "no answer from the new task"
}
wait_for 30 healthy "$new_container" || {
  show_service
  fail "the new task did not turn healthy within 30 s"
}

# --- Removing the stack, then the swarm: nothing left. --------------------
# The agent ends at once on the task's SIGTERM, long before the stop grace
# period (10 s) would have run out; the daemon's "die" event of the container
# tells when, and with which status.
start_ns=$(date +%s%N)
docker_ stack rm "$stack" >"$tmp/rm.log" 2>&1 || fail "docker stack rm: $(cat "$tmp/rm.log")"
no_containers() { [ -z "$(docker_ ps -a -q --filter "label=com.docker.swarm.service.name=$service")" ]; }
# Bound: 60 s, so that a slow stop is told apart from one that never ends.
wait_for 60 no_containers || fail "containers left 60 s after stack rm: $(docker_ ps -a)"
died=$(docker_ events --since "$((start_ns / 1000000000))" --until "$(date +%s)" \
  --filter "container=$new_container" --filter event=die \
  --format '{{.TimeNano}} {{index .Actor.Attributes "exitCode"}}')
read -r died_ns status <<<"$died" || fail "no die event of the task's container: $died"
stop_ms=$(((died_ns - start_ns) / 1000000))
[ "$status" = 143 ] || fail "the task's container ended with $status after stack rm, not 143"
[ "$stop_ms" -lt 8000 ] || fail "the task's agent ended $stop_ms ms after stack rm: it waited out the grace period"
no_services() { [ -z "$(docker_ service ls -q)" ]; }
wait_for 30 no_services || fail "services left: $(docker_ service ls)"
docker_ swarm leave --force >"$tmp/leave.log" 2>&1 || fail "swarm leave: $(cat "$tmp/leave.log")"
docker_ network rm docker_gwbridge >/dev/null || fail "the gateway network stays"
own_networks_only() { [ "$(docker_ network ls --format '{{.Name}}' | sort | tr '\n' ' ')" = "host none " ]; }
wait_for 30 own_networks_only || fail "networks left: $(docker_ network ls --format '{{.Name}}')"
no_bridge() {
  local links
  links=$(in_net ip -o link show) && ! grep -q ": $bridge[:@]" <<<"$links"
}
wait_for 30 no_bridge || fail "the bridge $bridge stays"
[ "$(docker_ info -f '{{.Swarm.LocalNodeState}}')" = inactive ] || fail "still in a swarm"

echo "swarm: $service converged, served, turned healthy, was replaced after its agent was killed, and ended $stop_ms ms after stack rm with 143, and left nothing; ok" >&2
