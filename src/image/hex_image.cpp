#include "image/hex_image.hpp"

#include "text/quote.hpp"

#include <cstring>

namespace flashline {

std::array<std::uint8_t, FLASH_IMAGE_SIZE> flash_image{};
unsigned lowest_address = 0xFFFF;
unsigned highest_address = 0;
bool end_record_seen = false;
std::uint64_t bytes_above_limit = 0;
std::uint64_t lowest_address_above_limit = 0;

namespace {

constexpr int RECORD_DATA = 0x00;
constexpr int RECORD_END_OF_FILE = 0x01;
constexpr int RECORD_EXTENDED_SEGMENT = 0x02;
constexpr int RECORD_EXTENDED_LINEAR = 0x04;
constexpr unsigned EXTENDED_ADDRESS_COUNT = 2;

// A big file spends most of its load here. On the random-looking digits of real data the
// three range tests are mispredicted branch after branch; one lookup has none.
constexpr std::array<signed char, 256> HEX_DIGIT_VALUES = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 10; ++i) {
        values['0' + i] = static_cast<signed char>(i);
    }
    for (int i = 0; i < 6; ++i) {
        values['A' + i] = static_cast<signed char>(10 + i);
        values['a' + i] = static_cast<signed char>(10 + i);
    }
    return values;
}();

int hex_digit_value(char c) {
    return HEX_DIGIT_VALUES[static_cast<unsigned char>(c)];
}

bool is_hex_digit(char c) {
    return hex_digit_value(c) >= 0;
}

// Reads like fgets, but tells the true number of bytes read, so a NUL byte inside a
// line cannot hide what follows it. Returns 0 at the end of the file or when the read
// failed (ferror tells which).
std::size_t read_line(std::FILE* file, std::array<char, HEX_LINE_CHUNK>& line) {
    line.fill('\x01');
    if (std::fgets(line.data(), static_cast<int>(line.size()), file) == nullptr) {
        return 0;
    }
    // fgets ends what it read with a NUL and leaves the rest of the fill untouched, so
    // the last NUL in the buffer is its terminator.
    std::size_t end = line.size() - 1;
    while (line[end] != '\0') {
        --end;
    }
    return end;
}

int fail(const char* line, std::size_t length) {
    std::array<char, quoted_size(HEX_LINE_CHUNK)> quoted;
    std::fprintf(stderr, "line '%s' not ok\n", quote_bytes(line, length, quoted.data()));
    return -1;
}

// Only stored bytes move the bounds: the end record and the address records carry the
// address 0000, and taken as a bound it would send page 0 as zeros over the program.
void store_byte(std::uint64_t address, std::uint8_t value) {
    if (address >= APPLICATION_LIMIT) {
        if (bytes_above_limit == 0 || address < lowest_address_above_limit) {
            lowest_address_above_limit = address;
        }
        ++bytes_above_limit;
        return;
    }
    flash_image[address] = value;
    if (address < lowest_address) {
        lowest_address = static_cast<unsigned>(address);
    }
    if (address > highest_address) {
        highest_address = static_cast<unsigned>(address);
    }
}

std::uint64_t address_base_of(int type, const char* data) {
    const std::uint64_t value = (parse_hex_byte(data) << 8) | parse_hex_byte(data + 2);
    return type == RECORD_EXTENDED_SEGMENT ? value * 16 : value * 65536;
}

// Tests one line (its line end already cut) and takes its data into the image.
// address_base is added to the address field of data records: set by extended address
// records, so data placed at 64 KiB or above never lands on the program at the bottom
// of the flash.
int load_record(const char* line, std::size_t length, std::uint64_t& address_base) {
    if (line[0] != ':' || length < 11) {
        std::fprintf(stderr, "invalid format, len: %d\n", static_cast<int>(length));
        return fail(line, length);
    }
    const unsigned count = parse_hex_byte(line + 1);
    const unsigned address_high = parse_hex_byte(line + 3);
    const unsigned address_low = parse_hex_byte(line + 5);
    const int type = parse_hex_byte(line + 7);
    const std::size_t expected = 11 + 2 * count;
    if (length != expected) {
        std::fprintf(stderr, "invalid len: %d, expected %d\n", static_cast<int>(length),
                     static_cast<int>(expected));
        return fail(line, length);
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_hex_digit(line[i])) {
            std::fprintf(stderr, "invalid character at position %d\n", static_cast<int>(i));
            return fail(line, length);
        }
    }

    const unsigned address_field = (address_high << 8) | address_low;
    std::uint64_t address = address_field;
    if (type == RECORD_DATA) {
        address += address_base;
    }

    unsigned sum = count + address_high + address_low + static_cast<unsigned>(type);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t value = parse_hex_byte(line + 9 + 2 * i);
        sum += value;
        if (type == RECORD_DATA) {
            store_byte(address + i, value);
        }
    }
    const std::uint8_t expected_checksum = static_cast<std::uint8_t>(-sum);
    // The checksum is the record's last two digits.
    const std::uint8_t checksum = parse_hex_byte(line + length - 2);
    if (checksum != expected_checksum) {
        std::fprintf(stderr, "invalid checksum: sum: 0x%02x chcksum: 0x%02x\n", expected_checksum,
                     checksum);
        return fail(line, length);
    }
    if (type == RECORD_EXTENDED_SEGMENT || type == RECORD_EXTENDED_LINEAR) {
        // The base is two bytes. A record of another length is refused, not skipped:
        // skipped, it would leave the data records after it at the old base.
        if (count != EXTENDED_ADDRESS_COUNT) {
            std::fprintf(stderr, "invalid extended address record\n");
            return fail(line, length);
        }
        address_base = address_base_of(type, line + 9);
    }
    if (type == RECORD_END_OF_FILE) {
        end_record_seen = true;
    }
    return 0;
}

} // namespace

std::uint8_t parse_hex_byte(const char* digits) {
    const int high = hex_digit_value(digits[0]);
    const int low = hex_digit_value(digits[1]);
    return static_cast<std::uint8_t>((high < 0 ? 0 : high) * 16 + (low < 0 ? 0 : low));
}

int load_hex_file(std::FILE* file) {
    std::array<char, HEX_LINE_CHUNK> line;
    std::uint64_t address_base = 0;
    for (;;) {
        std::size_t length = read_line(file, line);
        if (length == 0) {
            // A failed read is no end of the file: half a file would go out as a whole.
            return std::ferror(file) ? -1 : 0;
        }
        if (length > 2 && line[length - 2] == '\r' && line[length - 1] == '\n') {
            length -= 2;
            line[length] = '\0';
        }
        if (load_record(line.data(), length, address_base) != 0) {
            return -1;
        }
    }
}

void reset_image() {
    flash_image.fill(0x00);
    lowest_address = 0xFFFF;
    highest_address = 0;
    end_record_seen = false;
    bytes_above_limit = 0;
    lowest_address_above_limit = 0;
}

} // namespace flashline
