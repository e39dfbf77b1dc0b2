#!/usr/bin/env bash
# install_test.sh BUILD_DIR
# `cmake --install` into a scratch prefix: the layout, the unit rewritten for
# that prefix, and the unit as systemd sees it (systemd-analyze verify, and
# its security exposure) where systemd-analyze exists.
set -euo pipefail
build=$1
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || {
  cat "$tmp/install.log" >&2
  fail "cmake --install failed"
}

# These files, and no other program.
for f in bin/hostagent bin/hostagent-probe etc/hostagent/.env lib/systemd/system/hostagent.service; do
  [ -f "$prefix/$f" ] || fail "not installed: $f (installed: $(cd "$prefix" && find . -type f | sort))"
done
programs=$(cd "$prefix/bin" && ls | sort | tr '\n' ' ')
[ "$programs" = "hostagent hostagent-probe " ] || fail "programs installed: $programs"
[ -x "$prefix/bin/hostagent" ] && [ -x "$prefix/bin/hostagent-probe" ] || fail "binaries not executable"
[ "$(stat -c %a "$prefix/etc/hostagent/.env")" = 644 ] || fail ".env mode $(stat -c %a "$prefix/etc/hostagent/.env")"
[ "$(stat -c %a "$prefix/lib/systemd/system/hostagent.service")" = 644 ] || fail "unit mode"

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
(cd "$prefix/etc/hostagent" && PORT=0 DOCKER_HOST="unix://$sock" timeout 20 "$prefix/bin/hostagent") 2>"$tmp/agent.log"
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
if ! systemd-analyze verify "$unit" >"$tmp/verify.log" 2>&1 || grep -q 'hostagent' "$tmp/verify.log"; then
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
echo "install layout and unit: ok" >&2
