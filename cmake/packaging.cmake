# Packages, built by CPack in a build tree: `cpack -G DEB` in a Linux one gives
# flashline_VERSION_ARCH.deb with the three programs, `cpack -G ZIP` in the windows
# preset's gives flashline-VERSION-win64.zip with flashline.exe and flashline-ports.exe,
# `cpack -G TGZ` in a macOS one flashline-VERSION-macos-ARCH.tar.gz with the three
# programs. The name and version are the project's.

set(CPACK_PACKAGE_NAME flashline)
set(CPACK_PACKAGE_VENDOR "the flashline authors")
set(CPACK_PACKAGE_CONTACT "flashline maintainers <maintainers@flashline.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "write Intel HEX firmware into a microcontroller through its serial bootloader")
set(CPACK_STRIP_FILES ON)

# Reproducible packages: the archives' times are the last commit's, SOURCE_DATE_EPOCH as
# the reproducible-builds conventions have it, unless the environment gives one; asked of
# git when cpack runs, so that a commit after the configure step counts. cpack reads the
# file generated below before it packs.
find_package(Git QUIET)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)

# The pages the README links, in docs/ beside it wherever the README goes, so that its
# links hold in the unpacked or installed tree as they do in the sources.
function(flashline_install_docs destination)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${destination})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${destination}/docs
    FILES_MATCHING PATTERN "*.md")
endfunction()

if(WIN32)
  # Unpacked anywhere: flashline-VERSION-win64/bin/flashline.exe and flashline-ports.exe,
  # the README, its docs/ (with the programs' man pages as text, from man/) and the
  # licence beside bin/.
  set(CPACK_GENERATOR ZIP)
  flashline_install_docs(.)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
elseif(APPLE)
  # Unpacked anywhere: flashline-VERSION-macos-ARCH/bin/ with the three programs,
  # share/man/man1/ with their pages, share/doc/flashline/ with the README, its docs/ and
  # the licence, as an install under a prefix has them. Unsigned (the README says how to let
  # such a program run), and not stripped: a strip after the link would break the ad-hoc
  # signature that macOS on arm64 wants of every program.
  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME macos-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_STRIP_FILES OFF)
  flashline_install_docs(${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  if(CMAKE_CROSSCOMPILING)
    # The target's architecture, by Debian's name for the compiler's triplet
    # (aarch64-linux-gnu: arm64, arm-linux-gnueabihf: armhf).
    find_program(DPKG_ARCHITECTURE dpkg-architecture)
    if(DPKG_ARCHITECTURE AND CMAKE_CXX_LIBRARY_ARCHITECTURE)
      execute_process(COMMAND ${DPKG_ARCHITECTURE} -t ${CMAKE_CXX_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
        OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
    endif()
    # dpkg-shlibdeps finds the target's libraries only with the cross toolchain's, in
    # /usr/TRIPLET/lib; cpack runs it in cmake/cross-depends.cmake, which turns the
    # names the cross toolchain's packages give (libc6:arm64, libgcc-s1-armhf-cross) into
    # the target's own packages.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(FLASHLINE_CROSS_DEPENDS ON)
  else()
    # Without dpkg-shlibdeps CPack writes a package with no Depends at all, and says
    # nothing: the package would install on a system that cannot run it.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(FLASHLINE_CROSS_DEPENDS OFF)
    find_program(FLASHLINE_SHLIBDEPS dpkg-shlibdeps)
    if(NOT FLASHLINE_SHLIBDEPS)
      message(WARNING "dpkg-shlibdeps (package dpkg-dev) not found: cpack -G DEB fails "
        "until it is installed, as the package's dependencies come from it")
    endif()
  endif()
  # The extended description, under the summary line; CPack indents it as Debian wants.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
flashline reads an Intel HEX file, tests every line of it, and only then opens
the serial port, brings the device into its bootloader and sends the image page
by page at 9600 baud, sending again any record the device refuses. It writes
devices with 16 KiB of flash and the bootloader in the top 2 KiB.

flashline-ports lists the machine's serial ports with their drivers and USB
ids, to find the port a board is on.

flashline-sim is a simulated device on a pseudo-terminal, for rehearsing a
flashing and testing without hardware.")

  # What Debian wants beside the programs: the licence as the copyright file and the
  # changelog gzip'd.
  include(${PROJECT_SOURCE_DIR}/cmake/gzip.cmake)
  flashline_gzipped(changelog changelog ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})
  flashline_install_docs(${docdir})
  install(FILES ${changelog} DESTINATION ${docdir} RENAME changelog.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${docdir} RENAME copyright)
endif()

# The bootloader's HEX file for putting on a board with an ISP programmer, and a text
# beside it saying what it is, under which licence, with the licence itself.
if(FLASHLINE_BUILD_FIRMWARE)
  if(WIN32)
    set(firmware_dir firmware)
  else()
    set(firmware_dir ${CMAKE_INSTALL_DATADIR}/flashline/firmware)
  endif()
  # The chip's numbers from its file in firmware/chips/ (the first chip's, set by the
  # top-level CMakeLists.txt).
  set(shipped flashline-bootloader-${CHIP_MCU})
  math(EXPR boot_kb "${CHIP_BOOT_SIZE} / 1024")
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  file(WRITE ${PROJECT_BINARY_DIR}/${shipped}.txt "\
${shipped}.hex: flashline's bootloader for the
${CHIP_TITLE} at 16 MHz, USART0 at 9600 baud, in the boot
section at ${CHIP_BOOT_START}-${CHIP_BOOT_END}. Fuses: low ${CHIP_FUSE_LOW}, high ${CHIP_FUSE_HIGH}, extended ${CHIP_FUSE_EXTENDED} (a ${boot_kb} KB
boot section, reset into it). Its sources are in flashline's firmware/ folder;
flashline's docs/bootloader.md has the status characters, the hand-over and an
example command for an ISP programmer.

It is under the same licence as flashline:

${licence}")
  install(FILES ${FLASHLINE_FIRMWARE_DIR}/bootloader.hex DESTINATION ${firmware_dir}
    RENAME ${shipped}.hex)
  install(FILES ${PROJECT_BINARY_DIR}/${shipped}.txt DESTINATION ${firmware_dir})
endif()

# A zip's times are local times: the same in every time zone only in one.
set(config "# Generated by the configure step; cpack reads it before it packs.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND EXISTS \"${PROJECT_SOURCE_DIR}/.git\"
   AND NOT \"${GIT_EXECUTABLE}\" STREQUAL \"\")
  execute_process(COMMAND \"${GIT_EXECUTABLE}\" log -1 --format=%ct
    WORKING_DIRECTORY \"${PROJECT_SOURCE_DIR}\"
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(epoch MATCHES \"^[0-9]+$\")
    set(ENV{SOURCE_DATE_EPOCH} \${epoch})
  endif()
endif()
set(ENV{TZ} UTC)
")
if(NOT WIN32 AND NOT FLASHLINE_CROSS_DEPENDS)
  # Looked for when cpack runs, so that dpkg-dev installed after the configure counts.
  string(APPEND config "if(CPACK_GENERATOR STREQUAL DEB)
  cmake_policy(SET CMP0109 NEW)
  find_program(shlibdeps dpkg-shlibdeps NO_CACHE)
  if(NOT shlibdeps)
    message(FATAL_ERROR \"dpkg-shlibdeps (package dpkg-dev) not found: without it the \"
      \"package would depend on nothing\")
  endif()
endif()
")
endif()
if(NOT FLASHLINE_BUILD_FIRMWARE)
  string(APPEND config "message(WARNING \"the package carries no bootloader: avr-gcc and \"
  \"avr-objcopy were not found when the build was configured (packages gcc-avr, \"
  \"binutils-avr, avr-libc)\")
")
endif()
if(WIN32 AND NOT FLASHLINE_MANUALS_TEXT)
  # In CI a zip without the manuals is a failure, not a warning that scrolls by.
  string(APPEND config "set(manuals \"the zip carries no manuals: groff was not found when \"
  \"the build was configured (package groff-base)\")
if(\"\$ENV{CI}\" STREQUAL true)
  message(FATAL_ERROR \${manuals})
endif()
message(WARNING \${manuals})
")
endif()
if(FLASHLINE_CROSS_DEPENDS)
  string(APPEND config "if(CPACK_GENERATOR STREQUAL DEB)
  set(FLASHLINE_PROGRAMS \"$<TARGET_FILE:flashline>;$<TARGET_FILE:flashline-ports>;$<TARGET_FILE:flashline-sim>\")
  set(FLASHLINE_TARGET_LIBRARIES /usr/${CMAKE_CXX_LIBRARY_ARCHITECTURE}/lib)
  set(FLASHLINE_DEB_ARCHITECTURE ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
  set(FLASHLINE_BUILD_DIR ${PROJECT_BINARY_DIR})
  include(${PROJECT_SOURCE_DIR}/cmake/cross-depends.cmake)
endif()
")
endif()
file(GENERATE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT "${config}")

include(CPack)
