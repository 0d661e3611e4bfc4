// The image of the device's flash and the Intel HEX reader that fills it.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

namespace flashline {

constexpr std::size_t FLASH_IMAGE_SIZE = 16384;
// Only addresses below this are stored and sent; the flash above it is never written.
constexpr unsigned APPLICATION_LIMIT = 0x3800;
// One line read takes at most HEX_LINE_CHUNK - 1 characters.
constexpr std::size_t HEX_LINE_CHUNK = 64;

extern std::array<std::uint8_t, FLASH_IMAGE_SIZE> flash_image;
extern unsigned lowest_address;
extern unsigned highest_address;
// Whether the file held an end-of-file record; a file without one may have been cut
// short.
extern bool end_record_seen;
// The data bytes at or above APPLICATION_LIMIT, which are not stored, and the lowest
// address among them (meaningful only when there are any).
extern std::uint64_t bytes_above_limit;
extern std::uint64_t lowest_address_above_limit;

// The value of the two hexadecimal digits at digits; any other character counts as 0.
std::uint8_t parse_hex_byte(const char* digits);

// Reads the whole file into flash_image. Returns 0 when every line was accepted, -1 at
// the first bad line after printing why on standard error, and -1 when a read failed
// (ferror(file) is then set; the caller, who knows the file's name, reports it). Only
// stored data bytes set lowest_address and highest_address. Does not close the file.
int load_hex_file(std::FILE* file);

// Back to the state before any file was read: image all 0x00, bounds at their start, no
// end record seen, nothing above the limit.
void reset_image();

} // namespace flashline
