# shellcheck shell=bash
# Sourced by the deploy tests that run the fleet files on a private dockerd of
# their own (compose_test.sh, swarm_test.sh, multiarch_test.sh):
#
#   fixture_start NAME PRIVATE_DOCKERD_SCRIPT
#       Skips (exit 77) where this machine lacks what a private dockerd needs
#       (as private-dockerd.sh names it), fails where the daemon does not
#       start or run containers; then sets tmp (a fresh directory), pid and
#       socket, and seeds the daemon with two containers of its own
#       (hostagent-created, hostagent-exited). The daemon has a network
#       namespace of its own (private-dockerd.sh), where its containers on the
#       host's network listen: in_net reaches them. Everything is undone on exit:
#       the commands of on_exit first (newest first), then the daemon, stopped
#       by its pid, then tmp.
#   on_exit COMMAND...        queues a clean-up command (run even on failure)
#   docker_ ARG...            the docker command line against the daemon
#   in_net COMMAND...         runs COMMAND in the daemon's network namespace;
#                             net_enter holds the command words, for exec
#   build_image CONTEXT TAG   builds the release image context with the legacy
#                             builder, as the README says
#   free_port                 a port no socket of the daemon's namespace holds
#   wait_for SECONDS COMMAND...  runs COMMAND every 0.5 s until it succeeds;
#                             fails (status 1) after SECONDS
#   show_container ID         its log and its health-check record, for failures
#   expect_inventory SECONDS OWN_LINE COMMAND...
#                             runs COMMAND (it prints an agent's log) every
#                             0.5 s until its output holds the seeded
#                             containers' lines and OWN_LINE (an extended
#                             regex), and sets inventory_log to it; fails
#                             after SECONDS (a daemon delivers log lines late)
#   fail TEXT, skip TEXT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIP: $*" >&2
  exit 77
}

fixture_cleanups=()
on_exit() {
  local quoted
  printf -v quoted '%q ' "$@"
  fixture_cleanups+=("$quoted")
}

fixture_end() {
  local i
  for ((i = ${#fixture_cleanups[@]} - 1; i >= 0; i--)); do
    eval "${fixture_cleanups[i]}" >/dev/null 2>&1 || true
  done
  if [ -n "${pid:-}" ]; then
    bash "$fixture_pd" stop "$pid" "$tmp/d" >/dev/null 2>&1 || true
  fi
  [ -z "${tmp:-}" ] || rm -rf "$tmp" 2>/dev/null || true
}

fixture_start() {
  local name=$1
  fixture_pd=$2
  [ "$(id -u)" = 0 ] || skip "a private dockerd needs root"
  command -v dockerd >/dev/null || skip "no dockerd here (Debian package docker.io)"
  local tool
  for tool in curl readelf ss nsenter; do
    command -v "$tool" >/dev/null || skip "no $tool here (scripts/test installs it)"
  done
  # A short path: the daemon's sockets live under it.
  tmp=$(mktemp -d "/tmp/hagent-$name.XXXXXX")
  pid=""
  trap fixture_end EXIT
  mkdir "$tmp/d"
  local out rc=0
  # --owner: should this script be killed, the daemon goes with it.
  out=$(bash "$fixture_pd" start "$tmp/d" --owner $$ 2>"$tmp/start.log") || rc=$?
  [ $rc -ne 77 ] || skip "$(tail -1 "$tmp/start.log")"
  [ $rc -eq 0 ] || fail "the private dockerd did not start: $(tail -5 "$tmp/start.log")"
  pid=$(sed -n 's/^pid=//p' <<<"$out")
  socket=$(sed -n 's/^socket=//p' <<<"$out")
  [ -n "$pid" ] && [ -S "$socket" ] || fail "no daemon: $out"
  net_enter=(nsenter "--net=/proc/$pid/ns/net" --)
  [ "${HOSTAGENT_OWN_NETNS:-}" = 1 ] || [ "$(readlink "/proc/$pid/ns/net")" != "$(readlink /proc/self/ns/net)" ] ||
    fail "the private dockerd shares the machine's network namespace"
  rc=0
  bash "$fixture_pd" seed "$socket" "$tmp/d" >"$tmp/seed.log" 2>&1 || rc=$?
  [ $rc -ne 77 ] || skip "$(tail -1 "$tmp/seed.log")"
  [ $rc -eq 0 ] || fail "the private dockerd did not run its containers: $(tail -5 "$tmp/seed.log")"
}

docker_() { bash "$fixture_pd" cli "$socket" "$@"; }
in_net() { "${net_enter[@]}" "$@"; }

build_image() {
  local context=$1 tag=$2 f
  for f in Dockerfile env hostagent hostagent-probe; do
    [ -f "$context/$f" ] || fail "no $f in $context: build the release targets first"
  done
  # A cross build's image (arm64 from an amd64 machine) holds programs that
  # this machine's dockerd cannot start.
  local want have
  want=$(readelf -h "$context/hostagent" | sed -n 's/^ *Machine: *//p')
  have=$(readelf -h "$(command -v bash)" | sed -n 's/^ *Machine: *//p')
  [ "$want" = "$have" ] || skip "the image's programs are for $want, this machine runs $have ones"
  DOCKER_BUILDKIT=0 docker_ build -q -t "$tag" "$context" >"$tmp/build.log" 2>&1 || {
    cat "$tmp/build.log" >&2
    fail "docker build of $context"
  }
}

# Below the kernel's range of ports for outgoing connections (32768 and up
# by default), and held by no socket of any address in the daemon's namespace
# (the agents there listen on all of them); ss -a: TCP and UDP, listening or
# not.
free_port() {
  local p i
  for i in $(seq 50); do
    p=$((20000 + RANDOM % 12000))
    if ! in_net ss -Hatun | awk '{print $5}' | grep -q ":$p\$"; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

wait_for() {
  local seconds=$1 i
  shift
  local deadline=$((SECONDS + seconds))
  for i in $(seq $((seconds * 2))); do
    "$@" >/dev/null 2>&1 && return 0
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.5
  done
  return 1
}

# The agent's own state may still be "Created" when it lists: the daemon
# marks it running only once the process has started.
# Status 0 when COMMAND's output lacks a line; that line's pattern in
# inventory_want, the output in inventory_log.
inventory_missing() {
  local own=$1
  shift
  inventory_log=$("$@" 2>&1) || true
  for inventory_want in 'Name: /hostagent-created  Image: hostagent-tiny:1  Status: Created$' \
    'Name: /hostagent-exited  Image: hostagent-tiny:1  Status: Exited \(0\) ' "$own"; do
    grep -qE "$inventory_want" <<<"$inventory_log" || return 0
  done
  return 1
}
expect_inventory() {
  local seconds=$1 own=$2 i
  shift 2
  local deadline=$((SECONDS + seconds))
  for i in $(seq $((seconds * 2))); do
    inventory_missing "$own" "$@" || return 0
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.5
  done
  inventory_missing "$own" "$@" || return 0
  fail "not in the log within $seconds s: $inventory_want
$inventory_log"
}

show_container() {
  echo "--- log of container $1:" >&2
  docker_ logs "$1" 2>&1 | tail -20 >&2 || true
  echo "--- its health checks:" >&2
  docker_ inspect --format '{{json .State.Health}}' "$1" >&2 || true
  echo "--- its state:" >&2
  docker_ inspect --format '{{json .State}}' "$1" >&2 || true
}
