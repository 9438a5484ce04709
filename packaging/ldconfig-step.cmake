# Last step of `cmake --install`: makes the installed libquesta known to the dynamic linker.
#
# Included by the install script with MORVA_LDCONFIG_LIBDIR set (the library directory, absolute
# or relative to the prefix). A staged install (DESTDIR set, as a package build does) does
# nothing: the package's ldconfig trigger runs when the package is installed. Otherwise, when the
# directory is one the dynamic linker searches (a system prefix such as /usr or /usr/local),
# ldconfig is run, and a failure to run it (not root) is said with what to do; in any other
# directory the step says how programs find the library. MORVA_LDCONFIG names the ldconfig to
# use (default: the system's).

if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()

if(IS_ABSOLUTE "${MORVA_LDCONFIG_LIBDIR}")
  set(_morva_libdir "${MORVA_LDCONFIG_LIBDIR}")
else()
  set(_morva_libdir "${CMAKE_INSTALL_PREFIX}/${MORVA_LDCONFIG_LIBDIR}")
endif()
file(GLOB _morva_installed "${_morva_libdir}/libquesta.so*")
if(NOT _morva_installed)  # an install of other components only
  return()
endif()
file(REAL_PATH "${_morva_libdir}" _morva_libdir_real)

if(NOT MORVA_LDCONFIG)
  find_program(MORVA_LDCONFIG ldconfig PATHS /usr/sbin /sbin NO_DEFAULT_PATH)
endif()
if(NOT MORVA_LDCONFIG)
  message(STATUS "ldconfig not found: if programs do not find libquesta, add ${_morva_libdir} "
                 "to LD_LIBRARY_PATH")
  return()
endif()

# The directories the dynamic linker searches, as ldconfig lists them ("DIR: (from FILE:LINE)"),
# compared by their real paths (/lib is /usr/lib on a merged-/usr system).
execute_process(COMMAND "${MORVA_LDCONFIG}" -v -N OUTPUT_VARIABLE _morva_listing
                ERROR_QUIET RESULT_VARIABLE _morva_rc)
set(_morva_searched FALSE)
string(REPLACE "\n" ";" _morva_lines "${_morva_listing}")
foreach(_morva_line IN LISTS _morva_lines)
  if(_morva_line MATCHES "^(/[^:\t ]*):")
    file(REAL_PATH "${CMAKE_MATCH_1}" _morva_dir)
    if(_morva_dir STREQUAL _morva_libdir_real)
      set(_morva_searched TRUE)
      break()
    endif()
  endif()
endforeach()

if(NOT _morva_searched)
  message(STATUS "${_morva_libdir} is not searched by the dynamic linker: programs linked with "
                 "libquesta find it with LD_LIBRARY_PATH=${_morva_libdir}, or add the directory "
                 "to a file in /etc/ld.so.conf.d/ and run ldconfig as root (morva-call finds it "
                 "by itself)")
  return()
endif()

execute_process(COMMAND "${MORVA_LDCONFIG}" RESULT_VARIABLE _morva_rc
                ERROR_VARIABLE _morva_err OUTPUT_QUIET)
if(_morva_rc EQUAL 0)
  message(STATUS "Ran ldconfig: libquesta in ${_morva_libdir} is known to the dynamic linker")
else()
  string(STRIP "${_morva_err}" _morva_err)
  message(STATUS "ldconfig failed (${_morva_err}): run ldconfig as root so that programs find "
                 "libquesta in ${_morva_libdir}")
endif()
