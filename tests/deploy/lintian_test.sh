#!/usr/bin/env bash
# lintian_test.sh BUILD_DIR
# The Debian package of a release build as Debian's own checker sees it:
# lintian reports no error and no warning, and no hardening flaw at any
# level; the only overrides are the
# package's own, each with a comment that gives its reason, and each is used;
# the manual pages render at 80 columns without a warning from man.
#
# Exit 77 (skipped) where lintian is not installed.
set -euo pipefail
build=$1
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
command -v lintian >/dev/null || {
  echo "SKIP: no lintian here (Debian package lintian)" >&2
  exit 77
}
command -v dpkg-deb >/dev/null || fail "lintian without dpkg-deb"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/deb.sh"
build_deb "$build" "$tmp"

# Every tag at every level, overridden ones too, with their explanations.
lintian --info --display-level '>=pedantic' --show-overrides "$deb" >"$tmp/lintian.log" 2>&1 || true
tags() { grep -E "^$1: " "$tmp/lintian.log" || true; }
bad=$(tags '[EW]')
[ -z "$bad" ] || fail "lintian on $(basename "$deb"):
$bad
$(cat "$tmp/lintian.log")"
# Both programs hardened: lintian names no hardening flaw even at the info
# level (PIE, RELRO, BIND_NOW, fortified functions, stack protector).
! grep -E '^[A-Z]: [^ ]+: hardening-' "$tmp/lintian.log" || fail "hardening flaws (above)"
# An override that no longer matches is reported at the info level.
! grep -qE '^[A-Z]: [^ ]+: (unused|mismatched)-override' "$tmp/lintian.log" ||
  fail "an override that matches nothing: $(grep -E 'unused|mismatched' "$tmp/lintian.log")"
lintian --fail-on error,warning "$deb" >"$tmp/fail-on.log" 2>&1 || fail "lintian --fail-on: $(cat "$tmp/fail-on.log")"

# The overrides: in the package, each after a comment with its reason.
dpkg-deb -x "$deb" "$tmp/root"
overrides=$tmp/root/usr/share/lintian/overrides/hostagent
[ -f "$overrides" ] || fail "no overrides file in the package"
awk '/^#/ { reason = 1; next } /^$/ { reason = 0; next }
     !reason { print "no reason before: " $0; bad = 1 } { reason = 0 }
     END { exit bad }' "$overrides" >"$tmp/reasons" || fail "$(cat "$tmp/reasons")"
[ "$(tags O | wc -l)" = "$(grep -cv '^#\|^$' "$overrides")" ] ||
  fail "overrides used: $(tags O); in the file: $(cat "$overrides")"

# The manual pages: man itself, with its warnings, at the width of a terminal.
for page in hostagent.8 hostagent-probe.8; do
  gz=$tmp/root/usr/share/man/man8/$page.gz
  [ -f "$gz" ] || fail "no $page.gz"
  MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$gz" >"$tmp/$page.txt" 2>"$tmp/$page.warnings" ||
    fail "man -l $page: $(cat "$tmp/$page.warnings")"
  [ ! -s "$tmp/$page.warnings" ] || fail "man's warnings for $page: $(cat "$tmp/$page.warnings")"
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" SIGNALS "SEE ALSO"; do
    grep -qx "$section" "$tmp/$page.txt" || fail "$page has no $section section"
  done
  # Columns, not bytes: man hyphenates with a character of three bytes.
  width=$(LC_ALL=C.UTF-8 wc -L <"$tmp/$page.txt")
  [ "$width" -le 80 ] || fail "$page is $width columns wide: $(cat "$tmp/$page.txt")"
done
for section in ENVIRONMENT FILES "LOG FORMAT"; do
  grep -qx "$section" "$tmp/hostagent.8.txt" || fail "hostagent.8 has no $section section"
done

echo "lintian $(lintian --version | awk '{ print $2 }'): $(basename "$deb") has no error or warning ($(tags O | wc -l) overridden, $(tags '[IPX]' | wc -l) below warnings); its manual pages render cleanly; ok" >&2
