// Whole flashings: the real flashline against flashline-sim over a pty. Each scenario
// checks the console byte for byte and the device's flash against the image.
#include "hex_records.hpp"
#include "sim_process.hpp"

#include "image/hex_image.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

using namespace testing_support;

namespace {

const std::string START = "Entering flash mode ... \nStarting Transfer - do not interrupt!\n";
const std::string DONE = "\nTransfer complete\n";

std::string replace_port(std::string text, const std::string& port) {
    for (std::size_t at = text.find("{port}"); at != std::string::npos;
         at = text.find("{port}", at + port.size())) {
        text.replace(at, 6, port);
    }
    return text;
}

// The image the tool builds from a file, as the device should receive it.
struct image {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(16384, 0);
    unsigned first_page = 0;
    unsigned end_page = 0;
};

image image_of(const std::string& text) {
    flashline::reset_image();
    std::string copy = text;
    std::FILE* file = copy.empty() ? std::tmpfile() : fmemopen(copy.data(), copy.size(), "rb");
    EXPECT_EQ(flashline::load_hex_file(file), 0);
    std::fclose(file);
    image i;
    std::copy(flashline::flash_image.begin(), flashline::flash_image.end(), i.bytes.begin());
    i.first_page = flashline::lowest_address / 128;
    i.end_page = flashline::highest_address / 128 + 1;
    return i;
}

// The bytes a whole flashing puts on the wire: the request, then every record with its
// CR LF, in order.
std::string record_stream(const image& img) {
    std::string wire;
    for (unsigned page = img.first_page; page < img.end_page; ++page) {
        for (unsigned k = 0; k < 8; ++k) {
            const unsigned a = page * 128 + 16 * k;
            wire += data_record(a, std::vector<std::uint8_t>(img.bytes.begin() + a,
                                                            img.bytes.begin() + a + 16)) +
                    "\r\n";
        }
    }
    return wire + ":00000001FF\r\n";
}

struct scenario {
    const char* name;
    std::string hex;
    std::vector<std::string> sim_options;
    int status;
    std::string out;
    std::string err; // "{port}" stands for the port's path
};

void check(const scenario& s) {
    SCOPED_TRACE(s.name);
    temp_file hex(s.hex);
    const flashing run = flash_with_sim(hex.path(), s.sim_options);
    EXPECT_FALSE(run.tool.timed_out);
    EXPECT_EQ(run.tool.status, s.status);
    EXPECT_EQ(run.tool.out, s.out);
    EXPECT_EQ(run.tool.err, replace_port(s.err, run.port));
    if (s.status == 0) {
        const image img = image_of(s.hex);
        EXPECT_EQ(run.device_status, 0) << run.device_messages;
        EXPECT_TRUE(run.flash == expected_flash(img.bytes, img.first_page, img.end_page))
            << "the device's flash differs from the image";
    }
}

} // namespace
