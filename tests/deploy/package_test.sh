#!/usr/bin/env bash
# package_test.sh BUILD_DIR
# `cpack -G DEB` from a release build: the package's name, Depends (libc6
# alone: the lean binaries link nothing else dynamically), conffile,
# maintainer scripts and contents, and a unit inside that systemd accepts.
set -euo pipefail
build=$1
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
command -v dpkg-deb >/dev/null || {
  echo "SKIP: no dpkg-deb here" >&2
  exit 77
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/deb.sh"
build_deb "$build" "$tmp"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
# The architecture is the one the build's agent is for, not this machine's
# (a cross build packages arm64, armhf, ppc64el or s390x here).
machine=$(readelf -h "$build/src/main/hostagent" | sed -n 's/^ *Machine: *//p')
case $machine in
  "Advanced Micro Devices X86-64") arch=amd64 ;;
  AArch64) arch=arm64 ;;
  ARM) arch=armhf ;;
  PowerPC64) arch=ppc64el ;;
  "IBM S/390") arch=s390x ;;
  *) fail "no Debian architecture known for the agent's machine: $machine" ;;
esac
[ "$(basename "$deb")" = "hostagent_${version}_${arch}.deb" ] ||
  fail "file name $(basename "$deb") (version $version, architecture $arch)"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = hostagent ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
[[ $depends =~ ^libc6(\ \(\>=\ [0-9.]+\))?$ ]] || fail "Depends: $depends"
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "no Maintainer or Description"

# Contents: the programs, the unit where systemd looks, the configuration,
# the manual pages, the copyright and changelog, lintian's overrides.
dpkg-deb -c "$deb" | awk '{ print $1, $2, $NF }' >"$tmp/contents"
wanted=(
  "-rwxr-xr-x root/root ./usr/bin/hostagent"
  "-rwxr-xr-x root/root ./usr/bin/hostagent-probe"
  "-rw-r--r-- root/root ./usr/lib/systemd/system/hostagent.service"
  "-rw-r--r-- root/root ./etc/hostagent/.env"
  "-rw-r--r-- root/root ./usr/share/man/man8/hostagent.8.gz"
  "-rw-r--r-- root/root ./usr/share/man/man8/hostagent-probe.8.gz"
  "-rw-r--r-- root/root ./usr/share/doc/hostagent/copyright"
  "-rw-r--r-- root/root ./usr/share/doc/hostagent/changelog.gz"
  "-rw-r--r-- root/root ./usr/share/lintian/overrides/hostagent"
)
for want in "${wanted[@]}"; do
  grep -qxF -- "$want" "$tmp/contents" || fail "missing: $want
$(cat "$tmp/contents")"
done
[ "$(grep -c '^-' "$tmp/contents")" = ${#wanted[@]} ] || fail "other files: $(cat "$tmp/contents")"

# The control archive: the conffile and the maintainer scripts, executable
# and valid shell, which go through deb-systemd-helper and deb-systemd-invoke
# (they respect policy-rc.d and the operator's enablement); systemctl only
# for daemon-reload.
mkdir "$tmp/control"
dpkg-deb -e "$deb" "$tmp/control"
[ "$(cat "$tmp/control/conffiles")" = /etc/hostagent/.env ] || fail "conffiles: $(cat "$tmp/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$tmp/control/$script" ] || fail "$script not executable"
  sh -n "$tmp/control/$script" || fail "$script does not parse"
  calls=$(grep -E '^[^#]*\bsystemctl\b' "$tmp/control/$script" | grep -v "daemon-reload\|echo " || true)
  [ -z "$calls" ] || fail "$script calls systemctl: $calls"
done
grep -q 'deb-systemd-helper enable' "$tmp/control/postinst" || fail "postinst enables no unit"
grep -q 'deb-systemd-invoke start' "$tmp/control/postinst" || fail "postinst starts no unit"
grep -q 'deb-systemd-invoke stop' "$tmp/control/prerm" || fail "prerm stops no unit"
grep -q 'deb-systemd-helper purge' "$tmp/control/postrm" || fail "postrm purges nothing"

# The unpacked tree: binaries that need nothing but glibc, a unit that names
# the packaged paths, the sample configuration.
dpkg-deb -x "$deb" "$tmp/root"
for bin in hostagent hostagent-probe; do
  [ "$(readelf -h "$tmp/root/usr/bin/$bin" | sed -n 's/^ *Machine: *//p')" = "$machine" ] ||
    fail "$bin is not for $machine"
  needed=$(objdump -p "$tmp/root/usr/bin/$bin" | awk '$1 == "NEEDED" { print $2 }' | sort | tr '\n' ' ')
  for lib in $needed; do
    case $lib in
      libc.so.6 | libm.so.6 | ld-linux*.so.* | ld64.so.* | libpthread.so.0 | libdl.so.2) ;;
      *) fail "$bin needs $lib (not lean)" ;;
    esac
  done
done
# Hardened as Debian's own programs: position-independent (the agent
# static-pie: no interpreter, where the target's glibc can link one; else
# plainly static, which cannot be position-independent), RELRO and BIND_NOW.
# The stack protector and the fortified functions are seen in the build's
# programs before they were stripped: hardening-check (Debian package
# devscripts), where it is installed, for the probe; it reads only the
# symbols a program takes from shared libraries, which the static agent has
# none of, so for the agent its own symbol table shows them linked in.
static_pie=$(sed -n 's/^HOSTAGENT_STATIC_PIE:INTERNAL=//p' "$build/CMakeCache.txt")
for bin in hostagent hostagent-probe; do
  f=$tmp/root/usr/bin/$bin
  type=$(readelf -h "$f" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
  if [ $bin = hostagent ] && [ "$static_pie" = OFF ]; then
    # No dynamic section, so nothing is bound late: BIND_NOW has no place.
    [ "$type" = EXEC ] || fail "$bin is $type; with no static-pie here it links plainly static"
    readelf -lW "$f" | grep -q GNU_RELRO || fail "$bin has no RELRO"
    continue
  fi
  [ "$type" = DYN ] || fail "$bin is not position-independent"
  readelf -lW "$f" | grep -q GNU_RELRO || fail "$bin has no RELRO"
  readelf -dW "$f" | grep -qE 'FLAGS.*(BIND_NOW|NOW)' || fail "$bin is not bound now"
done
# The name is the last field: on ppc64el a local entry note comes before it.
symbols=$(readelf -sW "$build/src/main/hostagent" | awk '$4 == "FUNC" { print $NF }')
grep -qx '__stack_chk_fail' <<<"$symbols" || fail "the agent has no stack protector"
grep -qE '^__[a-z0-9_]+_chk$' <<<"$symbols" || fail "the agent has no fortified function"
if command -v hardening-check >/dev/null; then
  checks=$(hardening-check "$build/src/probe/hostagent-probe") || true
  for want in "Position Independent Executable: yes" "Stack protected: yes" \
    "Fortify Source functions: yes" "Read-only relocations: yes" "Immediate binding: yes"; do
    grep -qF "$want" <<<"$checks" || fail "hardening-check: $checks"
  done
fi
readelf -lW "$tmp/root/usr/bin/hostagent" | grep -q INTERP && fail "the agent is not static"

unit=$tmp/root/usr/lib/systemd/system/hostagent.service
grep -qx 'ExecStart=/usr/bin/hostagent' "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
grep -qx 'WorkingDirectory=/etc/hostagent' "$unit" || fail "WorkingDirectory"
grep -qx 'SupplementaryGroups=docker' "$unit" || fail "no docker group"
cmp -s "$tmp/root/etc/hostagent/.env" "$(dirname "$0")/../../deploy/hostagent.env" || fail ".env is not the sample"

# The documents: gzipped without a name or time in the header (the same
# sources make the same package), the changelog's last entry of this
# version, the copyright machine-readable and naming the licence.
doc=$tmp/root/usr/share/doc/hostagent
for gz in "$doc/changelog.gz" "$tmp"/root/usr/share/man/man8/*.gz; do
  gzip -t "$gz" || fail "$gz is no gzip file"
  [ "$(od -An -tx1 -j3 -N5 "$gz" | tr -d ' ')" = 0000000000 ] || fail "$gz carries a name or a time"
done
first=$(gzip -dc "$doc/changelog.gz" | head -1)
[[ $first =~ ^hostagent\ \($version\)\ [a-z]+\;\ urgency=[a-z]+$ ]] || fail "changelog begins: $first"
if command -v dpkg-parsechangelog >/dev/null; then
  gzip -dc "$doc/changelog.gz" >"$tmp/changelog"
  [ "$(dpkg-parsechangelog -l "$tmp/changelog" -S Version)" = "$version" ] || fail "changelog version"
fi
head -1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not machine-readable: $(head -1 "$doc/copyright")"
grep -qx 'License: Apache-2.0' "$doc/copyright" || fail "copyright names no Apache-2.0"
grep -qF '/usr/share/common-licenses/Apache-2.0' "$doc/copyright" || fail "copyright has no pointer to the licence text"
head -1 "$(dirname "$0")/../../LICENSE" | grep -qx 'SPDX-License-Identifier: Apache-2.0' || fail "LICENSE"

if command -v systemd-analyze >/dev/null; then
  # verify wants the binary at the path ExecStart names: point it into the tree.
  sed "s|^ExecStart=/usr/bin/|ExecStart=$tmp/root/usr/bin/|" "$unit" >"$tmp/hostagent.service"
  # Its Documentation= pages are looked up with man, which finds them in the tree.
  if ! MANPATH="$tmp/root/usr/share/man:" systemd-analyze verify "$tmp/hostagent.service" >"$tmp/verify.log" 2>&1 ||
    grep -q hostagent "$tmp/verify.log"; then
    cat "$tmp/verify.log" >&2
    fail "systemd-analyze verify of the packaged unit"
  fi
fi
echo "package $(basename "$deb"): Depends: $depends; ok" >&2
