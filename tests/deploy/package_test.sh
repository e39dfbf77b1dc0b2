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
(cd "$build" && cpack -G DEB -B "$tmp/out") >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log" >&2
  fail "cpack -G DEB"
}
debs=("$tmp"/out/hostagent_*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "no single package: $(ls "$tmp/out")"
deb=${debs[0]}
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

# Contents: the programs, the unit where systemd looks, the configuration.
dpkg-deb -c "$deb" | awk '{ print $1, $2, $NF }' >"$tmp/contents"
for want in \
  "-rwxr-xr-x root/root ./usr/bin/hostagent" \
  "-rwxr-xr-x root/root ./usr/bin/hostagent-probe" \
  "-rw-r--r-- root/root ./usr/lib/systemd/system/hostagent.service" \
  "-rw-r--r-- root/root ./etc/hostagent/.env"; do
  grep -qxF -- "$want" "$tmp/contents" || fail "missing: $want
$(cat "$tmp/contents")"
done
[ "$(grep -c '^-' "$tmp/contents")" = 4 ] || fail "other files: $(cat "$tmp/contents")"

# The control archive: the conffile and the maintainer scripts, executable
# and valid shell.
mkdir "$tmp/control"
dpkg-deb -e "$deb" "$tmp/control"
[ "$(cat "$tmp/control/conffiles")" = /etc/hostagent/.env ] || fail "conffiles: $(cat "$tmp/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$tmp/control/$script" ] || fail "$script not executable"
  sh -n "$tmp/control/$script" || fail "$script does not parse"
done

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
unit=$tmp/root/usr/lib/systemd/system/hostagent.service
grep -qx 'ExecStart=/usr/bin/hostagent' "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
grep -qx 'WorkingDirectory=/etc/hostagent' "$unit" || fail "WorkingDirectory"
grep -qx 'SupplementaryGroups=docker' "$unit" || fail "no docker group"
cmp -s "$tmp/root/etc/hostagent/.env" "$(dirname "$0")/../../deploy/hostagent.env" || fail ".env is not the sample"

if command -v systemd-analyze >/dev/null; then
  # verify wants the binary at the path ExecStart names: point it into the tree.
  sed "s|^ExecStart=/usr/bin/|ExecStart=$tmp/root/usr/bin/|" "$unit" >"$tmp/hostagent.service"
  if ! systemd-analyze verify "$tmp/hostagent.service" >"$tmp/verify.log" 2>&1 ||
    grep -q hostagent "$tmp/verify.log"; then
    cat "$tmp/verify.log" >&2
    fail "systemd-analyze verify of the packaged unit"
  fi
fi
echo "package $(basename "$deb"): Depends: $depends; ok" >&2
