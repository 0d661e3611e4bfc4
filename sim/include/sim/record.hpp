// One Intel HEX record as text: the layout and checksum that the device tests every line
// against and that the flash files are read with.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

namespace flashline::sim {

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

inline constexpr unsigned DATA_RECORD = 0x00;
inline constexpr unsigned END_RECORD = 0x01;
inline constexpr unsigned SEGMENT_ADDRESS_RECORD = 0x02;
inline constexpr unsigned LINEAR_ADDRESS_RECORD = 0x04;

struct parsed_record {
    unsigned address = 0;
    unsigned type = 0;
    std::vector<std::uint8_t> data; // as many bytes as the record's count says
};

// Why a text is no record, in the order the tests are made.
enum class record_fault {
    start,     // no ':' first
    hex_digit, // a character after it that is no hexadecimal digit
    length,    // shorter than a record of no data, or an odd number of digits
    count,     // the byte count does not match the digits that follow
    checksum,
};

// The record in text, given without its line end.
std::variant<parsed_record, record_fault> parse_record(std::string_view text);

} // namespace flashline::sim
