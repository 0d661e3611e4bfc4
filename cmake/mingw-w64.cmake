# Cross build for 64-bit Windows with MinGW-w64 from Linux: cmake --preset windows, or
# cmake -S . -B DIR -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_PREFIX x86_64-w64-mingw32)
# Debian installs each compiler twice, -win32 and -posix by thread model, and points the
# plain name at one of them. Either links flashline.exe statically (see src/); a compiler
# named on the command line, -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++-posix, wins.
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${MINGW_PREFIX}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${MINGW_PREFIX}-g++)
endif()
set(CMAKE_RC_COMPILER ${MINGW_PREFIX}-windres)

# Headers and libraries come from the MinGW tree only; programs run on the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
