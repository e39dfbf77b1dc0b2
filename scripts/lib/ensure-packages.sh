# Sourced by the scripts: ensure_packages PKG... installs whatever Debian packages
# of the list are missing, with one apt-get update first. Needs root for that.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}; install them with apt-get as root" >&2
    return 1
  fi
  echo "installing: ${missing[*]}" >&2
  if [ -z "${HOSTAGENT_APT_UPDATED:-}" ]; then
    apt-get update -q >&2
    export HOSTAGENT_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}

# What building the agent needs.
BUILD_PACKAGES=(cmake make g++ pkgconf libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libgtest-dev libbenchmark-dev)
# What the tests use besides: real peers and tools.
TEST_PACKAGES=(openssl curl ca-certificates docker.io busybox-static iproute2 procps util-linux
  clang clang-format libclang-rt-14-dev chromium systemd dpkg-dev strace python3 python3-yaml)
