# Cross build for 64-bit ARM Linux (Debian's arm64) with g++-aarch64-linux-gnu, tests run
# under qemu-aarch64: cmake --preset linux-arm64, or
# cmake -S . -B DIR -DCMAKE_TOOLCHAIN_FILE=cmake/linux-arm64.cmake.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(FLASHLINE_TRIPLET aarch64-linux-gnu)
set(FLASHLINE_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
