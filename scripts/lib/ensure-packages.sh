# Sourced by the scripts. The Debian packages they install, named as the
# release this machine runs names them (Boost carries its version in its
# package names, compiler-rt the release's clang version), and the installer:
#
#   release_codename           prints this machine's release, VERSION_CODENAME of
#                              /etc/os-release (bookworm, trixie); HOSTAGENT_RELEASE
#                              overrides it
#   release_packages CODENAME  sets the arrays below for that release; sourcing
#                              this file does so for release_codename. A release
#                              not known here gets Debian's unversioned names.
#   BUILD_PACKAGES             building the agent: BUILD_TOOL_PACKAGES (compiler,
#                              CMake) and BUILD_LIB_PACKAGES (the libraries of the
#                              target: Boost, OpenSSL and what its static library
#                              needs, GoogleTest, Google Benchmark)
#   BOOST_PACKAGES             the Boost part of BUILD_LIB_PACKAGES
#   TEST_PACKAGES              what scripts/test's tests use besides: peers and tools
#                              (file: CPack's Debian package reads the binaries with it)
#                              (lintian: tests/deploy/lintian_test.sh checks the package)
#   FUZZ_PACKAGES              clang and its compiler-rt (scripts/fuzz)
#   DOCKER_PACKAGES            a private dockerd with a tiny image, in a network
#                              namespace of its own (scripts/run, the tests)
#   DEPLOY_PACKAGES            the deployment tests' orchestrator and image tools
#                              (docker-compose, skopeo, jq); part of TEST_PACKAGES
#   KUBECTL_PACKAGES           Debian's kubectl, which tests/deploy/kubectl_test.sh
#                              unpacks rather than installs where /usr/bin/kubectl
#                              belongs to a package of another origin
#   BROWSER_PACKAGES           the browser test's browser
#   BENCH_PACKAGES             bench/load.sh's tools
#   DEADPEER_PACKAGES          bench/deadpeer.sh's: a network namespace, nftables in it
#   RATES_PACKAGES             bench/rates.sh's: fixed-rate client and nginx to compare with
#   ROOTFS_PACKAGES            making a Debian root (scripts/test-debian13)
#   CROSS_ARCHES               the Debian architectures built from amd64 (scripts/test-arch)
#   CROSS_PACKAGES             what every cross build needs on this machine: mmdebstrap
#                              for the sysroot, qemu-user, the ELF and .deb readers
#   cross_compiler_package ARCH
#                              prints the cross compiler's package for ARCH
#   SYSROOT_PACKAGES           the target's libraries that scripts/sysroot unpacks for
#                              each ARCH: BUILD_LIB_PACKAGES less the benchmarks (no
#                              benchmarks in a cross build), glibc's and libstdc++'s
#                              -dev packages
#   ensure_packages PKG...     installs whatever of PKG... is missing, with one
#                              apt-get update first; needs root for that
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

release_codename() {
  if [ -n "${HOSTAGENT_RELEASE:-}" ]; then
    echo "$HOSTAGENT_RELEASE"
    return
  fi
  local codename=""
  [ -r /etc/os-release ] && codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  echo "${codename:-unknown}"
}

release_packages() {
  local boost clang_rt cxx ssl_static=() docker_cli=() kubectl=kubectl nginx
  case $1 in
    bookworm)  # Debian 12
      boost=(libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev)
      clang_rt=libclang-rt-14-dev
      # kubectl is in kubernetes-client here; from Debian 13 on, that package
      # is empty and depends on the package kubectl.
      kubectl=kubernetes-client
      cxx=12
      nginx=nginx-light
      ;;
    trixie)  # Debian 13
      boost=(libboost1.83-dev libboost-json1.83-dev libboost-url1.83-dev)
      clang_rt=libclang-rt-19-dev
      cxx=14
      # Its libcrypto.a is built with zlib and zstd (Libs.private of libcrypto.pc).
      ssl_static=(zlib1g-dev libzstd-dev)
      # The docker command left docker.io for a package of its own.
      docker_cli=(docker-cli)
      # The light, full and extras flavours became one package.
      nginx=nginx
      ;;
    *)
      echo "note: no package names known for Debian release \"$1\"; using the release's defaults" >&2
      boost=(libboost-dev libboost-json-dev libboost-url-dev)
      clang_rt=libclang-rt-dev
      cxx=14
      ssl_static=(zlib1g-dev libzstd-dev)
      docker_cli=(docker-cli)
      nginx=nginx
      ;;
  esac
  BOOST_PACKAGES=("${boost[@]}")
  BUILD_TOOL_PACKAGES=(cmake make g++ pkgconf)
  BUILD_LIB_PACKAGES=("${BOOST_PACKAGES[@]}" libssl-dev "${ssl_static[@]}" libgtest-dev
    libbenchmark-dev)
  BUILD_PACKAGES=("${BUILD_TOOL_PACKAGES[@]}" "${BUILD_LIB_PACKAGES[@]}")
  FUZZ_PACKAGES=(clang "$clang_rt")
  DOCKER_PACKAGES=(docker.io "${docker_cli[@]}" busybox-static curl iproute2 util-linux)
  DEPLOY_PACKAGES=(docker-compose skopeo jq)
  KUBECTL_PACKAGES=("$kubectl")
  BROWSER_PACKAGES=(chromium)
  TEST_PACKAGES=(openssl ca-certificates "${DOCKER_PACKAGES[@]}" "${DEPLOY_PACKAGES[@]}"
    procps "${FUZZ_PACKAGES[@]}" clang-format "${BROWSER_PACKAGES[@]}" systemd dpkg-dev
    file strace python3 python3-yaml lintian)
  BENCH_PACKAGES=(wrk procps util-linux)
  DEADPEER_PACKAGES=(nftables iproute2 util-linux python3)
  RATES_PACKAGES=(nghttp2-client "$nginx" python3 util-linux)
  ROOTFS_PACKAGES=(mmdebstrap)
  CROSS_ARCHES=(arm64 armhf ppc64el s390x)
  CROSS_PACKAGES=(mmdebstrap qemu-user-static binutils dpkg-dev)
  # libstdc++'s -dev package of the release's default compiler, the one that
  # the cross compilers are built from.
  SYSROOT_PACKAGES=(libc6-dev "libstdc++-$cxx-dev")
  local lib
  for lib in "${BUILD_LIB_PACKAGES[@]}"; do
    [ "$lib" = libbenchmark-dev ] || SYSROOT_PACKAGES+=("$lib")
  done
}

# Debian names the cross compilers by the target's GNU triplet, the same on
# both releases (the unversioned package depends on the release's default).
cross_compiler_package() {
  case $1 in
    arm64) echo g++-aarch64-linux-gnu ;;
    armhf) echo g++-arm-linux-gnueabihf ;;
    ppc64el) echo g++-powerpc64le-linux-gnu ;;
    s390x) echo g++-s390x-linux-gnu ;;
    *) return 1 ;;
  esac
}

release_packages "$(release_codename)"
