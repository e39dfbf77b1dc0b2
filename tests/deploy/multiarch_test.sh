#!/usr/bin/env bash
# multiarch_test.sh SOURCE_DIR AMD64_IMAGE_CONTEXT ARM64_BUILD_DIR PRIVATE_DOCKERD_SCRIPT
# One image for amd64 and arm64, made by scripts/build-image-index without a
# registry: an OCI image layout whose tag names an image index of two images,
# each with its architecture in its configuration and that architecture's
# static agent and probe. skopeo (an OCI reader of its own) reads it, copies it
# whole (checking every digest) and picks each architecture; the amd64 image,
# loaded into a private dockerd, runs as the Dockerfile's image does and turns
# healthy; the arm64 image's programs are AArch64 ones, and under qemu-user
# the agent reports "Arch":"arm64" and the probe gets its 200.
#
# The arm64 programs are built here, in ARM64_BUILD_DIR, with the
# release-arm64 preset's settings (the image's two targets only: well under a
# minute on two processors); without the cross compiler (scripts/test-arm64
# installs it) the test skips.
#
# Exit 77 (skipped) where this machine lacks what a private dockerd needs, or no arm64
# build can be made here.
set -euo pipefail
src=$1
amd64_context=$2
arm64_build=$3
pd=$4
. "$(dirname "$0")/dockerd_fixture.sh"

command -v aarch64-linux-gnu-g++ >/dev/null ||
  skip "no arm64 cross compiler here (scripts/test-arm64 installs it, with the arm64 libraries)"
# The arm64 libraries the cross build links, as scripts/test-arm64 installs them.
. "$src/scripts/lib/ensure-packages.sh"
for package in "${ARM64_PACKAGES[@]}"; do
  dpkg-query -W -f '${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii' ||
    skip "$package is not installed (scripts/test-arm64 installs the arm64 build's packages)"
done
qemu=$(command -v qemu-aarch64-static || command -v qemu-aarch64 || true)
[ -n "$qemu" ] || skip "no qemu-aarch64-static here (Debian package qemu-user-static)"
for tool in skopeo jq; do
  command -v "$tool" >/dev/null || skip "no $tool here (scripts/test installs it)"
done
fixture_start multiarch "$pd"

# --- The arm64 programs, and the index. -----------------------------------
[ -f "$arm64_build/CMakeCache.txt" ] || {
  (cd "$src" && cmake --preset release-arm64 -B "$arm64_build") >"$tmp/arm64-configure.log" 2>&1 || {
    cat "$tmp/arm64-configure.log" >&2
    fail "configuring $arm64_build with the release-arm64 preset"
  }
}
cmake --build "$arm64_build" -j "${HOSTAGENT_JOBS:-2}" --target hostagent-image hostagent-probe-image \
  >"$tmp/arm64-build.log" 2>&1 || {
  tail -30 "$tmp/arm64-build.log" >&2
  fail "building the arm64 image programs in $arm64_build"
}
layout=$tmp/layout
tag=under-test
bash "$src/scripts/build-image-index" --tag "$tag" --amd64 "$amd64_context" --arm64 "$arm64_build/image" \
  "$layout" 2>"$tmp/index.log" || {
  cat "$tmp/index.log" >&2
  fail "scripts/build-image-index"
}

# --- The layout, as written. ------------------------------------------------
blob() { echo "$layout/blobs/sha256/${1#sha256:}"; }
[ "$(jq -r .imageLayoutVersion "$layout/oci-layout")" = 1.0.0 ] || fail "oci-layout"
[ "$(jq -r '.manifests | length' "$layout/index.json")" = 1 ] || fail "index.json: $(cat "$layout/index.json")"
[ "$(jq -r '.manifests[0].annotations["org.opencontainers.image.ref.name"]' "$layout/index.json")" = "$tag" ] ||
  fail "index.json names no $tag"
image_index=$(blob "$(jq -r '.manifests[0].digest' "$layout/index.json")")
[ "$(jq -r .mediaType "$image_index")" = application/vnd.oci.image.index.v1+json ] || fail "the tag is not an image index"
[ "$(jq -r '[.manifests[].platform | .os + "/" + .architecture] | sort | join(" ")' "$image_index")" = "linux/amd64 linux/arm64" ] ||
  fail "platforms: $(cat "$image_index")"
# Each blob is named by its digest (skopeo checks them again as it copies).
for f in "$layout"/blobs/sha256/*; do
  [ "$(sha256sum "$f" | cut -d' ' -f1)" = "$(basename "$f")" ] || fail "blob $(basename "$f") is not its digest"
done

# Every architecture's image: its configuration names it, its one layer holds
# that architecture's static agent and probe (and the layer is the one the
# configuration's diff_id names).
declare -A machine=([amd64]="Advanced Micro Devices X86-64" [arm64]="AArch64")
for arch in amd64 arm64; do
  manifest=$(blob "$(jq -r --arg a "$arch" '.manifests[] | select(.platform.architecture == $a) | .digest' "$image_index")")
  config=$(blob "$(jq -r .config.digest "$manifest")")
  [ "$(jq -r '.architecture + " " + .os' "$config")" = "$arch linux" ] || fail "$arch config: $(cat "$config")"
  [ "$(jq -r '.layers | length' "$manifest")" = 1 ] || fail "$arch: not one layer"
  layer=$(blob "$(jq -r '.layers[0].digest' "$manifest")")
  [ "sha256:$(gzip -dc "$layer" | sha256sum | cut -d' ' -f1)" = "$(jq -r '.rootfs.diff_ids[0]' "$config")" ] ||
    fail "$arch: the layer is not the configuration's diff_id"
  mkdir "$tmp/root-$arch"
  tar -C "$tmp/root-$arch" -xzf "$layer"
  [ "$(tar -tzf "$layer" | LC_ALL=C sort | tr '\n' ' ')" = "etc/ etc/hostagent/ etc/hostagent/.env hostagent hostagent-probe " ] ||
    fail "$arch layer: $(tar -tvzf "$layer")"
  for bin in hostagent hostagent-probe; do
    m=$(readelf -h "$tmp/root-$arch/$bin" | sed -n 's/^ *Machine: *//p')
    [ "$m" = "${machine[$arch]}" ] || fail "$arch image: $bin is for $m"
    ! readelf -l "$tmp/root-$arch/$bin" | grep -q INTERP || fail "$arch image: $bin is not static"
  done
done

# --- skopeo reads it as one image of two architectures. -------------------
skopeo copy --all "oci:$layout:$tag" "oci:$tmp/copy:$tag" >"$tmp/copy.log" 2>&1 || {
  cat "$tmp/copy.log" >&2
  fail "skopeo copy --all of the layout"
}
for arch in amd64 arm64; do
  got=$(skopeo --override-arch "$arch" --override-os linux inspect --config "oci:$layout:$tag" | jq -r .architecture)
  [ "$got" = "$arch" ] || fail "skopeo picks $got for $arch"
done

# --- amd64: loaded into the daemon, run as the Dockerfile's image. ---------
skopeo --override-arch amd64 copy --dest-daemon-host "unix://$socket" "oci:$layout:$tag" \
  docker-daemon:hostagent:index-amd64 >"$tmp/load.log" 2>&1 || {
  cat "$tmp/load.log" >&2
  fail "loading the amd64 image into the daemon"
}
build_image "$amd64_context" hostagent:dockerfile
# The index is made from the Dockerfile without docker: what docker build
# makes of it must be what the index holds.
fields='{{.Architecture}} {{.Os}} {{json .Config.User}} {{json .Config.Entrypoint}} {{json .Config.Cmd}} {{json .Config.WorkingDir}} {{json .Config.ExposedPorts}} {{json .Config.Env}} {{json .Config.Healthcheck}}'
want=$(docker_ image inspect -f "$fields" hostagent:dockerfile)
got=$(docker_ image inspect -f "$fields" hostagent:index-amd64)
[ "$got" = "$want" ] || fail "the index's amd64 image differs from docker build's:
  index:  $got
  docker: $want"

port=$(free_port) || fail "no free port"
gid=$(stat -c %g "$socket")
docker_ run -d --name hostagent-index --network host -v "$socket:/var/run/docker.sock:ro" \
  --group-add "$gid" --read-only --cap-drop ALL -e PORT="$port" -e DOCKER_API_VERSION=1.41 \
  --health-interval 1s hostagent:index-amd64 >"$tmp/run.log" 2>&1 || {
  cat "$tmp/run.log" >&2
  fail "docker run of the index's amd64 image"
}
on_exit docker_ rm -f hostagent-index
healthy() { [ "$(docker_ inspect -f '{{.State.Health.Status}}' hostagent-index)" = healthy ]; }
# Bound: 30 s, the start period (5 s) and many runs of the probe at 1 s.
wait_for 30 healthy || {
  show_container hostagent-index
  fail "the index's amd64 image did not turn healthy within 30 s"
}
curl -sf --max-time 2 "http://127.0.0.1:$port/health" | grep -q '"Arch":"amd64"' || fail "amd64 report"
docker_ rm -f hostagent-index >/dev/null

# --- arm64: its programs under qemu-user. ----------------------------------
port=$(free_port) || fail "no free port"
(cd "$tmp/root-arm64/etc/hostagent" &&
  exec env -i PORT="$port" DOCKER_HOST="unix://$socket" DOCKER_API_VERSION=1.41 \
    "$qemu" "$tmp/root-arm64/hostagent" </dev/null >"$tmp/arm64.out" 2>"$tmp/arm64.log") &
agent=$!
on_exit kill -KILL "$agent"
report=""
arm64_answers() { report=$(curl -sf --max-time 2 "http://127.0.0.1:$port/health"); }
# Bound: 30 s for the emulated agent's start.
wait_for 30 arm64_answers || {
  cat "$tmp/arm64.log" >&2
  fail "the arm64 agent does not answer under $(basename "$qemu")"
}
arm64_answers
grep -q '"Arch":"arm64"' <<<"$report" || fail "arm64 report: $report"
(cd "$tmp/root-arm64/etc/hostagent" && env -i PORT="$port" "$qemu" "$tmp/root-arm64/hostagent-probe") ||
  fail "the arm64 probe does not get its 200"
# Bound: 30 s; the agent answers before its inventory asks the daemon.
expect_inventory 30 'Status: ' cat "$tmp/arm64.log"
kill -KILL "$agent"
wait "$agent" 2>/dev/null || true

echo "multiarch: one index for linux/amd64 and linux/arm64 ($(jq -r '.manifests[0].digest' "$layout/index.json")); amd64 healthy in the daemon, arm64 reports arm64 under qemu; ok" >&2
