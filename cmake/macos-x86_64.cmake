# Cross build for macOS 11 and later on Intel Macs, with zig: cmake --preset
# macos-x86_64, or cmake -S . -B DIR -DCMAKE_TOOLCHAIN_FILE=cmake/macos-x86_64.cmake.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(FLASHLINE_ZIG_TARGET x86_64-macos.11.0)
include(${CMAKE_CURRENT_LIST_DIR}/macos.cmake)
