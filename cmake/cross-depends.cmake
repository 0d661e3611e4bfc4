# Read by cpack for the .deb of a cross build: sets CPACK_DEBIAN_PACKAGE_DEPENDS from
# dpkg-shlibdeps run (in FLASHLINE_BUILD_DIR/cross-depends) over FLASHLINE_PROGRAMS with
# the target's libraries found in FLASHLINE_TARGET_LIBRARIES (the cross toolchain's). Those libraries belong to Debian's
# cross packages (libc6-arm64-cross and the like), which are the target's own libraries
# repackaged: their shlibs and symbols files name the target's packages with the
# architecture (libc6:arm64 (>= 2.36)) or by the cross package's name
# (libgcc-s1-armhf-cross (>= 3.5)). Both become the target's package, libc6 (>= 2.36)
# and libgcc-s1 (>= 3.5), as a package built on the target would depend on them.
find_program(FLASHLINE_SHLIBDEPS dpkg-shlibdeps)
if(NOT FLASHLINE_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps (package dpkg-dev) is needed for the dependencies")
endif()
set(work ${FLASHLINE_BUILD_DIR}/cross-depends)
file(REMOVE_RECURSE ${work})
# dpkg-shlibdeps wants a source package's debian/control; an empty one will do.
file(WRITE ${work}/debian/control "")
execute_process(
  COMMAND ${FLASHLINE_SHLIBDEPS} -O -l${FLASHLINE_TARGET_LIBRARIES} ${FLASHLINE_PROGRAMS}
  WORKING_DIRECTORY ${work}
  OUTPUT_VARIABLE depends ERROR_VARIABLE errors RESULT_VARIABLE status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR NOT depends MATCHES "^shlibs:Depends=")
  message(FATAL_ERROR "dpkg-shlibdeps failed (${status}): ${errors}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" depends "${depends}")
string(REGEX REPLACE "([a-z0-9.+-]+):${FLASHLINE_DEB_ARCHITECTURE}([ ,]|$)" "\\1\\2" depends "${depends}")
string(REGEX REPLACE "([a-z0-9.+-]+)-${FLASHLINE_DEB_ARCHITECTURE}-cross([ ,]|$)" "\\1\\2" depends "${depends}")
if(depends MATCHES "-cross|:")
  message(FATAL_ERROR "a dependency of the cross toolchain is left: ${depends}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
