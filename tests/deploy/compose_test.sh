#!/usr/bin/env bash
# compose_test.sh IMAGE_CONTEXT_DIR PRIVATE_DOCKERD_SCRIPT COMPOSE_FILE
# deploy/compose.yaml as an operator runs it, with docker-compose against a
# private dockerd and the image built from the release build's context: the
# agent answers GET /health on the host's network with the CORS headers of the
# file's environment, logs the daemon's containers (its own included), runs
# as the file says (user, group, read-only root, no capabilities) and its
# HEALTHCHECK turns it healthy; `down` leaves no container and no network.
# Without DOCKER_GID the agent shows its own permission line in its log.
#
# Exit 77 (skipped) where this machine lacks what a private dockerd needs.
set -euo pipefail
context=$1
pd=$2
compose_file=$3
. "$(dirname "$0")/dockerd_fixture.sh"
fixture_start compose "$pd"
command -v docker-compose >/dev/null || skip "no docker-compose here (Debian package docker-compose)"

project=hagent-compose-$$
port=$(free_port) || fail "no free port"
gid=$(stat -c %g "$socket")
# Everything the file reads from the shell, and nothing of this machine's own
# Docker: the client and the mounted socket are the private daemon's. The
# health check every second so that healthy comes within seconds.
compose() {
  env -u DOCKER_CONTEXT -u DOCKER_TLS_VERIFY -u DOCKER_CERT_PATH \
    DOCKER_HOST="unix://$socket" DOCKER_CONFIG="$tmp/cli-config" COMPOSE_PROJECT_NAME="$project" \
    HOSTAGENT_PORT="$port" DOCKER_SOCKET="$socket" DOCKER_API_VERSION=1.41 \
    HOSTAGENT_HEALTH_INTERVAL=1s docker-compose -f "$compose_file" "$@"
}
on_exit compose down --timeout 1

# The file as both formats read it: docker-compose 1.29 checks it against the
# schema it has for files without a version (the current Compose file format's).
compose config >"$tmp/config.yaml" 2>"$tmp/config.log" || {
  cat "$tmp/config.log" >&2
  fail "docker-compose config refuses $compose_file"
}
image=$(sed -n 's/^ *image: *//p' "$tmp/config.yaml" | tr -d "'\"")
[ -n "$image" ] || fail "no image in: $(cat "$tmp/config.yaml")"
grep -q "PORT: ['\"]\?$port" "$tmp/config.yaml" || fail "PORT does not come from HOSTAGENT_PORT"
build_image "$context" "$image"

# --- Without DOCKER_GID: the agent cannot read the socket and says so. ------
DOCKER_GID="" compose up -d >"$tmp/up0.log" 2>&1 || {
  cat "$tmp/up0.log" >&2
  fail "docker-compose up without DOCKER_GID"
}
denied="Failed to list containers: permission denied while trying to connect to the docker API at unix:///var/run/docker.sock"
logged_denied() { compose logs --no-color 2>&1 | grep -qF "$denied"; }
# Bound: 30 s for the first start of the agent (it ends at once, then
# restarts with the policy's back-off).
wait_for 30 logged_denied || {
  compose logs --no-color >&2 || true
  fail "no permission line without DOCKER_GID"
}
compose down >"$tmp/down0.log" 2>&1 || {
  cat "$tmp/down0.log" >&2
  fail "docker-compose down"
}

# --- With it: serving, listing, healthy. ----------------------------------
DOCKER_GID=$gid compose up -d >"$tmp/up.log" 2>&1 || {
  cat "$tmp/up.log" >&2
  fail "docker-compose up"
}
id=$(DOCKER_GID=$gid compose ps -q hostagent)
[ -n "$id" ] || fail "no container after up: $(cat "$tmp/up.log")"
name=$(docker_ inspect -f '{{.Name}}' "$id")

answer=""
get_health() { answer=$(in_net curl -s -i --max-time 2 "http://127.0.0.1:$port/health" | tr -d '\r') && [ -n "$answer" ]; }
# Bound: 30 s for the agent's start.
wait_for 30 get_health || {
  show_container "$id"
  fail "no answer on port $port"
}
get_health
head -1 <<<"$answer" | grep -q '^HTTP/1.1 200 OK$' || fail "not a 200: $answer"
# The three CORS variables as deploy/compose.yaml sets them.
for header in 'Access-Control-Allow-Origin: *' 'Access-Control-Allow-Methods: GET, OPTIONS' \
  'Access-Control-Allow-Headers: Content-Type'; do
  grep -qxF "$header" <<<"$answer" || fail "no \"$header\": $answer"
done
# The host's network, so the host's name.
[[ $(tail -1 <<<"$answer") == "{\"Hostname\":\"$(hostname)\","* ]] || fail "report: $answer"

# How the file runs it.
hc() { docker_ inspect -f "$1" "$id"; }
[ "$(hc '{{.HostConfig.NetworkMode}}')" = host ] || fail "network: $(hc '{{.HostConfig.NetworkMode}}')"
[ "$(hc '{{.Config.User}}')" = 65532:65532 ] || fail "user: $(hc '{{.Config.User}}')"
[ "$(hc '{{json .HostConfig.GroupAdd}}')" = "[\"$gid\"]" ] || fail "groups: $(hc '{{json .HostConfig.GroupAdd}}')"
[ "$(hc '{{.HostConfig.ReadonlyRootfs}}')" = true ] || fail "writable root"
[ "$(hc '{{json .HostConfig.CapDrop}}')" = '["ALL"]' ] || fail "capabilities: $(hc '{{json .HostConfig.CapDrop}}')"
[ "$(hc '{{json .HostConfig.SecurityOpt}}')" = '["no-new-privileges=true"]' ] || fail "security options"
[ "$(hc '{{.HostConfig.RestartPolicy.Name}}')" = unless-stopped ] || fail "restart policy"

# The inventory, from inside: the seeded containers and the agent's own.
# Bound: 30 s; the agent answers before its inventory asks the daemon.
expect_inventory 30 "ID: ${id:0:12}  Name: $name  Image: $image  Status: (Created|Up )" docker_ logs "$id"

healthy() { [ "$(docker_ inspect -f '{{.State.Health.Status}}' "$id")" = healthy ]; }
# Bound: 30 s, the start period (5 s) and many runs of the probe at 1 s.
wait_for 30 healthy || {
  show_container "$id"
  fail "not healthy within 30 s"
}

# --- down: nothing left of the project. -----------------------------------
# The agent ends at once on the SIGTERM of down: down does not wait out the
# grace period (10 s).
ms() { echo $(($(date +%s%N) / 1000000)); }
start=$(ms)
DOCKER_GID=$gid compose down >"$tmp/down.log" 2>&1 || {
  cat "$tmp/down.log" >&2
  fail "docker-compose down"
}
down_ms=$(($(ms) - start))
[ "$down_ms" -lt 8000 ] || fail "docker-compose down took $down_ms ms: the agent waited out the grace period"
left=$(docker_ ps -a -q --filter "label=com.docker.compose.project=$project")
[ -z "$left" ] || fail "containers left after down: $left"
left=$(docker_ network ls -q --filter "label=com.docker.compose.project=$project")
[ -z "$left" ] || fail "networks left after down: $left"
# The daemon's own networks only (host and none: it runs without a bridge).
[ "$(docker_ network ls --format '{{.Name}}' | sort | tr '\n' ' ')" = "host none " ] ||
  fail "networks: $(docker_ network ls --format '{{.Name}}')"

echo "compose: $(docker-compose version --short) ran $compose_file: serving, listing, healthy, gone $down_ms ms after down; the permission line without DOCKER_GID; ok" >&2
