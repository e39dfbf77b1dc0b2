#!/usr/bin/env bash
# multiarch_test.sh SOURCE_DIR AMD64_IMAGE_CONTEXT CROSS_BUILD_DIR PRIVATE_DOCKERD_SCRIPT
# One image for amd64, arm64, arm (v7), ppc64le and s390x, made by
# scripts/build-image-index without a registry: an OCI image layout whose tag
# names an image index of five images, each with its platform in its entry and
# its configuration and that architecture's static agent and probe. skopeo (an
# OCI reader of its own) reads it, copies it whole (checking every digest) and
# picks each platform; the amd64 image, loaded into a private dockerd, runs as
# the Dockerfile's image does and turns healthy; the other images' programs are
# for their machines, and under qemu-user each agent reports its "Arch" and
# its probe gets its 200.
#
# The other architectures' programs are built (the image's two targets only)
# in the release-DEB presets' build directories where they exist (DEB: arm64,
# armhf, ppc64el, s390x; scripts/test-arch makes them), else here in
# CROSS_BUILD_DIR/DEB with those presets' settings, against the sysroots of
# scripts/sysroot;
# without the cross compilers and qemu-user (scripts/test-arch installs them)
# the test skips.
#
# Exit 77 (skipped) where no private dockerd can run containers, or no cross
# build can be made here.
set -euo pipefail
src=$1
amd64_context=$2
cross_build=$3
pd=$4
. "$(dirname "$0")/dockerd_fixture.sh"

# Platform (architecture[/variant]) -> Debian architecture, cross compiler,
# qemu's name for it, the machine readelf names, the report's Arch.
platforms=(arm64/v8 arm/v7 ppc64le s390x)
declare -A deb=([arm64/v8]=arm64 [arm/v7]=armhf [ppc64le]=ppc64el [s390x]=s390x)
declare -A cc=([arm64/v8]=aarch64-linux-gnu-g++ [arm/v7]=arm-linux-gnueabihf-g++
  [ppc64le]=powerpc64le-linux-gnu-g++ [s390x]=s390x-linux-gnu-g++)
declare -A qemu_name=([arm64/v8]=aarch64 [arm/v7]=arm [ppc64le]=ppc64le [s390x]=s390x)
declare -A machine=([amd64]="Advanced Micro Devices X86-64" [arm64/v8]="AArch64" [arm/v7]="ARM"
  [ppc64le]="PowerPC64" [s390x]="IBM S/390")
declare -A qemu=()
for p in "${platforms[@]}"; do
  command -v "${cc[$p]}" >/dev/null ||
    skip "no ${cc[$p]} here (scripts/test-arch ${deb[$p]} installs it)"
  qemu[$p]=$(command -v "qemu-${qemu_name[$p]}-static" || command -v "qemu-${qemu_name[$p]}" || true)
  [ -n "${qemu[$p]}" ] || skip "no qemu-${qemu_name[$p]}-static here (Debian package qemu-user-static)"
done
for tool in skopeo jq; do
  command -v "$tool" >/dev/null || skip "no $tool here (scripts/test installs it)"
done
fixture_start multiarch "$pd"

# --- The other architectures' programs, and the index. ---------------------
contexts=()
for p in "${platforms[@]}"; do
  d=${deb[$p]}
  set +e
  bash "$src/scripts/sysroot" "$d" 2>"$tmp/sysroot-$d.log"
  rc=$?
  set -e
  case $rc in
    0) ;;
    2) skip "this machine's Debian mirror does not serve all of the $d sysroot's packages: $(tail -1 "$tmp/sysroot-$d.log")" ;;
    *)
      cat "$tmp/sysroot-$d.log" >&2
      fail "scripts/sysroot $d"
      ;;
  esac
  # The preset's own build directory where scripts/test-arch made it (the
  # targets are then up to date), else one of this test's.
  build=$src/build/release-$d
  [ -f "$build/CMakeCache.txt" ] || build=$cross_build/$d
  [ -f "$build/CMakeCache.txt" ] || {
    (cd "$src" && cmake --preset "release-$d" -B "$build") >"$tmp/$d-configure.log" 2>&1 || {
      cat "$tmp/$d-configure.log" >&2
      fail "configuring $build with the release-$d preset"
    }
  }
  cmake --build "$build" -j "${HOSTAGENT_JOBS:-2}" --target hostagent-image hostagent-probe-image \
    >"$tmp/$d-build.log" 2>&1 || {
    tail -30 "$tmp/$d-build.log" >&2
    fail "building the $d image programs in $build"
  }
  contexts+=("--${p%/*}" "$build/image")
done
layout=$tmp/layout
tag=under-test
bash "$src/scripts/build-image-index" --tag "$tag" --amd64 "$amd64_context" "${contexts[@]}" \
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
# The platform fields as container runtimes and registries match them: os,
# architecture, and the variant for the ARM ones.
[ "$(jq -r '[.manifests[].platform | .os + "/" + .architecture + (if .variant then "/" + .variant else "" end)] | sort | join(" ")' "$image_index")" = "linux/amd64 linux/arm/v7 linux/arm64/v8 linux/ppc64le linux/s390x" ] ||
  fail "platforms: $(cat "$image_index")"
# Each blob is named by its digest (skopeo checks them again as it copies).
for f in "$layout"/blobs/sha256/*; do
  [ "$(sha256sum "$f" | cut -d' ' -f1)" = "$(basename "$f")" ] || fail "blob $(basename "$f") is not its digest"
done

# Every architecture's image: its configuration names it, its one layer holds
# that architecture's static agent and probe (and the layer is the one the
# configuration's diff_id names).
platform_of() { jq -r '.architecture + (if .variant then "/" + .variant else "" end)' "$1"; }
for arch in amd64 "${platforms[@]}"; do
  manifest=$(blob "$(jq -r --arg a "$arch" '.manifests[] | select(.platform | .architecture + (if .variant then "/" + .variant else "" end) == $a) | .digest' "$image_index")")
  config=$(blob "$(jq -r .config.digest "$manifest")")
  [ "$(platform_of "$config") $(jq -r .os "$config")" = "$arch linux" ] || fail "$arch config: $(cat "$config")"
  [ "$(jq -r '.layers | length' "$manifest")" = 1 ] || fail "$arch: not one layer"
  layer=$(blob "$(jq -r '.layers[0].digest' "$manifest")")
  [ "sha256:$(gzip -dc "$layer" | sha256sum | cut -d' ' -f1)" = "$(jq -r '.rootfs.diff_ids[0]' "$config")" ] ||
    fail "$arch: the layer is not the configuration's diff_id"
  root=$tmp/root-${arch%/*}
  mkdir "$root"
  tar -C "$root" -xzf "$layer"
  [ "$(tar -tzf "$layer" | LC_ALL=C sort | tr '\n' ' ')" = "etc/ etc/hostagent/ etc/hostagent/.env hostagent hostagent-probe " ] ||
    fail "$arch layer: $(tar -tvzf "$layer")"
  for bin in hostagent hostagent-probe; do
    m=$(readelf -h "$root/$bin" | sed -n 's/^ *Machine: *//p')
    [ "$m" = "${machine[$arch]}" ] || fail "$arch image: $bin is for $m"
    ! readelf -l "$root/$bin" | grep -q INTERP || fail "$arch image: $bin is not static"
  done
done

# --- skopeo reads it as one image of five platforms. -----------------------
skopeo copy --all "oci:$layout:$tag" "oci:$tmp/copy:$tag" >"$tmp/copy.log" 2>&1 || {
  cat "$tmp/copy.log" >&2
  fail "skopeo copy --all of the layout"
}
for arch in amd64 "${platforms[@]}"; do
  variant=()
  [[ $arch != */* ]] || variant=(--override-variant "${arch#*/}")
  got=$(skopeo --override-arch "${arch%/*}" "${variant[@]}" --override-os linux inspect --config "oci:$layout:$tag" |
    jq -r '.architecture + (if .variant then "/" + .variant else "" end)')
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
in_net curl -sf --max-time 2 "http://127.0.0.1:$port/health" | grep -q '"Arch":"amd64"' || fail "amd64 report"
docker_ rm -f hostagent-index >/dev/null

# --- The others: their programs under qemu-user. ---------------------------
for p in "${platforms[@]}"; do
  arch=${p%/*}
  root=$tmp/root-$arch
  port=$(free_port) || fail "no free port"
  (cd "$root/etc/hostagent" &&
    exec "${net_enter[@]}" env -i PORT="$port" DOCKER_HOST="unix://$socket" DOCKER_API_VERSION=1.41 \
      "${qemu[$p]}" "$root/hostagent" </dev/null >"$tmp/$arch.out" 2>"$tmp/$arch.log") &
  agent=$!
  on_exit kill -KILL "$agent"
  report=""
  answers() { report=$(in_net curl -sf --max-time 2 "http://127.0.0.1:$port/health"); }
  # Bound: 30 s for the emulated agent's start.
  wait_for 30 answers || {
    cat "$tmp/$arch.log" >&2
    fail "the $arch agent does not answer under $(basename "${qemu[$p]}")"
  }
  answers
  grep -q "\"Arch\":\"$arch\"" <<<"$report" || fail "$arch report: $report"
  (cd "$root/etc/hostagent" && in_net env -i PORT="$port" "${qemu[$p]}" "$root/hostagent-probe") ||
    fail "the $arch probe does not get its 200"
  # Bound: 30 s; the agent answers before its inventory asks the daemon.
  expect_inventory 30 'Status: ' cat "$tmp/$arch.log"
  kill -KILL "$agent"
  wait "$agent" 2>/dev/null || true
done

echo "multiarch: one index for linux/amd64, linux/arm64/v8, linux/arm/v7, linux/ppc64le and linux/s390x ($(jq -r '.manifests[0].digest' "$layout/index.json")); amd64 healthy in the daemon, the others report their Arch under qemu; ok" >&2
