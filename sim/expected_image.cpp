#include "sim/expected_image.hpp"

#include <algorithm>

namespace flashline::sim {

namespace {

// Mirrors the flasher: extended address records move the data records after them, data
// past the limit are dropped (the flasher warns of them, and sends the rest), and other
// record types carry nothing into the image. base is the reader's state between
// records: the offset the last extended address record gave.
std::optional<std::string> store_expected_line(const parsed_record& line, std::uint64_t& base,
                                               expected_image& image) {
    if ((line.type == SEGMENT_ADDRESS_RECORD || line.type == LINEAR_ADDRESS_RECORD) &&
        line.data.size() == 2) {
        const std::uint64_t value = line.data[0] * 256u + line.data[1];
        base = line.type == SEGMENT_ADDRESS_RECORD ? value * 16 : value * 65536;
        return std::nullopt;
    }
    if (line.type != DATA_RECORD) {
        return std::nullopt;
    }
    std::uint64_t address = base + line.address;
    for (std::uint8_t byte : line.data) {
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

} // namespace

std::optional<file_error> load_expected_image(const std::string& path, expected_image& image) {
    image = expected_image{};
    std::uint64_t base = 0;
    return read_hex_file(
        path, [&](const parsed_record& line) { return store_expected_line(line, base, image); });
}

std::optional<difference> first_difference(const expected_image& image, const flash_memory& flash,
                                           const page_set& written) {
    for (unsigned page = 0; page < PAGE_COUNT; ++page) {
        const unsigned start = page * PAGE_SIZE;
        const bool in_span =
            image.has_data && page >= image.lowest / PAGE_SIZE && page <= image.highest / PAGE_SIZE;
        if (written[page] != in_span) {
            return difference{.address = start,
                              .page = in_span ? page_fault::missing : page_fault::unexpected,
                              .expected = image.bytes[start],
                              .got = flash[start]};
        }
        if (!written[page]) {
            continue;
        }
        for (unsigned address = start; address < start + PAGE_SIZE; ++address) {
            if (image.bytes[address] != flash[address]) {
                return difference{
                    .address = address, .expected = image.bytes[address], .got = flash[address]};
            }
        }
    }
    return std::nullopt;
}

} // namespace flashline::sim
