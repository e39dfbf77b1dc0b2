#!/usr/bin/env bash
# CPU per request at fixed request rates, the built agent beside nginx: what
# a host pays for the load it mostly sees (probes, a load balancer, a
# dashboard), where wrk's figures say nothing, since under wrk every server
# keeps its CPUs busy. bench/rates.py does the work; this installs what it
# needs (h2load, nginx) and runs it. Every server it starts is stopped by
# its pid; traffic goes to 127.0.0.1 only.
# Usage: bench/rates.sh [build dir, default build/release] [rates.py options]
#   e.g. bench/rates.sh build/release --rounds 9 --idle-seconds 0
# SERVER_CPUS and CLIENT_CPUS (taskset lists) move the runs off CPUs 0-1 and 2-3.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/ensure-packages.sh
ensure_packages "${RATES_PACKAGES[@]}"

build=${1:-build/release}
[ $# -gt 0 ] && shift
bin=$build/src/main/hostagent
[ -x "$bin" ] || { echo "build first: cmake --build --preset release" >&2; exit 2; }
[ "$(nproc)" -ge 4 ] || echo "note: fewer than 4 CPUs: give SERVER_CPUS and CLIENT_CPUS that exist" >&2
exec python3 bench/rates.py "$bin" --server-cpus "${SERVER_CPUS:-0,1}" \
  --client-cpus "${CLIENT_CPUS:-2,3}" "$@"
