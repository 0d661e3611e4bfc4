// Builds Intel HEX record lines and the files of test images, with the checksums
// computed.
#pragma once

#include <algorithm>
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

// Bytes of an image from start on.
struct data_run {
    unsigned start;
    std::vector<std::uint8_t> bytes;
};

// The records of an image: each run in the order given, as data records of 16 bytes
// (its last one shorter when the run ends within a record), then the end record unless
// end_record is false.
inline std::vector<std::string> image_records(const std::vector<data_run>& runs,
                                              bool end_record = true) {
    std::vector<std::string> lines;
    for (const data_run& run : runs) {
        for (std::size_t offset = 0; offset < run.bytes.size(); offset += 16) {
            const auto first = run.bytes.begin() + static_cast<std::ptrdiff_t>(offset);
            const auto last = first + static_cast<std::ptrdiff_t>(
                                          std::min<std::size_t>(16, run.bytes.size() - offset));
            lines.push_back(data_record(run.start + static_cast<unsigned>(offset), {first, last}));
        }
    }
    if (end_record) {
        lines.push_back(":00000001FF");
    }
    return lines;
}

inline std::string image_file(const std::vector<data_run>& runs, bool end_record = true) {
    return hex_file(image_records(runs, end_record));
}

} // namespace testing_support
