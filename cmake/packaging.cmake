# Packages, built by CPack in a build tree: `cpack -G DEB` in a Linux one gives
# flashline_VERSION_ARCH.deb with both programs, `cpack -G ZIP` in the windows preset's
# gives flashline-VERSION-win64.zip with flashline.exe. The name and version are the
# project's.

set(CPACK_PACKAGE_NAME flashline)
set(CPACK_PACKAGE_VENDOR "the flashline authors")
set(CPACK_PACKAGE_CONTACT "flashline maintainers <maintainers@flashline.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "write Intel HEX firmware into a microcontroller through its serial bootloader")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # Unpacked anywhere: flashline-VERSION-win64/bin/flashline.exe, the README and the
  # licence beside bin/.
  set(CPACK_GENERATOR ZIP)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The extended description, under the summary line; CPack indents it as Debian wants.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
flashline reads an Intel HEX file, tests every line of it, and only then opens
the serial port, brings the device into its bootloader and sends the image page
by page at 9600 baud, sending again any record the device refuses. It writes
devices with 16 KiB of flash and the bootloader in the top 2 KiB.

flashline-sim is a simulated device on a pseudo-terminal, for rehearsing a
flashing and testing without hardware.")

  # What Debian wants beside the programs: the licence as the copyright file and the
  # changelog gzip'd.
  include(${PROJECT_SOURCE_DIR}/cmake/gzip.cmake)
  flashline_gzipped(changelog changelog ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${docdir})
  install(FILES ${changelog} DESTINATION ${docdir} RENAME changelog.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${docdir} RENAME copyright)
endif()

include(CPack)
