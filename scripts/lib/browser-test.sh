#!/usr/bin/env bash
# The browser test's machine: Debian's Chromium and playwright-core from npm
# (the version tests/browser/package.json pins, into tests/browser/node_modules;
# never a browser download of its own).
#
#   browser-test.sh ensure
#       Installs whichever of the two is missing (apt-get as root; npm), and
#       nothing when both are there. Exit 77 when one cannot be had.
#   browser-test.sh run AGENT_BINARY
#       ensure, then the test itself (tests/browser/cors_test.mjs) with that
#       binary, in a network namespace of its own. Exit 77 (skipped) when the tools cannot be had, else the
#       test's status.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir=$root/tests/browser
# The browser's package name on this release (BROWSER_PACKAGES).
. "$root/scripts/lib/ensure-packages.sh"
SKIP=77

say() { echo "browser-test: $*" >&2; }

chromium_path() {
  if [ -x /usr/bin/chromium ]; then
    echo /usr/bin/chromium
  else
    command -v chromium 2>/dev/null
  fi
}

# Why a tool cannot be had, for the skip line.
why=""

ensure_chromium() {
  chromium_path >/dev/null && return 0
  if [ "$(id -u)" -ne 0 ]; then
    why="no chromium, and installing it needs root (apt-get install chromium)"
    say "$why"
    return 1
  fi
  why="Debian's chromium cannot be installed here (apt-get install chromium failed)"
  say "installing Debian's chromium"
  local apt=(apt-get -q -o DPkg::Lock::Timeout=300)
  # A machine whose package lists are missing or stale gets one update first,
  # unless the caller already made one.
  if ! DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y --no-install-recommends "${BROWSER_PACKAGES[@]}" >&2; then
    [ -z "${HOSTAGENT_APT_UPDATED:-}" ] || return 1
    "${apt[@]}" update >&2 || return 1
    export HOSTAGENT_APT_UPDATED=1
    DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y --no-install-recommends "${BROWSER_PACKAGES[@]}" >&2 || return 1
  fi
  chromium_path >/dev/null
}

wanted_playwright() {
  node -e 'console.log(require(process.argv[1]).dependencies["playwright-core"])' "$dir/package.json"
}

installed_playwright() {
  node -e 'console.log(require(process.argv[1]).version)' \
    "$dir/node_modules/playwright-core/package.json" 2>/dev/null || true
}

ensure_playwright() {
  command -v node >/dev/null || {
    why="no node here (Debian package nodejs)"
    say "$why"
    return 1
  }
  local want
  want=$(wanted_playwright)
  [ "$(installed_playwright)" = "$want" ] && return 0
  command -v npm >/dev/null || {
    why="no npm here to install playwright-core $want"
    say "$why"
    return 1
  }
  why="playwright-core $want cannot be installed here (npm install failed)"
  # One install at a time: the release and sanitiser builds share the folder.
  (
    command -v flock >/dev/null && flock -w 300 9
    [ "$(installed_playwright)" = "$want" ] && exit 0
    say "installing playwright-core $want into tests/browser/node_modules"
    npm install --prefix "$dir" --no-package-lock --no-save --no-audit --no-fund \
      --loglevel=error >&2
  ) 9>"$dir/.install.lock"
  [ "$(installed_playwright)" = "$want" ]
}

ensure() {
  ensure_chromium || return $SKIP
  ensure_playwright || return $SKIP
}

[ $# -ge 1 ] || {
  say "usage: $0 ensure | run AGENT_BINARY"
  exit 2
}
case $1 in
  ensure)
    ensure || exit $?
    ;;
  run)
    [ $# -eq 2 ] || {
      say "usage: $0 run AGENT_BINARY"
      exit 2
    }
    status=0
    ensure || status=$?
    if [ $status -ne 0 ]; then
      say "SKIP: ${why:-chromium or playwright-core cannot be had here}"
      exit $status
    fi
    # The agent and the browser in a network namespace of their own; what
    # installs them above needs the machine's network.
    exec bash "$root/scripts/lib/in-own-netns.sh" node "$dir/cors_test.mjs" "$2" "$(chromium_path)"
    ;;
  *)
    say "unknown command $1"
    exit 2
    ;;
esac
