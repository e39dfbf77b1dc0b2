# Sourced by the load scripts of bench/: the CPUs of the agent and of its
# clients, a working directory with a fake Docker daemon (bench/fake_docker.py)
# that the inventory lists, and the agent started and stopped by its pid.
# Expects `bin` (the agent's path) to be set before start_agent runs.
# SERVER_CPUS and CLIENT_CPUS (taskset lists) move the runs off CPUs 0-1 and 2-5.
ncpu=$(nproc)
server_cpus=${SERVER_CPUS:-0,1}
client_cpus=${CLIENT_CPUS:-2-$((ncpu > 5 ? 5 : ncpu - 1))}
[ "$ncpu" -ge 4 ] || { client_cpus=0-$((ncpu - 1)); echo "note: fewer than 4 CPUs, the clients share the server's" >&2; }

work=$(mktemp -d)
agent_pid=
python3 bench/fake_docker.py "$work/docker.sock" &
docker_pid=$!
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  kill "$docker_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_agent() {  # $1 = LOG_LEVEL (Warn when not given)
  port=$(free_port)
  : > "$work/.env"
  (cd "$work" && exec env -i PATH="$PATH" PORT="$port" LOG_LEVEL="${1:-Warn}" CORS_ORIGINS='*' \
      CORS_METHODS='GET, OPTIONS' CORS_HEADERS=Content-Type DOCKER_HOST="unix://$work/docker.sock" \
      taskset -c "$server_cpus" "$bin" 2>>"$work/stderr") &
  agent_pid=$!
  for _ in $(seq 200); do curl -fs "http://127.0.0.1:$port/health" >/dev/null && return 0; sleep 0.02; done
  echo "agent did not start" >&2; exit 1
}
stop_agent() { kill "$agent_pid"; wait "$agent_pid" 2>/dev/null || true; agent_pid=; }
