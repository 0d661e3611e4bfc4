# Cross build for macOS 11 and later on Apple silicon, with zig: cmake --preset
# macos-arm64, or cmake -S . -B DIR -DCMAKE_TOOLCHAIN_FILE=cmake/macos-arm64.cmake.
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(FLASHLINE_ZIG_TARGET aarch64-macos.11.0)
include(${CMAKE_CURRENT_LIST_DIR}/macos.cmake)
