# Where operators run hostagent: the install layout, the Debian package and the
# binaries of the container image.
#
#   cmake --install BUILD [--prefix P]
#       P/bin/hostagent, P/bin/hostagent-probe,
#       P/lib/systemd/system/hostagent.service,
#       P/share/man/man8/hostagent.8.gz and hostagent-probe.8.gz,
#       P/share/doc/hostagent/copyright and changelog.gz,
#       P/share/lintian/overrides/hostagent,
#       ETC/hostagent/.env (the sample configuration), where ETC is /etc for
#       the prefix /usr (as for the package) and P/etc for any other prefix.
#       The unit names the installed binary and that directory, so an install
#       under another prefix gets a unit that runs what it installed.
#   cpack -G DEB   (in a release build directory)
#       hostagent_VERSION_ARCH.deb with the layout above under /usr, the .env
#       as a conffile (dpkg keeps the operator's edits), and maintainer scripts
#       that enable and start the unit where systemd runs.
#   BUILD/image/   (built with the rest in lean, unsanitised builds)
#       The Dockerfile, fully static hostagent and hostagent-probe, and the
#       empty "env" that becomes the image's .env: a complete, registry-free
#       build context for `docker build BUILD/image`.

set(HOSTAGENT_DEPLOY_DIR ${PROJECT_SOURCE_DIR}/deploy)

if(TARGET hostagent-probe)
  install(TARGETS hostagent-probe RUNTIME DESTINATION bin)
endif()

# The configuration directory depends on the prefix the install runs with
# (cpack installs with /usr, a developer with anything), so it is chosen when
# the install runs, not when the build is configured.
install(CODE "set(HOSTAGENT_DEPLOY_DIR \"${HOSTAGENT_DEPLOY_DIR}\")")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(hostagent_etc "/etc/hostagent")
  else()
    set(hostagent_etc "${CMAKE_INSTALL_PREFIX}/etc/hostagent")
  endif()
  # An operator's configuration is never replaced by the sample.
  if(EXISTS "$ENV{DESTDIR}${hostagent_etc}/.env")
    message(STATUS "Keeping: $ENV{DESTDIR}${hostagent_etc}/.env")
  else()
    file(INSTALL "${HOSTAGENT_DEPLOY_DIR}/hostagent.env" DESTINATION "${hostagent_etc}"
         RENAME .env PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()

  file(READ "${HOSTAGENT_DEPLOY_DIR}/hostagent.service" unit)
  string(REPLACE "/usr/bin/hostagent" "${CMAKE_INSTALL_PREFIX}/bin/hostagent" unit "${unit}")
  string(REPLACE "/etc/hostagent" "${hostagent_etc}" unit "${unit}")
  # Written where it belongs and recorded in the install manifest as
  # file(INSTALL) would record it.
  set(unit_file "${CMAKE_INSTALL_PREFIX}/lib/systemd/system/hostagent.service")
  message(STATUS "Installing: $ENV{DESTDIR}${unit_file}")
  file(WRITE "$ENV{DESTDIR}${unit_file}" "${unit}")
  file(CHMOD "$ENV{DESTDIR}${unit_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${unit_file}")
]])

# The manual pages (with this version) and the Debian changelog, gzipped as
# Debian wants them (-n: no name or time in the header, so that the same
# sources make the same package); the copyright file and lintian's overrides
# as they are.
set(HOSTAGENT_DOC_DIR ${CMAKE_BINARY_DIR}/doc)
foreach(page hostagent.8 hostagent-probe.8)
  configure_file(${HOSTAGENT_DEPLOY_DIR}/man/${page} ${HOSTAGENT_DOC_DIR}/${page} @ONLY)
endforeach()
install(CODE "set(HOSTAGENT_DOC_DIR \"${HOSTAGENT_DOC_DIR}\")")
install(CODE [[
  macro(hostagent_install_gzipped source dir name)
    set(gz "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${dir}/${name}")
    message(STATUS "Installing: ${gz}")
    file(MAKE_DIRECTORY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${dir}")
    execute_process(COMMAND gzip -9nc "${source}" OUTPUT_FILE "${gz}" RESULT_VARIABLE gzip_status)
    if(NOT gzip_status EQUAL 0)
      message(FATAL_ERROR "gzip ${source}: ${gzip_status}")
    endif()
    file(CHMOD "${gz}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${gz}")
  endmacro()
  hostagent_install_gzipped("${HOSTAGENT_DOC_DIR}/hostagent.8" share/man/man8 hostagent.8.gz)
  hostagent_install_gzipped("${HOSTAGENT_DOC_DIR}/hostagent-probe.8" share/man/man8
                            hostagent-probe.8.gz)
  # A native package's changelog is changelog.gz (a package of an upstream
  # release would have changelog.Debian.gz beside the upstream one).
  hostagent_install_gzipped("${HOSTAGENT_DEPLOY_DIR}/debian/changelog" share/doc/hostagent
                            changelog.gz)
]])
install(FILES ${HOSTAGENT_DEPLOY_DIR}/debian/copyright DESTINATION share/doc/hostagent)
# lintian's overrides, each one only where it applies, so that each override
# is one that lintian uses: one for the way the agent is linked (the lean
# agent static-pie where the target's glibc has it, else plain static:
# cmake/hardening.cmake), and one where the static agent carries zlib
# (Debian 13 builds its static OpenSSL with it).
if(NOT HOSTAGENT_LEAN)
  set(agent_linkage dynamic)
elseif("-static-pie" IN_LIST HOSTAGENT_STATIC_LINK)
  set(agent_linkage static-pie)
else()
  set(agent_linkage static)
endif()
install(CODE "set(HOSTAGENT_AGENT_FILE \"$<TARGET_FILE:hostagent>\")
set(HOSTAGENT_AGENT_LINKAGE ${agent_linkage})")
install(CODE [[
  set(overrides "")
  if(HOSTAGENT_AGENT_LINKAGE STREQUAL "static-pie")
    # lintian takes a static-pie program, which has a dynamic section but
    # needs no library, for a shared object without its libc.
    string(APPEND overrides
           "# static-pie: position-independent with every library linked in, so that one package serves Debian 12 and 13\n"
           "hostagent: shared-library-lacks-prerequisites [usr/bin/hostagent]\n")
  elseif(HOSTAGENT_AGENT_LINKAGE STREQUAL "static")
    string(APPEND overrides
           "# static with every library linked in, so that one package serves Debian 12 and 13; not static-pie, which this architecture's glibc cannot link\n"
           "hostagent: statically-linked-binary [usr/bin/hostagent]\n")
  endif()
  # lintian's own sign of an embedded zlib: its version string.
  file(STRINGS "${HOSTAGENT_AGENT_FILE}" zlib REGEX "(in|de)flate [0-9]" LIMIT_COUNT 1)
  if(zlib)
    string(APPEND overrides
           "# OpenSSL's static library is built with zlib here, so the static agent holds a copy\n"
           "hostagent: embedded-library zlib [usr/bin/hostagent]\n")
  endif()
  set(file "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/lintian/overrides/hostagent")
  message(STATUS "Installing: ${file}")
  file(WRITE "${file}" "${overrides}")
  file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${file}")
]])

# The container image's binaries: the same objects linked fully static and
# stripped, so the image can be FROM scratch (the lean hostagent may be static
# already; the probe of the package is not, and the image does not depend on
# either choice). They resolve no names as long as DOCKER_HOST is a
# Unix socket and PORT a number (no NSS modules are loaded then). Static glibc,
# libstdc++, Boost and OpenSSL are only at hand in lean builds, and sanitiser
# runtimes do not link statically.
option(HOSTAGENT_IMAGE "Fully static agent and probe in BUILD/image for the container image" ON)
if(HOSTAGENT_IMAGE AND HOSTAGENT_LEAN AND NOT HOSTAGENT_SANITIZE AND TARGET hostagent
   AND TARGET hostagent-probe)
  set(HOSTAGENT_IMAGE_DIR ${CMAKE_BINARY_DIR}/image)

  add_executable(hostagent-image ${PROJECT_SOURCE_DIR}/src/main/main.cpp)
  target_link_libraries(hostagent-image PRIVATE hostagent_core Threads::Threads)
  add_executable(hostagent-probe-image ${PROJECT_SOURCE_DIR}/src/probe/probe.cpp)
  target_link_libraries(hostagent-probe-image PRIVATE envfile)
  # glibc warns at link time that getaddrinfo, getservbyname_r and dlopen
  # would need its shared objects at run time; those paths are the ones for
  # host and service names, which the image does not take (see above), so the
  # warnings are silenced rather than repeated on every build.
  include(CheckLinkerFlag)
  check_linker_flag(CXX -Wl,--no-warnings HOSTAGENT_LD_NO_WARNINGS)
  foreach(target hostagent-image hostagent-probe-image)
    string(REPLACE "-image" "" name ${target})
    # Stripped: the image is for running; debugging is done on the package's
    # or the build's binaries.
    set_target_properties(${target} PROPERTIES HOSTAGENT_FULLY_STATIC ON)
    target_link_options(${target} PRIVATE -s)
    if(HOSTAGENT_LD_NO_WARNINGS)
      target_link_options(${target} PRIVATE -Wl,--no-warnings)
    endif()
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name}
                          RUNTIME_OUTPUT_DIRECTORY ${HOSTAGENT_IMAGE_DIR})
  endforeach()

  configure_file(${HOSTAGENT_DEPLOY_DIR}/Dockerfile ${HOSTAGENT_IMAGE_DIR}/Dockerfile COPYONLY)
  file(WRITE ${HOSTAGENT_IMAGE_DIR}/env "")
endif()

# The Debian package. Its Depends come from dpkg-shlibdeps: for the lean build
# that is libc6 alone (the probe links it; a static agent still loads glibc's
# NSS modules for name lookups other than files and dns). Without dpkg-dev the
# package still builds, naming libc6 without a version.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hostagent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "health report and container inventory agent for Docker hosts")
# The long description; CPack puts the summary before it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "hostagent answers GET /health with a JSON report on its host (host name, OS,
architecture, processors, heap) with configurable CORS headers, and lists the
containers of the local Docker Engine in its log when it starts.

The package runs it as a hardened systemd service under a dynamic user in the
docker group, configured by /etc/hostagent/.env.")
set(HOSTAGENT_PACKAGE_CONTACT "hostagent developers <hostagent@localhost.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${HOSTAGENT_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# cpack names the architecture dpkg runs on; a cross build's package is for the
# target (hostagent_VERSION_arm64.deb from the amd64 machine). dpkg-shlibdeps
# handles the target's binaries as they are: it finds the arm64 libc.so.6 the
# probe needs in libc6:arm64, which the arm64 -dev packages bring in.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(armv7.*|armhf|arm)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(ppc64le|powerpc64le|ppc64el)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ppc64el)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "s390x")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE s390x)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  else()
    message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}: set "
                        "CPACK_DEBIAN_PACKAGE_ARCHITECTURE")
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "docker.io | docker-ce")
# Installed under /usr through DESTDIR, so that the install code above sees
# the real prefix and puts the configuration in /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
find_program(HOSTAGENT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSROOT)
  # The target's libraries are in the sysroot, where dpkg knows none of them,
  # so dpkg-shlibdeps cannot tell their packages: the package asks for the
  # glibc release it was linked against, which is at least what it uses.
  file(STRINGS "${CMAKE_SYSROOT}/usr/include/features.h" HOSTAGENT_GLIBC_MINOR
       REGEX "^#define[ \t]+__GLIBC_MINOR__[ \t]+[0-9]+")
  string(REGEX REPLACE ".*[ \t]([0-9]+)$" "\\1" HOSTAGENT_GLIBC_MINOR "${HOSTAGENT_GLIBC_MINOR}")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.${HOSTAGENT_GLIBC_MINOR})")
elseif(HOSTAGENT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS libc6)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${HOSTAGENT_DEPLOY_DIR}/debian/conffiles ${HOSTAGENT_DEPLOY_DIR}/debian/postinst
    ${HOSTAGENT_DEPLOY_DIR}/debian/prerm ${HOSTAGENT_DEPLOY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
