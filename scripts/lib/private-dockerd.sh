#!/usr/bin/env bash
# A private Docker daemon for tests: its own data, exec root, pid file, socket
# and (empty) configuration, no iptables, no bridge, the vfs storage driver,
# and a network namespace of its own, so that it touches nothing of the
# machine's own Docker nor of its network. The namespace has only loopback;
# containers on the host's network share it. Where the caller is in a network
# namespace of its own already (HOSTAGENT_OWN_NETNS=1, as the tests'
# programs set it), the daemon shares that one, so that the caller reaches its
# TCP port; another caller reaches what listens in the daemon's namespace
# through nsenter --net=/proc/PID/ns/net.
#
#   private-dockerd.sh start DIR [--tlsverify CA CERT KEY PORT] [--owner PID]
#       Starts dockerd with everything under DIR (an existing, empty, short
#       path), listening on DIR/docker.sock and, with --tlsverify, also on
#       127.0.0.1:PORT requiring client certificates signed by CA. Waits until
#       it answers (at most PRIVATE_DOCKERD_WAIT seconds, 60 by default), then
#       prints "pid=...", "socket=...", "host=unix://..." and, with TLS,
#       "tcp=tcp://127.0.0.1:PORT", one a line. With --owner, the daemon is also
#       stopped when process PID ends, so that a test that dies leaves nothing.
#       Exits 77 with one "private-dockerd: cannot here: REASON" line when
#       this machine lacks what a private dockerd needs (root, dockerd, a
#       cgroup file system); exits
#       1, having stopped what it started, when the daemon does not come up.
#   private-dockerd.sh stop PID [DIR]
#       Stops that dockerd (and only it): SIGTERM, then SIGKILL after 30 s.
#       With DIR, then unmounts what the daemon left mounted under DIR (it
#       makes its data root a mount of its own), so that DIR can be removed.
#   private-dockerd.sh seed SOCKET DIR
#       Imports the image "hostagent-tiny:1" made from busybox in DIR/rootfs and
#       creates two containers: "hostagent-created" (never started) and
#       "hostagent-exited" (ran "true" and exited). Exits 77 with one
#       "private-dockerd: cannot here: REASON" line in a chroot, where a daemon
#       answers but cannot create containers (it cannot remount the root).
#   private-dockerd.sh cli SOCKET ARG...
#       Runs the docker command line against SOCKET.
set -euo pipefail

die() {
  echo "private-dockerd: $*" >&2
  exit 1
}

# The distribution's client: it speaks the API version of the distribution's daemon.
docker_cli() {
  if [ -x /usr/bin/docker ]; then
    echo /usr/bin/docker
  else
    command -v docker || die "no docker command"
  fi
}

cli() {
  local socket=$1
  shift
  env -u DOCKER_HOST -u DOCKER_CERT_PATH -u DOCKER_TLS_VERIFY -u DOCKER_CONTEXT \
    DOCKER_CONFIG="$(dirname "$socket")/cli-config" "$(docker_cli)" -H "unix://$socket" "$@"
}

is_our_dockerd() {
  [ -r "/proc/$1/comm" ] && [ "$(cat "/proc/$1/comm" 2>/dev/null)" = dockerd ]
}

stop() {
  local pid=$1
  is_our_dockerd "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  local i
  for i in $(seq 300); do
    is_our_dockerd "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  for i in $(seq 50); do
    is_our_dockerd "$pid" || return 0
    sleep 0.1
  done
  die "dockerd $pid did not stop"
}

unmount_under() {
  local dir
  dir=$(realpath "$1") || return 0
  # Deepest first; mountinfo escapes blanks in paths as \040.
  awk -v d="$dir" '$5 == d || index($5, d "/") == 1 { print $5 }' /proc/self/mountinfo |
    sort -r | while read -r m; do umount "$(printf '%b' "$m")" || true; done
}

answers() {
  local socket=$1
  [ -S "$socket" ] || return 1
  if command -v curl >/dev/null; then
    [ "$(curl -s --max-time 2 --unix-socket "$socket" http://docker.localhost/_ping)" = OK ]
  else
    cli "$socket" version >/dev/null 2>&1
  fi
}

# A chroot names itself in /etc/debian_chroot (scripts/test-debian13's does);
# otherwise its root differs from that of process 1, where that can be read.
in_chroot() {
  [ -s /etc/debian_chroot ] && return 0
  local ours init
  ours=$(stat -L -c %d:%i / 2>/dev/null) || return 1
  init=$(stat -L -c %d:%i /proc/1/root/ 2>/dev/null) || return 1
  [ "$ours" != "$init" ]
}

# What this machine lacks for a private dockerd, or nothing.
missing() {
  if [ "$(id -u)" != 0 ]; then
    echo "a private dockerd needs root"
  elif ! command -v dockerd >/dev/null; then
    echo "no dockerd here (Debian package docker.io)"
  elif [ "${HOSTAGENT_OWN_NETNS:-}" != 1 ] && ! command -v ip >/dev/null; then
    echo "no ip here (Debian package iproute2), for the daemon's network namespace"
  elif ! awk '$9 == "cgroup" || $9 == "cgroup2" { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    echo "no cgroup file system is mounted here"
  fi
}

start() {
  local dir=$1
  shift
  [ -d "$dir" ] || die "no directory $dir"
  local why
  why=$(missing)
  if [ -n "$why" ]; then
    echo "private-dockerd: cannot here: $why" >&2
    exit 77
  fi
  local tls=() tcp="" owner=""
  while [ $# -gt 0 ]; do
    case $1 in
      --tlsverify)
        [ $# -ge 5 ] || die "--tlsverify needs CA CERT KEY PORT"
        tcp="tcp://127.0.0.1:$5"
        tls=(--tlsverify --tlscacert "$2" --tlscert "$3" --tlskey "$4" -H "$tcp")
        shift 5
        ;;
      --owner)
        [ $# -ge 2 ] || die "--owner needs a PID"
        owner=$2
        shift 2
        ;;
      *) die "unknown option $1" ;;
    esac
  done
  local socket="$dir/docker.sock"
  mkdir -p "$dir/data" "$dir/exec"
  echo '{}' >"$dir/daemon.json"
  local netns=()
  [ "${HOSTAGENT_OWN_NETNS:-}" = 1 ] ||
    netns=(unshare --net -- sh -c 'ip link set lo up && exec "$0" "$@"')
  # Each step execs the next: the daemon keeps the pid started here.
  ${netns[@]+"${netns[@]}"} dockerd --config-file "$dir/daemon.json" --data-root "$dir/data" --exec-root "$dir/exec" \
    --pidfile "$dir/dockerd.pid" -H "unix://$socket" "${tls[@]}" \
    --iptables=false --ip6tables=false --bridge=none --storage-driver=vfs \
    </dev/null >"$dir/dockerd.log" 2>&1 &
  local pid=$! i
  # The child shows the shell's name until it has exec'd dockerd; a loaded
  # machine takes a while to get there.
  for i in $(seq 200); do
    is_our_dockerd "$pid" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -n "$owner" ]; then
    # Bounded by the owner's life, and by the daemon's.
    (
      while kill -0 "$owner" 2>/dev/null && is_our_dockerd "$pid"; do sleep 1; done
      stop "$pid"
      unmount_under "$dir"
    ) </dev/null >/dev/null 2>&1 &
  fi
  local wait=${PRIVATE_DOCKERD_WAIT:-60}
  for i in $(seq $((wait * 5))); do
    if answers "$socket"; then
      echo "pid=$pid"
      echo "socket=$socket"
      echo "host=unix://$socket"
      [ -z "$tcp" ] || echo "tcp=$tcp"
      return 0
    fi
    is_our_dockerd "$pid" || break
    sleep 0.2
  done
  echo "private-dockerd: dockerd did not come up; the end of its log:" >&2
  tail -n 20 "$dir/dockerd.log" >&2 || true
  stop "$pid" || true
  unmount_under "$dir"
  exit 1
}

seed() {
  local socket=$1 dir=$2
  if in_chroot; then
    echo "private-dockerd: cannot here: this is a chroot: a dockerd answers, but cannot create containers" >&2
    exit 77
  fi
  local busybox
  busybox=$(command -v busybox || true)
  [ -n "$busybox" ] || die "busybox is not installed"
  mkdir -p "$dir/rootfs/bin"
  cp "$busybox" "$dir/rootfs/bin/busybox"
  local tool
  for tool in sh true echo; do ln -sf busybox "$dir/rootfs/bin/$tool"; done
  tar -C "$dir/rootfs" -c . | cli "$socket" import - hostagent-tiny:1 >/dev/null
  cli "$socket" create --name hostagent-created --network none hostagent-tiny:1 /bin/true >/dev/null
  cli "$socket" run --name hostagent-exited --network none hostagent-tiny:1 /bin/true >/dev/null
}

[ $# -ge 1 ] || die "usage: $0 start|stop|seed|cli ..."
command=$1
shift
case $command in
  start)
    [ $# -ge 1 ] || die "usage: start DIR [options]"
    start "$@"
    ;;
  stop)
    [ $# -ge 1 ] && [ $# -le 2 ] || die "usage: stop PID [DIR]"
    stop "$1"
    [ $# -lt 2 ] || unmount_under "$2"
    ;;
  seed)
    [ $# -eq 2 ] || die "usage: seed SOCKET DIR"
    seed "$1" "$2"
    ;;
  cli)
    [ $# -ge 1 ] || die "usage: cli SOCKET ARG..."
    cli "$@"
    ;;
  *) die "unknown command $command" ;;
esac
