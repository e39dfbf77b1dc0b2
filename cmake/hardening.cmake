# The hardening Debian gives its own packages' programs (dpkg-buildflags with
# hardening=+all), for every program of the build: position-independent code
# (the fully static programs static-pie), the stack protector, the fortified
# glibc functions, and a read-only relocation table bound at start (RELRO and
# BIND_NOW). Included by the top-level CMakeLists.txt before any target.
#
# What it costs the agent is in bench/README.md, measured against the builds
# of HOSTAGENT_HARDEN=OFF (no PIE and none of these, as the lean build was
# before) and HOSTAGENT_PIE=OFF (all of it but PIE).
option(HOSTAGENT_HARDEN "PIE, stack protector, _FORTIFY_SOURCE, RELRO and BIND_NOW" ON)
option(HOSTAGENT_PIE "Position-independent programs (with HOSTAGENT_HARDEN)" ON)

if(HOSTAGENT_HARDEN)
  add_compile_options(-fstack-protector-strong)
  # The fortified functions need the optimiser, and the sanitisers check the
  # same calls on their own (and intercept them).
  if(NOT HOSTAGENT_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

if(HOSTAGENT_HARDEN AND HOSTAGENT_PIE)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fPIE)
  add_link_options(-pie)
  # How the fully static programs link. A static-pie program relocates
  # itself at start; packed relative relocations (glibc 2.36, binutils 2.38)
  # keep that table a few KB where the full one is half a megabyte that
  # start-up reads and keeps resident. Not for the dynamic programs: there
  # the loader relocates, and packed relocations would raise the glibc that
  # they need.
  set(HOSTAGENT_STATIC_LINK -static-pie)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -Wl,-z,pack-relative-relocs HOSTAGENT_LD_RELR)
  if(HOSTAGENT_LD_RELR)
    list(APPEND HOSTAGENT_STATIC_LINK -Wl,-z,pack-relative-relocs)
  endif()
else()
  if(HOSTAGENT_LEAN)
    set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
    add_compile_options(-fno-pie)
    add_link_options(-no-pie)
  endif()
  set(HOSTAGENT_STATIC_LINK -static)
endif()
