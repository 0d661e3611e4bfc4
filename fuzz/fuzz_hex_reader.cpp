// The Intel HEX reader on arbitrary file contents.
#include "fuzz_port.hpp"
#include "image/hex_image.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

using namespace flashline;

namespace {

// One memcmp rather than a loop: the loop's every comparison would be instrumented and
// cost most of each run.
bool all_zero(std::size_t from, std::size_t to) {
    static const std::array<std::uint8_t, FLASH_IMAGE_SIZE> zeros{};
    return from >= to || std::memcmp(flash_image.data() + from, zeros.data(), to - from) == 0;
}

// Holds whether the file was accepted or not: only a stored byte moves either bound, so
// the bounds span exactly the stored bytes, or stay where they started, and the limit
// keeps every byte below 0x3800.
void check_bounds() {
    if (lowest_address == 0xFFFF ? highest_address != 0 : lowest_address > highest_address) {
        fuzzing::invariant_failed("bounds that span no stored byte");
    }
    if (lowest_address != 0xFFFF && lowest_address >= APPLICATION_LIMIT) {
        fuzzing::invariant_failed("lowest_address at or above the limit");
    }
    if (highest_address >= APPLICATION_LIMIT) {
        fuzzing::invariant_failed("highest_address at or above the limit");
    }
    if (!all_zero(highest_address + 1, FLASH_IMAGE_SIZE)) {
        fuzzing::invariant_failed("image byte stored above highest_address");
    }
    if (!all_zero(0, std::min<std::size_t>(lowest_address, FLASH_IMAGE_SIZE))) {
        fuzzing::invariant_failed("image byte stored below lowest_address");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::silence_tool_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The empty file is a unit test's business; glibc's fmemopen takes a buffer of no
    // bytes, but POSIX lets others refuse one, and a refusal here says nothing.
    if (size == 0) {
        return 0;
    }
    reset_image();
    // Opened for reading only, so the buffer is never written through.
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (file == nullptr) {
        return 0;
    }
    load_hex_file(file);
    std::fclose(file);
    check_bounds();
    return 0;
}
