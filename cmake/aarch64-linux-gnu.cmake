# Cross build for arm64 on an amd64 Debian machine (the release-arm64 preset):
# Debian's cross compiler (g++-aarch64-linux-gnu) and Debian's arm64 libraries
# installed through multiarch (dpkg --add-architecture arm64, then the
# libraries' -dev packages with :arm64), so that the agent links the same
# Boost, OpenSSL and glibc that an arm64 Debian host builds with.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(HOSTAGENT_TARGET_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${HOSTAGENT_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${HOSTAGENT_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${HOSTAGENT_TARGET_TRIPLET})

# glibc's objects and archives (crt1.o, libc.a, ...) from libc6-dev:arm64, not
# the copy that the cross compiler brings (libc6-dev-arm64-cross): that one is
# built once per Debian release (2.36-8 on Debian 12), while the multiarch
# package is kept at the very version of the amd64 libc6 (Multi-Arch: same)
# and so gets its security updates (2.36-9+deb12u15 here). A static agent
# carries glibc's code, so it must be the updated one. The headers stay the
# cross compiler's (the same glibc release; the multiarch ones could only be
# put before libstdc++'s own wrappers of them).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B/usr/lib/${HOSTAGENT_TARGET_TRIPLET}/")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-B/usr/lib/${HOSTAGENT_TARGET_TRIPLET}/")

# Libraries, headers and CMake packages come from the target's directories
# only: Debian's arm64 multiarch ones (CMAKE_LIBRARY_ARCHITECTURE makes the
# searches under /usr look in lib/aarch64-linux-gnu and
# include/aarch64-linux-gnu), the cross toolchain's own tree, and the
# architecture-independent headers under /usr/include. Everything else,
# /usr/local and /opt included, is re-rooted under these paths and so not
# found, and the host's x86_64 directories are ignored outright: a -dev
# package missing for arm64 fails the configure instead of handing the
# linker an amd64 library. Programs (tools run during the build) are the
# host's.
set(CMAKE_FIND_ROOT_PATH /usr/lib/${HOSTAGENT_TARGET_TRIPLET} /usr/include/${HOSTAGENT_TARGET_TRIPLET}
                         /usr/${HOSTAGENT_TARGET_TRIPLET} /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/include/x86_64-linux-gnu)
set(CMAKE_IGNORE_PREFIX_PATH /usr/lib/x86_64-linux-gnu)

# Target programs (the tests, and gtest_discover_tests listing them) run under
# qemu's user-mode emulator, without binfmt_misc: the tests put it before
# every program of the build they start. A dynamic arm64 program (the tests
# themselves) finds /lib/ld-linux-aarch64.so.1 and its libraries in the
# multiarch directories that libc6:arm64 fills.
find_program(HOSTAGENT_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(HOSTAGENT_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HOSTAGENT_QEMU_AARCH64})
endif()
