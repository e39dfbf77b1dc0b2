# The hardening Debian gives its own packages' programs (dpkg-buildflags with
# hardening=+all), for every program of the build: position-independent code
# (the fully static programs static-pie where the target's glibc has it,
# below), the stack protector, the fortified glibc functions, and a
# read-only relocation table bound at start (RELRO and BIND_NOW). Included
# by the top-level CMakeLists.txt before any target.
#
# What it costs the agent is in bench/README.md, measured against the builds
# of HOSTAGENT_HARDEN=OFF (no PIE and none of these, as the lean build was
# before) and HOSTAGENT_PIE=OFF (all of it but PIE).
option(HOSTAGENT_HARDEN "PIE, stack protector, _FORTIFY_SOURCE, RELRO and BIND_NOW" ON)
option(HOSTAGENT_PIE "Position-independent programs (with HOSTAGENT_HARDEN)" ON)

# hostagent_static_pie_works(VAR): VAR is ON when a C++ program links
# -static-pie for the target into a program that really is one, with no
# interpreter and no needed shared objects. The link alone says too little: a
# compiler driver without static-pie support may take the option and still
# make a dynamic PIE. The result is cached in VAR.
function(hostagent_static_pie_works var)
  if(DEFINED ${var})
    return()
  endif()
  set(dir "${CMAKE_BINARY_DIR}/CMakeFiles/hostagent-static-pie")
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${dir}/probe.cpp" "#include <string>\nint main(int argc, char**) { return std::to_string(argc).size() == 1 ? 0 : 1; }\n")
  try_compile(linked "${dir}/build" SOURCES "${dir}/probe.cpp"
              COMPILE_DEFINITIONS -fPIE
              LINK_OPTIONS -static-pie
              OUTPUT_VARIABLE log
              COPY_FILE "${dir}/probe")
  set(works OFF)
  set(why "the link failed")
  if(linked)
    if(NOT CMAKE_READELF)
      set(why "no readelf to look at the program with")
    else()
      execute_process(COMMAND "${CMAKE_READELF}" -h -l -d "${dir}/probe"
                      OUTPUT_VARIABLE headers ERROR_VARIABLE headers RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        set(why "readelf failed")
      elseif(NOT headers MATCHES "Type: +DYN")
        set(why "the program is not position-independent")
      elseif(headers MATCHES "INTERP|\\(NEEDED\\)")
        set(why "the program came out dynamic")
      else()
        set(works ON)
      endif()
    endif()
  endif()
  if(works)
    message(STATUS "Static-pie programs: yes")
  else()
    message(STATUS "Static-pie programs: no (${why}); fully static programs link -static")
  endif()
  set(${var} ${works} CACHE INTERNAL "A -static-pie link makes a static PIE for the target")
endfunction()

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
  #
  # Not every glibc port has static-pie: Debian's glibc for armhf and
  # ppc64el ships no rcrt1.o (amd64, arm64 and s390x do). There the fully
  # static programs link -static without PIE: a static program is what the
  # image runs FROM scratch, and without a loader it cannot be a PIE that
  # one maps. -no-pie undoes the global -pie, which after -static would
  # otherwise still ask for a dynamic program.
  hostagent_static_pie_works(HOSTAGENT_STATIC_PIE)
  if(HOSTAGENT_STATIC_PIE)
    set(HOSTAGENT_STATIC_LINK -static-pie)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -Wl,-z,pack-relative-relocs HOSTAGENT_LD_RELR)
    if(HOSTAGENT_LD_RELR)
      list(APPEND HOSTAGENT_STATIC_LINK -Wl,-z,pack-relative-relocs)
    endif()
  else()
    set(HOSTAGENT_STATIC_LINK -static -no-pie)
  endif()
else()
  if(HOSTAGENT_LEAN)
    set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
    add_compile_options(-fno-pie)
    add_link_options(-no-pie)
  endif()
  set(HOSTAGENT_STATIC_LINK -static)
endif()
