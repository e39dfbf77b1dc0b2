#!/usr/bin/env bash
# install_test.sh BUILD_DIR
# `cmake --install` into a scratch prefix: the layout, the unit rewritten for
# that prefix, and the unit as systemd sees it (systemd-analyze verify, and
# its security exposure) where systemd-analyze exists.
#
# In a cross build HOSTAGENT_EMULATOR names the emulator (qemu-user) that runs
# the installed programs here; its own system call log then stands in for
# strace, which would see the emulator's calls instead of the agent's.
set -euo pipefail
build=$1
read -ra emulator <<<"${HOSTAGENT_EMULATOR:-}"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Unix sockets live in here, and a socket's path has room for 107 bytes:
# TMPDIR only when it is short.
base=${TMPDIR:-/tmp}
[ ${#base} -lt 40 ] || base=/tmp
tmp=$(mktemp -d "$base/hagent-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || {
  cat "$tmp/install.log" >&2
  fail "cmake --install failed"
}

# These files, and no other program.
for f in bin/hostagent bin/hostagent-probe etc/hostagent/.env lib/systemd/system/hostagent.service \
  share/man/man8/hostagent.8.gz share/man/man8/hostagent-probe.8.gz share/doc/hostagent/copyright; do
  [ -f "$prefix/$f" ] || fail "not installed: $f (installed: $(cd "$prefix" && find . -type f | sort))"
done
programs=$(cd "$prefix/bin" && ls | sort | tr '\n' ' ')
[ "$programs" = "hostagent hostagent-probe " ] || fail "programs installed: $programs"
[ -x "$prefix/bin/hostagent" ] && [ -x "$prefix/bin/hostagent-probe" ] || fail "binaries not executable"
[ "$(stat -c %a "$prefix/etc/hostagent/.env")" = 644 ] || fail ".env mode $(stat -c %a "$prefix/etc/hostagent/.env")"
[ "$(stat -c %a "$prefix/lib/systemd/system/hostagent.service")" = 644 ] || fail "unit mode"

# A second install keeps the operator's configuration.
echo "PORT=9999" >"$prefix/etc/hostagent/.env"
cmake --install "$build" --prefix "$prefix" >"$tmp/install2.log" 2>&1 || fail "second install"
[ "$(cat "$prefix/etc/hostagent/.env")" = PORT=9999 ] || fail "a second install replaced .env"
cp "$(dirname "$0")/../../deploy/hostagent.env" "$prefix/etc/hostagent/.env"

unit=$prefix/lib/systemd/system/hostagent.service
grep -qx "ExecStart=$prefix/bin/hostagent" "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
grep -qx "WorkingDirectory=$prefix/etc/hostagent" "$unit" ||
  fail "WorkingDirectory: $(grep WorkingDirectory "$unit")"
! grep -q '/usr/bin\|^WorkingDirectory=/etc' "$unit" || fail "the unit still names the /usr paths"

# The sample .env is one the agent accepts: it starts from that directory and
# gets as far as the container inventory (which fails here: no daemon at the
# address given, so it ends with status 1 after its listener started).
sock=$tmp/no-daemon.sock
set +e
(cd "$prefix/etc/hostagent" && PORT=0 DOCKER_HOST="unix://$sock" timeout 20 ${emulator[@]+"${emulator[@]}"} "$prefix/bin/hostagent") 2>"$tmp/agent.log"
rc=$?
set -e
[ "$rc" = 1 ] || fail "the agent with the sample .env ended with $rc: $(cat "$tmp/agent.log")"
grep -q 'Application started on port 0' "$tmp/agent.log" || fail "$(cat "$tmp/agent.log")"
! grep -q 'Failed to load .env file' "$tmp/agent.log" || fail "the sample .env does not load"
grep -q 'Failed to list containers: ' "$tmp/agent.log" || fail "$(cat "$tmp/agent.log")"

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: no systemd-analyze here (Debian package systemd); layout checked, unit not verified" >&2
  exit 77
fi
# verify: exit 0 and no complaint about our unit (it may speak of others).
# Its Documentation= pages are looked up with man, which finds them in the prefix.
if ! MANPATH="$prefix/share/man:" systemd-analyze verify "$unit" >"$tmp/verify.log" 2>&1 ||
  grep -q 'hostagent' "$tmp/verify.log"; then
  cat "$tmp/verify.log" >&2
  fail "systemd-analyze verify"
fi
# A unit that loses its hardening shows it here: the exposure score stays low.
if systemd-analyze security --offline=yes "$unit" >"$tmp/security.log" 2>&1; then
  score=$(sed -n 's/.*Overall exposure level for hostagent.service: \([0-9.]*\).*/\1/p' "$tmp/security.log")
  [ -n "$score" ] || fail "no exposure score: $(tail -3 "$tmp/security.log")"
  awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || {
    grep '✗' "$tmp/security.log" >&2 || true
    fail "exposure $score above 2.0"
  }
  echo "systemd-analyze security: exposure $score" >&2
else
  echo "note: this systemd-analyze has no offline security check" >&2
fi

# The system calls the agent makes while it starts, lists containers and
# serves (under strace, with a fake daemon in python3) are all ones the unit's
# SystemCallFilter lets through. Optional: needs strace and python3.
if [ ${#emulator[@]} -gt 0 ]; then
  case $(basename "${emulator[0]}") in
    qemu-*) tracer=(${emulator[@]+"${emulator[@]}"} -strace -D "$tmp/trace") ;;
    *) tracer=() ;;
  esac
else
  tracer=(strace -f -qq -o "$tmp/trace")
  command -v strace >/dev/null || tracer=()
fi
if [ ${#tracer[@]} -gt 0 ] && command -v python3 >/dev/null; then
  python3 - "$tmp/fake.sock" <<'PY' &
import socketserver, sys
from http.server import BaseHTTPRequestHandler
class Daemon(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self, body):
        self.send_response(200)
        self.send_header("Api-Version", "1.47")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
    def do_HEAD(self):
        self.answer(b"OK")
    def do_GET(self):
        self.answer(b"OK" if self.path.startswith("/_ping") else b"[]")
    def log_message(self, *args):
        pass
    def address_string(self):
        return "fake"
class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
Server(sys.argv[1], Daemon).serve_forever()
PY
  fake=$!
  for i in $(seq 100); do [ -S "$tmp/fake.sock" ] && break; sleep 0.05; done
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  (cd "$prefix/etc/hostagent" &&
    PORT=$port DOCKER_HOST="unix://$tmp/fake.sock" exec "${tracer[@]}" "$prefix/bin/hostagent") 2>"$tmp/traced.log" &
  traced=$!
  ok=""
  for i in $(seq 100); do
    if curl -s --max-time 2 "http://127.0.0.1:$port/health" >/dev/null 2>&1 &&
      [ "$(curl -s -o /dev/null -w '%{http_code}' -X OPTIONS "http://127.0.0.1:$port/health")" = 200 ]; then
      ok=1
      break
    fi
    sleep 0.1
  done
  ${emulator[@]+"${emulator[@]}"} "$prefix/bin/hostagent-probe" "$port" || ok=""
  # The agent is strace's child: ending it ends the trace. Under qemu the
  # traced process is the agent itself.
  if [ ${#emulator[@]} -gt 0 ]; then
    kill "$traced"
  else
    for agent in $(pgrep -P "$traced"); do kill "$agent"; done
  fi
  kill "$fake" 2>/dev/null || true
  wait "$traced" "$fake" 2>/dev/null || true
  [ -n "$ok" ] || fail "the traced agent did not serve: $(cat "$tmp/traced.log")"
  grep -q 'Failed to list' "$tmp/traced.log" && fail "the traced agent: $(cat "$tmp/traced.log")"
  expand() {
    local x
    for x in "$@"; do
      case $x in
        @*) systemd-analyze syscall-filter "$x" | grep -v '^ *#' | tr -s ' ' '\n' | grep -v '^@\|^$' ;;
        *) echo "$x" ;;
      esac
    done
  }
  # qemu logs some calls that glibc makes by their number alone: rseq, which
  # it registers for every thread (its number is the target architecture's),
  # and clone3, which it tries first for a thread (435 on every architecture
  # built here).
  rseq=none
  case $(basename "${emulator[0]:-}") in
    qemu-aarch64*) rseq=293 ;;
    qemu-arm*) rseq=398 ;;
    qemu-ppc64le*) rseq=387 ;;
    qemu-s390x*) rseq=383 ;;
  esac
  clone3=none
  [ ${#emulator[@]} -eq 0 ] || clone3=435
  sed -e "s/^\([0-9]*\) Unknown syscall $rseq\$/\1 rseq()/" -e "s/^\([0-9]*\) Unknown syscall $clone3\$/\1 clone3()/" \
    -n -e 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' "$tmp/trace" | sort -u >"$tmp/used"
  unknown=$(sed -n 's/^[0-9]* Unknown syscall \([0-9]*\)$/\1/p' "$tmp/trace" |
    awk -v rseq="$rseq" -v clone3="$clone3" '$1 != rseq && $1 != clone3' | sort -u | tr '\n' ' ')
  [ -z "$unknown" ] || fail "system calls the emulator could not name: $unknown"
  expand $(systemd-analyze syscall-filter @system-service | grep -v '^ *#') | sort -u >"$tmp/allowed"
  expand $(systemd-analyze syscall-filter @privileged | grep -v '^ *#') | sort -u >"$tmp/denied"
  [ "$(wc -l <"$tmp/used")" -gt 20 ] || fail "too few system calls traced: $(cat "$tmp/used")"
  blocked=$( (comm -23 "$tmp/used" "$tmp/allowed"; comm -12 "$tmp/used" "$tmp/denied") | tr '\n' ' ')
  [ -z "$blocked" ] || fail "the unit's SystemCallFilter would refuse: $blocked"
  echo "system calls: $(wc -l <"$tmp/used") used, all let through" >&2
else
  echo "note: no strace (or emulator log) or python3; the unit's system call filter not checked against the agent" >&2
fi
echo "install layout and unit: ok" >&2
