# The part the Linux cross toolchain files share: included by linux-arm64.cmake and
# linux-armhf.cmake once they have set FLASHLINE_TRIPLET (the GNU triplet of the Debian
# cross compiler), CMAKE_SYSTEM_PROCESSOR and FLASHLINE_QEMU (the qemu-user program for
# that processor).
set(CMAKE_SYSTEM_NAME Linux)

if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${FLASHLINE_TRIPLET}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${FLASHLINE_TRIPLET}-g++)
endif()

# Headers and libraries come from the cross toolchain's tree only; programs run on the
# build host.
set(CMAKE_FIND_ROOT_PATH /usr/${FLASHLINE_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The target's programs run on this machine under qemu-user, which finds the target's
# dynamic loader and libraries under -L. CTest starts every test through it, and so do
# the tests that start flashline and flashline-sim (no binfmt handler is assumed).
# The full path, as the tests start it without a search.
find_program(FLASHLINE_QEMU_PROGRAM ${FLASHLINE_QEMU})
if(NOT FLASHLINE_QEMU_PROGRAM)
  set(FLASHLINE_QEMU_PROGRAM ${FLASHLINE_QEMU})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${FLASHLINE_QEMU_PROGRAM} -L /usr/${FLASHLINE_TRIPLET})
