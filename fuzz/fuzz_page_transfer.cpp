// The page transfer against the strict device, over a small image that the first input
// bytes lay out.
#include "fuzz_port.hpp"
#include "image/hex_image.hpp"
#include "protocol/protocol.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

using namespace flashline;

namespace {

constexpr std::size_t LAYOUT_BYTES = 4;
constexpr std::size_t RECORD_FRAMED = 45;
const std::string END_FRAMED = ":00000001FF\r\n";

// Bounds as the reader can leave them: both below the limit, or nothing stored
// (lowest at 0xFFFF or above highest, which an end record or an address record alone
// gives).
void lay_out_image(const std::uint8_t* layout) {
    reset_image();
    const unsigned field = (layout[0] << 8) | layout[1];
    if (field >= APPLICATION_LIMIT) {
        return;
    }
    lowest_address = field;
    if (layout[2] == 0xFF) {
        return;
    }
    highest_address = std::min(field + layout[2] * 32u, APPLICATION_LIMIT - 1);
    for (unsigned a = lowest_address; a <= highest_address; ++a) {
        flash_image[a] = static_cast<std::uint8_t>(layout[3] + a * 7);
    }
}

int hex_value(const std::string& text, std::size_t at, std::size_t digits) {
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const char c = text[at + i];
        int d = -1;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        }
        if (d < 0) {
            fuzzing::invariant_failed("record holds a character that is no uppercase digit");
        }
        value = value * 16 + d;
    }
    return value;
}

// One data record as written: its address, after checking its frame, its checksum and
// that it carries the image's bytes.
unsigned check_record(const std::string& written, std::size_t at) {
    if (written.compare(at, 3, ":10") != 0 || written.compare(at + 7, 2, "00") != 0 ||
        written.compare(at + 43, 2, "\r\n") != 0) {
        fuzzing::invariant_failed("malformed record line");
    }
    const auto address = static_cast<unsigned>(hex_value(written, at + 3, 4));
    unsigned sum = 0x10 + (address >> 8) + (address & 0xFF);
    for (unsigned i = 0; i < RECORD_DATA_SIZE; ++i) {
        const auto byte = static_cast<unsigned>(hex_value(written, at + 9 + 2 * std::size_t{i}, 2));
        if (address + i >= APPLICATION_LIMIT || byte != flash_image[address + i]) {
            fuzzing::invariant_failed("record does not carry the image's bytes");
        }
        sum += byte;
    }
    sum += static_cast<unsigned>(hex_value(written, at + 41, 2));
    if ((sum & 0xFF) != 0) {
        fuzzing::invariant_failed("record checksum wrong");
    }
    return address;
}

// The records climb from the first page 16 bytes at a time, each repeated as often as
// the device asks; the end record comes only after the last page, and a completed
// transfer ends with it.
void check_transfer(int result) {
    const std::string& written = fuzzing::device_received();
    const unsigned first = lowest_address / PAGE_SIZE * PAGE_SIZE;
    const unsigned end = (highest_address / PAGE_SIZE + 1) * PAGE_SIZE;
    unsigned next = first;
    std::size_t at = 0;
    while (at < written.size() && written.compare(at, END_FRAMED.size(), END_FRAMED) != 0) {
        if (written.size() - at < RECORD_FRAMED) {
            fuzzing::invariant_failed("record line cut short");
        }
        const unsigned address = check_record(written, at);
        if (address == next && address < end) {
            next += RECORD_DATA_SIZE;
        } else if (address + RECORD_DATA_SIZE != next) {
            fuzzing::invariant_failed("record out of order");
        }
        at += RECORD_FRAMED;
    }
    const bool ended = at < written.size();
    if (ended && first < end && next != end) {
        fuzzing::invariant_failed("end record before the last page");
    }
    for (; at < written.size(); at += END_FRAMED.size()) {
        if (written.compare(at, END_FRAMED.size(), END_FRAMED) != 0) {
            fuzzing::invariant_failed("something written after the end record");
        }
    }
    if (result == 0 && !ended) {
        fuzzing::invariant_failed("transfer completed without the end record");
    }
}

// Judged on the device: a transfer that reports success has left the image in every
// page from the first to the last, nothing anywhere else, and the end record taken
// last; a refused record was sent again (the device checks that as the lines come).
void check_outcome(int result) {
    if (result != 0) {
        return;
    }
    if (fuzzing::last_line() != ":00000001FF" || !fuzzing::last_line_accepted()) {
        fuzzing::invariant_failed("transfer completed but the device did not take the end record");
    }
    const auto& flash = fuzzing::device_flash();
    const auto& written = fuzzing::device_flash_written();
    const unsigned first = lowest_address / PAGE_SIZE * PAGE_SIZE;
    const unsigned end = (highest_address / PAGE_SIZE + 1) * PAGE_SIZE;
    for (unsigned a = 0; a < fuzzing::DEVICE_FLASH_SIZE; ++a) {
        const bool sent = a >= first && a < end;
        if (sent && (!written[a] || flash[a] != flash_image[a])) {
            fuzzing::invariant_failed("transfer completed but the device's flash is not the image");
        }
        if (!sent && written[a]) {
            fuzzing::invariant_failed("the device's flash was written outside the pages sent");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::silence_tool_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < LAYOUT_BYTES) {
        return 0;
    }
    lay_out_image(data);
    fuzzing::start_device(data + LAYOUT_BYTES, size - LAYOUT_BYTES, fuzzing::device_phase::lines);
    fuzzing::set_strict(true);
    serial_port port;
    const int result = transfer_image(port);
    check_transfer(result);
    check_outcome(result);
    return 0;
}
