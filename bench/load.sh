#!/usr/bin/env bash
# Load figures of the built agent: GET /health with wrk over keep-alive
# connections at LOG_LEVEL=Warn and at Info (standard error to a file), the
# agent pinned to two CPUs with taskset and wrk on others; then the resident
# memory per idle keep-alive connection with 10,000 connections held.
# Usage: bench/load.sh [build dir, default build/release] [seconds per run, default 10]
# SERVER_CPUS and CLIENT_CPUS (taskset lists) move the runs off CPUs 0-1 and 2-5.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/ensure-packages.sh
ensure_packages "${BENCH_PACKAGES[@]}"

build=${1:-build/release}
secs=${2:-10}
bin=$build/src/main/hostagent
idle=$build/bench/idle_connections
[ -x "$bin" ] && [ -x "$idle" ] || { echo "build first: cmake --build --preset release" >&2; exit 2; }
bin=$(realpath "$bin")

. bench/lib/agent.sh

cpu_ticks() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }

run_wrk() {  # $1 = label, rest = wrk options
  local label=$1; shift
  taskset -c "$client_cpus" wrk -t4 -c64 -d2s "$@" "http://127.0.0.1:$port/health" >/dev/null
  local t0; t0=$(cpu_ticks)
  local out; out=$(taskset -c "$client_cpus" wrk -t4 -c64 -d"${secs}s" --latency "$@" "http://127.0.0.1:$port/health")
  local t1; t1=$(cpu_ticks)
  local rps p99 reqs
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  local hz; hz=$(getconf CLK_TCK)
  local us; us=$(awk -v d=$((t1 - t0)) -v hz="$hz" -v n="$reqs" 'BEGIN {printf "%.1f", d / hz * 1e6 / n}')
  printf '| %s | %s | %s | %s |\n' "$label" "$rps" "$p99" "$us"
}

echo "| run (64 connections, keep-alive, ${secs}s) | req/s | p99 | server CPU µs/req |"
echo "|---|---|---|---|"
start_agent Warn
run_wrk "LOG_LEVEL=Warn"
stop_agent
start_agent Info
run_wrk "LOG_LEVEL=Info (3 lines per request)"
stop_agent
: > "$work/stderr"

start_agent Warn
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$agent_pid/status"; }
before=$(rss_kb)
conns=10000
coproc IDLE { "$idle" "$port" "$conns" 30; }
read -r ready <&"${IDLE[0]}"
[ "$ready" = ready ] || { echo "idle connections failed" >&2; exit 1; }
sleep 1
after=$(rss_kb)
kill "$IDLE_PID" 2>/dev/null || true
echo
echo "| idle keep-alive connections | RSS before | RSS with them | per connection |"
echo "|---|---|---|---|"
awk -v b="$before" -v a="$after" -v n="$conns" \
  'BEGIN {printf "| %d | %d KB | %d KB | %.2f KB |\n", n, b, a, (a - b) / n}'
