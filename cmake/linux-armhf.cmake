# Cross build for 32-bit ARM Linux with hardware floating point (Debian's armhf) with
# g++-arm-linux-gnueabihf, tests run under qemu-arm: cmake --preset linux-armhf, or
# cmake -S . -B DIR -DCMAKE_TOOLCHAIN_FILE=cmake/linux-armhf.cmake. long and time_t are
# 32 bits wide there.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(FLASHLINE_TRIPLET arm-linux-gnueabihf)
set(FLASHLINE_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
