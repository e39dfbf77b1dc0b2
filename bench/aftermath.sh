#!/usr/bin/env bash
# What crowds of clients leave behind in the built agent, once they are gone.
# The agent runs pinned to two CPUs with taskset (LOG_LEVEL=Warn, standard
# error to a file); wrk and bench/crowd run on others.
#  - Keep-alive req/s (wrk -t4 -c64 after a warm-up) and resident memory:
#    fresh, after a burst of 5,000 short connections, after a slowloris of
#    5,000 connections; each figure a few seconds after its event.
#  - Descriptors of a second, fresh agent and its sockets in CLOSE-WAIT:
#    fresh, after 10,000 clients that send "GET /hea" and hang up (half FIN,
#    half RST), after 2,000 that pipeline three requests and half-close.
# Prints Markdown tables, each figure also as a ratio to the fresh one.
# Usage: bench/aftermath.sh [build dir, default build/release] [seconds per wrk run, default 5]
# SERVER_CPUS and CLIENT_CPUS (taskset lists) move the runs off CPUs 0-1 and 2-5;
# SETTLE (seconds, default 3) is the wait after each event, SLOW_SECS (default 10)
# how long the slowloris lasts.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/ensure-packages.sh
ensure_packages wrk procps util-linux iproute2 curl

build=${1:-build/release}
secs=${2:-5}
settle=${SETTLE:-3}
slow_secs=${SLOW_SECS:-10}
bin=$build/src/main/hostagent
crowd=$build/bench/crowd
[ -x "$bin" ] && [ -x "$crowd" ] || { echo "build first: cmake --build --preset release" >&2; exit 2; }
bin=$(realpath "$bin")

# The slowloris holds 5,000 connections at once, and the agent as many.
ulimit -n "$(ulimit -Hn)"
. bench/lib/agent.sh

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$agent_pid/status"; }
fd_count() { ls "/proc/$agent_pid/fd" | wc -l; }
close_wait() { ss -Htn state close-wait "( sport = :$port )" | wc -l; }
alive() { kill -0 "$agent_pid" 2>/dev/null || { echo "the agent ended; its standard error:" >&2; tail -5 "$work/stderr" >&2; exit 1; }; }

wrk_warm() { taskset -c "$client_cpus" wrk -t4 -c64 -d2s "http://127.0.0.1:$port/health" >/dev/null; }
wrk_rps() {
  taskset -c "$client_cpus" wrk -t4 -c64 -d"${secs}s" "http://127.0.0.1:$port/health" |
    awk '/Requests\/sec/ {printf "%d", $2}'
}
run_crowd() {  # crowd arguments after the port; its summary line goes to the notes
  taskset -c "$client_cpus" "$crowd" "$port" "$@" >>"$work/notes"
  alive
  sleep "$settle"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
mb() { awk -v k="$1" 'BEGIN {printf "%.1f MB", k / 1024}'; }

: > "$work/notes"
start_agent
wrk_warm
sleep "$settle"
rss0=$(rss_kb)
rps0=$(wrk_rps)

run_crowd burst 5000 500
rss1=$(rss_kb)
wrk_warm
rps1=$(wrk_rps)

run_crowd slowloris 5000 "$slow_secs"
rss2=$(rss_kb)
wrk_warm
rps2=$(wrk_rps)
alive
stop_agent

start_agent
sleep "$settle"
fd0=$(fd_count) cw0=$(close_wait)
run_crowd hangup 10000 500
fd1=$(fd_count) cw1=$(close_wait)
run_crowd pipeline 2000 500
fd2=$(fd_count) cw2=$(close_wait)
stop_agent

echo "| agent after (keep-alive: wrk -t4 -c64, ${secs}s) | req/s | vs fresh | VmRSS | vs fresh |"
echo "|---|---|---|---|---|"
printf '| fresh | %s | 1.00 | %s | 1.00 |\n' "$rps0" "$(mb "$rss0")"
printf '| a burst of 5,000 connections | %s | %s | %s | %s |\n' \
  "$rps1" "$(ratio "$rps1" "$rps0")" "$(mb "$rss1")" "$(ratio "$rss1" "$rss0")"
printf '| a slowloris of 5,000 connections (%ss) | %s | %s | %s | %s |\n' "$slow_secs" \
  "$rps2" "$(ratio "$rps2" "$rps0")" "$(mb "$rss2")" "$(ratio "$rss2" "$rss0")"
echo
echo "| agent after | descriptors | vs fresh | CLOSE-WAIT on its port |"
echo "|---|---|---|---|"
printf '| fresh | %s | 1.00 | %s |\n' "$fd0" "$cw0"
printf '| 10,000 cut heads (half FIN, half RST) | %s | %s | %s |\n' "$fd1" "$(ratio "$fd1" "$fd0")" "$cw1"
printf '| 2,000 pipelines of three, half-closed | %s | %s | %s |\n' "$fd2" "$(ratio "$fd2" "$fd0")" "$cw2"
echo
echo "Measured ${settle}s after each crowd had gone; the second table's figures add up crowd after crowd."
echo "The crowds (complete: every answer and, half-closed, the agent's FIN):"
sed 's/^/- /' "$work/notes"
