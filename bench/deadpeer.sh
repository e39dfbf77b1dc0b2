#!/usr/bin/env bash
# A peer that vanishes without FIN or reset (power lost, a route gone, a NAT
# that forgot) must not hold the agent's descriptor for ever: TCP keep-alive
# finds it gone. The agent runs in a network namespace of its own; a client
# there connects, is answered and stays idle; then nftables drops every
# packet of that connection, both ways, and the client is killed, so that
# its FIN never arrives. The agent's probes go unanswered, and after 15 s of
# silence and nine probes 15 s apart (about 150 s) the kernel gives up on the
# connection and the agent closes the descriptor. Prints the keep-alive timer
# before the cut and how long the release took. Takes three minutes; root.
# Usage: bench/deadpeer.sh [build dir, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/ensure-packages.sh
ensure_packages "${DEADPEER_PACKAGES[@]}"

build=${1:-build/release}
bin=$build/src/main/hostagent
[ -x "$bin" ] || { echo "build first: cmake --build --preset release" >&2; exit 2; }
bin=$(realpath "$bin")
[ "$(id -u)" -eq 0 ] || { echo "needs root: it makes a network namespace" >&2; exit 2; }

ns=hostagent-deadpeer-$$
dir=$(mktemp -d)
agent_pid='' client_pid='' docker_pid=''
cleanup() {
  local pid
  for pid in $client_pid $agent_pid $docker_pid; do
    { kill -9 "$pid" && wait "$pid"; } 2>/dev/null || true
  done
  ip netns delete "$ns" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
# nsenter execs the command itself, so that $! is the agent's pid.
in_ns() { nsenter --net="/run/netns/$ns" "$@"; }

# The inventory lists a stand-in daemon's empty list (a failed one ends the agent).
python3 bench/fake_docker.py "$dir/docker.sock" &
docker_pid=$!
for _ in $(seq 100); do [ -S "$dir/docker.sock" ] && break; sleep 0.05; done
port=8080
: >"$dir/.env"
(cd "$dir" && exec nsenter --net="/run/netns/$ns" env -i PATH=/usr/bin:/bin PORT=$port LOG_LEVEL=Warn \
  DOCKER_HOST="unix://$dir/docker.sock" "$bin") 2>"$dir/agent.log" &
agent_pid=$!
sockets() {
  [ -d "/proc/$agent_pid/fd" ] || { echo "FAIL: the agent ended" >&2; cat "$dir/agent.log" >&2; exit 1; }
  find "/proc/$agent_pid/fd" -lname 'socket:*' | wc -l
}

# The client: connects, is answered, writes its port, and waits to be killed.
in_ns python3 - "$port" "$dir/client.port" <<'PY' &
import socket, sys, time
port, out = int(sys.argv[1]), sys.argv[2]
for _ in range(100):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        break
    except OSError:
        time.sleep(0.05)
else:
    sys.exit("the agent did not open its port")
s.sendall(b"GET /health HTTP/1.1\r\nHost: agent\r\n\r\n")
answer = s.recv(65536)
if not answer.startswith(b"HTTP/1.1 200 OK"):
    sys.exit("no answer: %r" % answer[:80])
with open(out + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
import os
os.rename(out + ".tmp", out)
time.sleep(600)
PY
client_pid=$!
for _ in $(seq 100); do [ -s "$dir/client.port" ] && break; sleep 0.1; done
[ -s "$dir/client.port" ] || { echo "FAIL: the client was not answered" >&2; cat "$dir/agent.log" >&2; exit 1; }
cport=$(cat "$dir/client.port")
before=$(sockets)
echo "agent's end of the connection, with its timer:"
in_ns ss -tno state established "( sport = :$port and dport = :$cport )" | sed 's/^/  /' || true

in_ns nft -f - <<NFT
table inet deadpeer {
  chain in { type filter hook input priority 0; tcp sport $cport drop; tcp dport $cport drop; }
  chain out { type filter hook output priority 0; tcp sport $cport drop; tcp dport $cport drop; }
}
NFT
kill -9 "$client_pid"
wait "$client_pid" 2>/dev/null || true
client_pid=''
start=$(date +%s)
echo "cut off at $(date -u +%T); the agent holds $before sockets"
for _ in $(seq 300); do
  sleep 1
  now=$(sockets)
  if [ "$now" -lt "$before" ]; then
    echo "PASS: released after $(($(date +%s) - start)) s; the agent holds $now sockets"
    exit 0
  fi
done
echo "FAIL: the agent still holds the descriptor after $(($(date +%s) - start)) s" >&2
in_ns ss -tnoa | sed 's/^/  /' >&2
exit 1
