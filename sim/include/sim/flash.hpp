// The simulated device's flash, and the files it is loaded from, dumped to and compared
// with.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace flashline::sim {

inline constexpr std::size_t FLASH_SIZE = 16384;
inline constexpr std::size_t PAGE_SIZE = 128;
inline constexpr std::size_t RECORD_SIZE = 16;
inline constexpr std::size_t RECORDS_PER_PAGE = PAGE_SIZE / RECORD_SIZE;
inline constexpr std::size_t PAGE_COUNT = FLASH_SIZE / PAGE_SIZE;
// The bootloader lives from here up; it never lets a record overwrite it.
inline constexpr unsigned APPLICATION_LIMIT = 0x3800;
// The most of a hex file that is read: a file for a 16 KiB flash needs far less, even in
// records of one byte with an extended address record before each.
inline constexpr std::size_t HEX_FILE_LIMIT = 8u << 20;

using flash_memory = std::array<std::uint8_t, FLASH_SIZE>;
using page_set = std::bitset<PAGE_COUNT>;

flash_memory erased_flash();

// A file named by an option that could not be used; the text names the file and what
// is wrong with it.
struct file_error {
    std::string message;
};

// Binary of up to FLASH_SIZE bytes over an erased flash, or Intel HEX of up to
// HEX_FILE_LIMIT bytes when the name ends in ".hex". Returns the error instead when the
// file cannot be read, is too long or has a bad line.
std::optional<file_error> load_flash_file(const std::string& path, flash_memory& flash);

// Whether the file can be written, before there is anything to write into it; the
// system's reason when not.
std::optional<file_error> check_dump_file(const std::string& path);

// The whole flash, binary, or Intel HEX (16 bytes a record) when the name ends in ".hex".
std::optional<file_error> dump_flash_file(const std::string& path, const flash_memory& flash);

// What the flasher would send for a hex file: 16 KiB of 0x00 with the file's data
// records below APPLICATION_LIMIT, and the span of the data bytes stored there. Other
// records never widen the span, and a file without a stored byte sends no page at all.
struct expected_image {
    flash_memory bytes{};
    bool has_data = false;
    unsigned lowest = 0;
    unsigned highest = 0;
    std::uint64_t address_base = 0; // from the last extended address record read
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

bool ends_with_hex(const std::string& path);

} // namespace flashline::sim
