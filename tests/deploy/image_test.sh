#!/usr/bin/env bash
# image_test.sh IMAGE_CONTEXT_DIR PRIVATE_DOCKERD_SCRIPT
# The container image, built and run by a private dockerd of its own: built
# from scratch with the legacy builder (no registry), run unprivileged with the
# daemon's socket and the host's network, it serves GET /health, logs the
# daemon's containers (two seeded ones and itself), and its HEALTHCHECK (the
# probe, inside the image) reports it healthy. Without the socket's group it
# cannot list them and ends with status 1.
#
# Exit 77 (skipped) where this machine lacks what a private dockerd needs
# (root, dockerd, its own root) or runs programs of another architecture.
set -euo pipefail
context=$1
pd=$2
# The private daemon, seeded, and undone on exit; free_port, docker_,
# fail and skip.
# shellcheck source=dockerd_fixture.sh
. "$(dirname "$0")/dockerd_fixture.sh"

for f in Dockerfile env hostagent hostagent-probe; do
  [ -f "$context/$f" ] || fail "no $f in $context: build the release targets first"
done
# A cross build's image (arm64 from an amd64 machine) holds programs that this
# machine's dockerd cannot start.
machine() { readelf -h "$1" | sed -n 's/^ *Machine: *//p'; }
command -v readelf >/dev/null || skip "no readelf here (Debian package binutils)"
[ "$(machine "$context/hostagent")" = "$(machine "$(command -v bash)")" ] ||
  skip "the image's programs are for $(machine "$context/hostagent"), this machine runs $(machine "$(command -v bash)") ones"

fixture_start img "$pd"
on_exit docker_ rm -f hostagent-under-test hostagent-no-group

# The build context: the Dockerfile and the static binaries, nothing else.
mkdir "$tmp/ctx"
cp "$context/Dockerfile" "$context/hostagent" "$context/hostagent-probe" "$tmp/ctx/"
: >"$tmp/ctx/env"
chmod 0644 "$tmp/ctx/env" "$tmp/ctx/Dockerfile"
DOCKER_BUILDKIT=0 docker_ build -q -t hostagent:under-test "$tmp/ctx" >"$tmp/build.log" 2>&1 || {
  cat "$tmp/build.log" >&2
  fail "docker build"
}

inspect() { docker_ image inspect -f "$1" hostagent:under-test; }
[ "$(inspect '{{.Config.User}}')" = 65532:65532 ] || fail "User: $(inspect '{{.Config.User}}')"
[ "$(inspect '{{json .Config.Entrypoint}}')" = '["/hostagent"]' ] || fail "Entrypoint"
[ "$(inspect '{{json .Config.Healthcheck.Test}}')" = '["CMD","/hostagent-probe"]' ] || fail "Healthcheck"
[ "$(inspect '{{.Config.WorkingDir}}')" = /etc/hostagent ] || fail "WorkingDir"
[ "$(inspect '{{len .RootFS.Layers}}')" -le 3 ] || fail "more layers than the copies"

port=$(free_port) || fail "no free port"
gid=$(stat -c %g "$socket")

# As the compose file runs it: host network, read-only socket and root, no
# capabilities, the socket's group added by number. The health check runs
# every second here so that the test need not wait half a minute.
docker_ run -d --name hostagent-under-test --network host \
  -v "$socket:/var/run/docker.sock:ro" --group-add "$gid" \
  --read-only --cap-drop ALL --security-opt no-new-privileges \
  -e PORT="$port" -e DOCKER_API_VERSION=1.41 -e CORS_ORIGINS=http://dashboard.test \
  -e CORS_METHODS="GET, OPTIONS" -e CORS_HEADERS=X-Probe \
  --health-interval 1s --health-timeout 3s --health-retries 2 \
  hostagent:under-test >"$tmp/run.log" 2>&1 || {
  cat "$tmp/run.log" >&2
  fail "docker run"
}

answer=""
for i in $(seq 100); do
  answer=$(in_net curl -s -i --max-time 2 "http://127.0.0.1:$port/health" | tr -d '\r') && [ -n "$answer" ] && break
  [ "$(docker_ inspect -f '{{.State.Running}}' hostagent-under-test)" = true ] ||
    fail "the container ended: $(docker_ logs hostagent-under-test 2>&1 | tail -5)"
  sleep 0.2
done
head -1 <<<"$answer" | grep -q '^HTTP/1.1 200 OK$' || fail "no 200 from the container: $answer"
grep -qx 'Access-Control-Allow-Origin: http://dashboard.test' <<<"$answer" || fail "CORS origin: $answer"
grep -qx 'Access-Control-Allow-Headers: X-Probe' <<<"$answer" || fail "CORS headers: $answer"
body=$(tail -1 <<<"$answer")
# The host's network, so the host's name; the host's processors.
[[ $body =~ ^\{\"Hostname\":\"$(hostname)\",\"OS\":\"linux\",\"Arch\":\"[a-z0-9]+\",\"CPU\":\"[1-9][0-9]*\",\"Memory\":\"[0-9]+\ MB\"\}$ ]] ||
  fail "report: $body (host $(hostname))"

# The inventory, from inside: the seeded containers and the agent's own.
# Bound: 30 s; the agent answers before its inventory asks the daemon.
expect_inventory 30 'Name: /hostagent-under-test  Image: hostagent:under-test  Status: (Created|Up )' \
  docker_ logs hostagent-under-test
[ "$(grep -c ' ID: [0-9a-f]\{12\}  Name: ' <<<"$inventory_log")" = 3 ] || fail "container lines: $inventory_log"

# The image's own health check, run by the daemon inside the container.
health=""
for i in $(seq 60); do
  health=$(docker_ inspect -f '{{.State.Health.Status}}' hostagent-under-test)
  [ "$health" = starting ] || break
  sleep 0.5
done
[ "$health" = healthy ] ||
  fail "health $health: $(docker_ inspect -f '{{json .State.Health.Log}}' hostagent-under-test)"
[ "$(docker_ inspect -f '{{(index .State.Health.Log 0).ExitCode}}' hostagent-under-test)" = 0 ] ||
  fail "probe exit code"

# As the container's first process it still ends at once on SIGTERM: docker
# stop returns long before its grace period (10 s) and reports the status of
# a process that SIGTERM ended.
ms() { echo $(($(date +%s%N) / 1000000)); }
start=$(ms)
docker_ stop hostagent-under-test >"$tmp/stop.log" 2>&1 || fail "docker stop: $(cat "$tmp/stop.log")"
stop_ms=$(($(ms) - start))
[ "$stop_ms" -lt 2000 ] || fail "docker stop took $stop_ms ms: the agent waited out the grace period"
[ "$(docker_ inspect -f '{{.State.ExitCode}}' hostagent-under-test)" = 143 ] ||
  fail "exit code after docker stop: $(docker_ inspect -f '{{.State.ExitCode}}' hostagent-under-test)"

# Unprivileged for real: without the socket's group the daemon is out of reach.
docker_ run --name hostagent-no-group --network host \
  -v "$socket:/var/run/docker.sock:ro" -e PORT=0 -e DOCKER_API_VERSION=1.41 \
  hostagent:under-test >"$tmp/nogroup.out" 2>"$tmp/nogroup.log" && fail "ran without the socket's group"
[ "$(docker_ inspect -f '{{.State.ExitCode}}' hostagent-no-group)" = 1 ] || fail "exit code without the group"
grep -q 'Failed to list containers: .*ermission denied' "$tmp/nogroup.log" ||
  fail "without the group: $(cat "$tmp/nogroup.log")"

echo "image: built from scratch ($(inspect '{{.Size}}') bytes), healthy, lists its siblings, stopped in $stop_ms ms; ok" >&2
