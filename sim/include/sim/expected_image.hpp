// The model of what the flasher must send for a hex file, and its comparison with what
// the device wrote.
#pragma once

#include "sim/flash.hpp"
#include "sim/flash_files.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace flashline::sim {

// What the flasher would send for a hex file: 16 KiB of 0x00 with the file's data
// records below APPLICATION_LIMIT, and the span of the data bytes stored there. Other
// records never widen the span, and a file without a stored byte sends no page at all.
struct expected_image {
    flash_memory bytes{};
    bool has_data = false;
    unsigned lowest = 0;
    unsigned highest = 0;
};

std::optional<file_error> load_expected_image(const std::string& path, expected_image& image);

enum class page_fault {
    none,       // the page was written, and a byte of it differs
    missing,    // a page of the file's span was not written at all
    unexpected, // a page outside the span was written
};

struct difference {
    unsigned address = 0;
    page_fault page = page_fault::none;
    std::uint8_t expected = 0;
    std::uint8_t got = 0;
};

// The lowest address where the written pages disagree with the image: a byte that
// differs, a page of the span left unwritten, or a page outside it written; nothing when
// all agree.
std::optional<difference> first_difference(const expected_image& image, const flash_memory& flash,
                                           const page_set& written);

} // namespace flashline::sim
