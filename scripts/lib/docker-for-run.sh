# Sourced by scripts/run. When no Docker Engine answers at the address the agent
# will use (DOCKER_HOST from the environment or .env, else the local socket),
# starts a private dockerd with a tiny image and two containers, and points
# DOCKER_HOST at it (and DOCKER_API_VERSION, when the daemon speaks less than
# the agent's lowest negotiated version). The daemon is stopped when the run ends.

configured_docker_host() {
  if [ -n "${DOCKER_HOST:-}" ]; then
    echo "$DOCKER_HOST"
  elif [ -f .env ] && grep -qE '^[[:space:]]*(export[[:space:]]+)?DOCKER_HOST[[:space:]]*[=:]' .env; then
    grep -E '^[[:space:]]*(export[[:space:]]+)?DOCKER_HOST[[:space:]]*[=:]' .env | tail -1 |
      sed -E 's/^[^=:]*[=:][[:space:]]*//; s/^["'\'']//; s/["'\'']$//'
  else
    echo unix:///var/run/docker.sock
  fi
}

docker_answers() {  # $1 = DOCKER_HOST value
  case $1 in
    unix://*) curl -fs --max-time 3 --unix-socket "${1#unix://}" http://docker/_ping >/dev/null 2>&1 ;;
    tcp://*)
      [ -n "${DOCKER_CERT_PATH:-}" ] && return 0  # a TLS daemon: let the agent speak for itself
      curl -fs --max-time 3 "http://${1#tcp://}/_ping" >/dev/null 2>&1 ;;
    *) return 0 ;;
  esac
}

docker_host=$(configured_docker_host)
if ! docker_answers "$docker_host"; then
  ensure_packages "${DOCKER_PACKAGES[@]}"
  run_docker_dir=$(mktemp -d /tmp/hostagent-run.XXXXXX)
  echo "scripts/run: no Docker Engine answers at $docker_host; starting a private dockerd in $run_docker_dir" >&2
  if info=$(scripts/lib/private-dockerd.sh start "$run_docker_dir" --owner $$); then
    run_docker_pid=$(sed -n 's/^pid=//p' <<<"$info")
    run_docker_socket=$(sed -n 's/^socket=//p' <<<"$info")
    trap 'scripts/lib/private-dockerd.sh stop "$run_docker_pid" "$run_docker_dir" || true; rm -rf "$run_docker_dir"' EXIT
    scripts/lib/private-dockerd.sh seed "$run_docker_socket" "$run_docker_dir" || true
    export DOCKER_HOST="unix://$run_docker_socket"
    api=$(curl -fs --unix-socket "$run_docker_socket" http://docker/version | sed -n 's/.*"ApiVersion":"\([0-9.]*\)".*/\1/p')
    if [ -n "$api" ] && [ "$(printf '%s\n1.44\n' "$api" | sort -V | head -1)" != 1.44 ]; then
      export DOCKER_API_VERSION="$api"
      echo "scripts/run: the private daemon speaks API $api (below 1.44): DOCKER_API_VERSION=$api" >&2
    fi
    echo "scripts/run: DOCKER_HOST=$DOCKER_HOST" >&2
  else
    echo "scripts/run: the private dockerd did not start; the agent will say why it cannot list containers" >&2
  fi
fi
