/*
 * Loads a flash from an Intel HEX or raw file and an expected image from a hex file, writes a
 * flash back in either form, and compares a flash with an image page by page. Both hex loaders
 * share read_hex_file, which parses each line into a hex_line and hands it to a callback that
 * stores the data or returns a reason to stop. The results are reset before reading, so after an
 * error they can hold the records that came before it.
 */
#include "sim/flash.hpp"

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <vector>

namespace flashline::sim {

namespace {

struct hex_line {
    unsigned type = 0;
    unsigned address = 0;
    std::vector<std::uint8_t> data;
};

// One record of a file; the reason when it is not a record.
std::optional<std::string> parse_file_line(std::string text, hex_line& line) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
        text.pop_back();
    }
    if (text.empty() || text[0] != ':') {
        return "a record must start with ':'";
    }
    // The shortest record is a colon and five bytes of two digits each: count, two address bytes,
    // type and checksum, 11 characters in all. A colon plus digit pairs makes an odd length, so an
    // even one means a digit without its partner.
    if (text.size() < 11 || text.size() % 2 == 0) {
        return "record too short or of odd length";
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 1; i < text.size(); i += 2) {
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) {
            return "not a hexadecimal digit";
        }
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    // bytes[0] exists because the length check above leaves at least five bytes. It counts the
    // data alone, so ":00000001FF" has 0 + 5 bytes.
    if (bytes.size() != bytes[0] + 5u) {
        return "length does not match the byte count";
    }
    unsigned sum = 0;
    for (std::uint8_t b : bytes) {
        sum += b;
    }
    // The checksum byte is part of the sum and brings it to a multiple of 256: in ":00000001FF",
    // 0x01 + 0xFF = 256.
    if (sum % 256 != 0) {
        return "bad checksum";
    }
    line.address = bytes[1] * 256u + bytes[2];
    line.type = bytes[3];
    line.data.assign(bytes.begin() + 4, bytes.end() - 1);
    return std::nullopt;
}

using line_handler = std::function<std::optional<std::string>(const hex_line&)>;

std::optional<file_error> read_hex_file(const std::string& path, const line_handler& handle) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return file_error{path + ": cannot open"};
    }
    std::string text;
    // Blank lines are skipped but still counted, so the number in an error is the line's place in
    // the file.
    for (unsigned number = 1; std::getline(in, text); ++number) {
        if (text.empty() || text == "\r") {
            continue;
        }
        hex_line line;
        std::optional<std::string> problem = parse_file_line(text, line);
        if (!problem) {
            problem = handle(line);
        }
        if (problem) {
            return file_error{path + ": line " + std::to_string(number) + ": " + *problem};
        }
    }
    return std::nullopt;
}

std::optional<std::string> store_flash_line(const hex_line& line, flash_memory& flash) {
    if (line.type == 0x01) {
        return std::nullopt;
    }
    if (line.type != 0x00) {
        return "record type " + std::to_string(line.type) + " is not used on a 16 KiB flash";
    }
    if (line.address + line.data.size() > FLASH_SIZE) {
        return "data beyond the 16 KiB flash";
    }
    std::copy(line.data.begin(), line.data.end(), flash.begin() + line.address);
    return std::nullopt;
}

// Mirrors the flasher: extended address records move the data records after them, data
// past the limit are dropped without a word, and other record types carry nothing into
// the image.
std::optional<std::string> store_expected_line(const hex_line& line, expected_image& image) {
    // A value of 0x1000 in type 2 and one of 0x0001 in type 4 both give the base 0x10000. It stays
    // in image for the records that follow, until another such record replaces it.
    if ((line.type == 0x02 || line.type == 0x04) && line.data.size() == 2) {
        const std::uint64_t value = line.data[0] * 256u + line.data[1];
        image.address_base = line.type == 0x02 ? value * 16 : value * 65536;
        return std::nullopt;
    }
    if (line.type != 0x00) {
        return std::nullopt;
    }
    // 64 bits keep the address from wrapping: base 0xFFFF0000 plus 0xFFFF is already the largest
    // 32-bit value, and the next byte would otherwise land at 0.
    std::uint64_t address = image.address_base + line.address;
    for (std::uint8_t byte : line.data) {
        // Tested byte by byte, so a record that crosses the limit still keeps the part below it.
        if (address < APPLICATION_LIMIT) {
            const auto at = static_cast<unsigned>(address);
            image.bytes[at] = byte;
            image.lowest = image.has_data ? std::min(image.lowest, at) : at;
            image.highest = image.has_data ? std::max(image.highest, at) : at;
            image.has_data = true;
        }
        ++address;
    }
    return std::nullopt;
}

std::string flash_as_hex(const flash_memory& flash) {
    std::string text;
    char field[16];
    for (unsigned address = 0; address < FLASH_SIZE; address += RECORD_SIZE) {
        unsigned sum = RECORD_SIZE + (address >> 8) + (address & 0xFF);
        std::snprintf(field, sizeof field, ":%02X%04X00", static_cast<unsigned>(RECORD_SIZE),
                      address);
        text += field;
        for (std::size_t i = 0; i < RECORD_SIZE; ++i) {
            std::snprintf(field, sizeof field, "%02X", flash[address + i]);
            text += field;
            sum += flash[address + i];
        }
        // The outer remainder matters when sum is a multiple of 256: 0x100 - 0 would print as
        // three digits, 100, instead of 00. A sum of 0x123 gives DD.
        std::snprintf(field, sizeof field, "%02X\r\n", (0x100 - sum % 256) % 256);
        text += field;
    }
    return text + ":00000001FF\r\n";
}

} // namespace

bool ends_with_hex(const std::string& path) {
    return path.size() >= 4 && path.compare(path.size() - 4, 4, ".hex") == 0;
}

flash_memory erased_flash() {
    flash_memory flash;
    flash.fill(0xFF);
    return flash;
}

std::optional<file_error> load_flash_file(const std::string& path, flash_memory& flash) {
    flash = erased_flash();
    if (ends_with_hex(path)) {
        return read_hex_file(path,
                             [&](const hex_line& line) { return store_flash_line(line, flash); });
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return file_error{path + ": cannot open"};
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() > FLASH_SIZE) {
        return file_error{path + ": " + std::to_string(bytes.size()) +
                          " bytes do not fit the 16384-byte flash"};
    }
    std::copy(bytes.begin(), bytes.end(), flash.begin());
    return std::nullopt;
}

std::optional<file_error> dump_flash_file(const std::string& path, const flash_memory& flash) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (ends_with_hex(path)) {
        out << flash_as_hex(flash);
    } else {
        out.write(reinterpret_cast<const char*>(flash.data()), flash.size());
    }
    out.flush();
    // A failed open is noticed here too: it leaves the stream in a failed state, the writes then
    // do nothing, and this test reports it like a write error that the flush brought out.
    if (!out) {
        return file_error{path + ": cannot write"};
    }
    return std::nullopt;
}

std::optional<file_error> load_expected_image(const std::string& path, expected_image& image) {
    image = expected_image{};
    return read_hex_file(path,
                         [&](const hex_line& line) { return store_expected_line(line, image); });
}

// Reports the lowest mismatch. Pages from the image's first data byte to its last must have been
// written, gaps between them included. A written page is compared whole, even outside that span
// and in bytes no record set; an unwritten page outside the span is passed over.
std::optional<difference> first_difference(const expected_image& image, const flash_memory& flash,
                                           const page_set& written) {
    for (unsigned page = 0; page < PAGE_COUNT; ++page) {
        const unsigned start = page * PAGE_SIZE;
        if (!written[page]) {
            const bool required = image.has_data && page >= image.lowest / PAGE_SIZE &&
                                  page <= image.highest / PAGE_SIZE;
            if (required) {
                return difference{start, true, image.bytes[start], flash[start]};
            }
            continue;
        }
        for (unsigned address = start; address < start + PAGE_SIZE; ++address) {
            if (image.bytes[address] != flash[address]) {
                return difference{address, false, image.bytes[address], flash[address]};
            }
        }
    }
    return std::nullopt;
}

} // namespace flashline::sim
