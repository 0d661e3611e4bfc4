// Builds Intel HEX record lines for tests, with the checksum computed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace testing_support {

inline std::string hex_record(unsigned type, unsigned address,
                              const std::vector<std::uint8_t>& data) {
    char text[16];
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    std::snprintf(text, sizeof text, ":%02X%04X%02X", static_cast<unsigned>(data.size()),
                  address & 0xFFFF, type);
    std::string line = text;
    for (std::uint8_t byte : data) {
        std::snprintf(text, sizeof text, "%02X", byte);
        line += text;
        sum += byte;
    }
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(-sum) & 0xFF);
    return line + text;
}

inline std::string data_record(unsigned address, const std::vector<std::uint8_t>& data) {
    return hex_record(0x00, address, data);
}

inline std::vector<std::uint8_t> byte_run(std::size_t count, std::uint8_t first = 0) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

// Each line followed by CR LF.
inline std::string hex_file(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\r\n";
    }
    return text;
}

} // namespace testing_support
