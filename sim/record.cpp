/*
 * Checks one line of Intel HEX text and turns it into address, type and data, or returns the first
 * fault found. The order of the checks matters: pairs are converted only once all digits are known
 * to be valid, and bytes[0] is read only once the length is sure.
 */
#include "sim/record.hpp"

#include <algorithm>

namespace flashline::sim {

std::variant<parsed_record, record_fault> parse_record(std::string_view text) {
    if (text.empty() || text[0] != ':') {
        return record_fault::start;
    }
    const std::string_view digits = text.substr(1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return hex_value(c) >= 0; })) {
        return record_fault::hex_digit;
    }
    // Count, address, type and checksum: five bytes, ten digits.
    if (digits.size() < 10 || digits.size() % 2 != 0) {
        return record_fault::length;
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(
            static_cast<std::uint8_t>(hex_value(digits[i]) * 16 + hex_value(digits[i + 1])));
    }
    // The count covers the data alone, so a count of 16 needs 21 bytes in all.
    if (bytes.size() != bytes[0] + 5u) {
        return record_fault::count;
    }
    unsigned sum = 0;
    for (const std::uint8_t b : bytes) {
        sum += b;
    }
    if (sum % 256 != 0) {
        return record_fault::checksum;
    }
    return parsed_record{.address = bytes[1] * 256u + bytes[2],
                         .type = bytes[3],
                         .data = std::vector<std::uint8_t>(bytes.begin() + 4, bytes.end() - 1)};
}

} // namespace flashline::sim
