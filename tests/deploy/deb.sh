# shellcheck shell=bash
# Sourced by the package's tests. build_deb BUILD_DIR WORK_DIR packs the
# release build in BUILD_DIR with `cpack -G DEB` under WORK_DIR and sets
# `deb` to the one package it made; it calls the sourcing script's `fail`
# when cpack fails or makes other than one package.
build_deb() {
  local build=$1 work=$2
  (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    fail "cpack -G DEB"
  }
  local debs=("$work"/out/hostagent_*.deb)
  [ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "no single package: $(ls "$work/out")"
  # shellcheck disable=SC2034 # read by the sourcing script
  deb=${debs[0]}
}
