# Cross build for another Debian architecture on an amd64 Debian machine (the
# release-arm64, release-armhf, release-ppc64el and release-s390x presets).
#
#   HOSTAGENT_TARGET_ARCH  the Debian architecture: arm64, armhf, ppc64el, s390x
#   HOSTAGENT_SYSROOT      a root of that architecture's Debian libraries, as
#                          scripts/sysroot makes it (the release's -dev packages
#                          unpacked by mmdebstrap, no dpkg database)
#
# The compiler is Debian's cross compiler for the triple (g++-TRIPLE), the
# libraries are the sysroot's. The sysroot does not depend on the mirror
# keeping the architecture's packages at the very versions of their amd64
# twins, which multiarch (dpkg --add-architecture) needs and which a mirror
# does not always give.
set(CMAKE_SYSTEM_NAME Linux)

# try_compile projects read this file again; they get these two from here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HOSTAGENT_TARGET_ARCH HOSTAGENT_SYSROOT)

if(HOSTAGENT_TARGET_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(HOSTAGENT_TARGET_TRIPLET aarch64-linux-gnu)
  set(HOSTAGENT_QEMU_NAME aarch64)
elseif(HOSTAGENT_TARGET_ARCH STREQUAL "armhf")
  set(CMAKE_SYSTEM_PROCESSOR armv7l)
  set(HOSTAGENT_TARGET_TRIPLET arm-linux-gnueabihf)
  set(HOSTAGENT_QEMU_NAME arm)
elseif(HOSTAGENT_TARGET_ARCH STREQUAL "ppc64el")
  set(CMAKE_SYSTEM_PROCESSOR ppc64le)
  set(HOSTAGENT_TARGET_TRIPLET powerpc64le-linux-gnu)
  set(HOSTAGENT_QEMU_NAME ppc64le)
elseif(HOSTAGENT_TARGET_ARCH STREQUAL "s390x")
  set(CMAKE_SYSTEM_PROCESSOR s390x)
  set(HOSTAGENT_TARGET_TRIPLET s390x-linux-gnu)
  set(HOSTAGENT_QEMU_NAME s390x)
else()
  message(FATAL_ERROR "HOSTAGENT_TARGET_ARCH is \"${HOSTAGENT_TARGET_ARCH}\"; "
                      "one of arm64, armhf, ppc64el, s390x is needed")
endif()

if(NOT HOSTAGENT_SYSROOT OR NOT EXISTS "${HOSTAGENT_SYSROOT}/usr/lib/${HOSTAGENT_TARGET_TRIPLET}")
  message(FATAL_ERROR "no ${HOSTAGENT_TARGET_ARCH} sysroot at \"${HOSTAGENT_SYSROOT}\": "
                      "make it with scripts/sysroot ${HOSTAGENT_TARGET_ARCH}")
endif()

set(CMAKE_C_COMPILER ${HOSTAGENT_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${HOSTAGENT_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${HOSTAGENT_TARGET_TRIPLET})
set(CMAKE_SYSROOT ${HOSTAGENT_SYSROOT})

# glibc's objects and archives (crt1.o, libc.a, ...) from the sysroot's
# libc6-dev, not the copy that the cross compiler brings (libc6-dev-ARCH-cross):
# that one is built once per Debian release, while the sysroot's comes from the
# release's security pool too. A static agent carries glibc's code, so it must
# be the updated one. The headers stay the cross compiler's (the same glibc
# release; the sysroot's could only be put before libstdc++'s own wrappers of
# them).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B${HOSTAGENT_SYSROOT}/usr/lib/${HOSTAGENT_TARGET_TRIPLET}/")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-B${HOSTAGENT_SYSROOT}/usr/lib/${HOSTAGENT_TARGET_TRIPLET}/")

# 32-bit glibc keeps off_t and time_t at 32 bits unless asked: an agent that
# runs past 2038, or meets a large file, needs both at 64 bits. glibc wants the
# first with the second.
if(HOSTAGENT_TARGET_ARCH STREQUAL "armhf")
  set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
  set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
endif()

# Libraries, headers and CMake packages come from the sysroot only (and the
# cross toolchain's own tree); the host's are never found, so a -dev package
# missing from the sysroot fails the configure instead of handing the linker
# an amd64 library. Programs (tools run during the build) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${HOSTAGENT_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Target programs (the tests, and gtest_discover_tests listing them) run under
# qemu's user-mode emulator, without binfmt_misc: the tests put it before every
# program of the build they start. -L makes a dynamic program (the tests
# themselves) find its loader and libraries in the sysroot.
find_program(HOSTAGENT_QEMU_${HOSTAGENT_QEMU_NAME} NAMES qemu-${HOSTAGENT_QEMU_NAME}-static
                                                         qemu-${HOSTAGENT_QEMU_NAME})
if(HOSTAGENT_QEMU_${HOSTAGENT_QEMU_NAME})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HOSTAGENT_QEMU_${HOSTAGENT_QEMU_NAME}} -L ${HOSTAGENT_SYSROOT})
endif()
