// A device that sends one line more than it was sent: every answer after it belongs to
// the record before, so a later refusal would pass for the next record's answer. The
// flasher must end with status 1 before the end record instead of calling the transfer
// complete. Next to them, devices that keep to one answer a line in unusual ways, which
// must still flash.
#include "hex_records.hpp"
#include "sim_process.hpp"
#include "transfer_texts.hpp"

#include "sim/expected_image.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testing_support;

namespace {

// Five pages from address 0: 40 data records, record 33 is the one at 0x0200, the end
// record is the 41st.
std::string five_pages() {
    return image_file({{0, byte_run(std::size_t{5} * 128, 3)}});
}

const std::string END_LINE = ":00000001FF\r\n";

struct row {
    const char* name;
    std::vector<std::string> sim_options;
    std::string hex = five_pages();
    std::string err{}; // what the flasher says on the way; '!' stands for the port
};

// The device of the cases: paced like a 9600-baud line, storing whatever record it
// accepts, in any order, and refusing one record once.
std::vector<std::string> with(std::vector<std::string> options, const char* refuse = "33") {
    options.insert(options.begin(), {"--pace", "--any-order"});
    options.insert(options.end(), {"--refuse", refuse, "--timeout", "20"});
    return options;
}

TEST(SurplusLine, EndsWithStatusOneBeforeTheEndRecord) {
    const std::string said = "answers from {port} are out of step with the records: the device "
                             "sent a line no record asked for ('";
    const std::string advice = "'); it may not hold the image: flash it again\n";
    const row rows[] = {
        {"answer twice, 1 ms apart", with({"--double", "4", "--double-ms", "1"})},
        {"answer twice, 10 ms apart", with({"--double", "4", "--double-ms", "10"})},
        {"answer twice, 30 ms apart", with({"--double", "4", "--double-ms", "30"})},
        {"a bare CR LF", with({"--blank-line", "4", "--stray-ms", "10"})},
        {"a line of the device's own", with({"--chatter", "4"})},
        {"64 bytes, 150 ms quiet, CR LF", with({"--late-tail", "4", "--tail-ms", "150"})},
        {"answer twice, the end record refused once",
         with({"--double", "4", "--double-ms", "10"}, "41")},
        {"every line echoed", with({"--echo"})},
        {"the README's own example",
         {"--pace", "--double", "5", "--refuse", "321", "--timeout", "60"},
         read_file(EXAMPLES_DIR "/demo.hex")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_file hex(r.hex);
        const flashing run = flash_with_sim(hex.path(), r.sim_options);
        EXPECT_FALSE(run.tool.timed_out);
        EXPECT_EQ(run.tool.status, 1);
        EXPECT_TRUE(run.tool.out.starts_with(ENTERING_FLASH_MODE + TRANSFER_START)) << run.tool.out;
        EXPECT_EQ(run.tool.out.find(TRANSFER_DONE), std::string::npos) << run.tool.out;
        std::string start = said;
        start.replace(start.find("{port}"), 6, run.port);
        const std::size_t at = run.tool.err.find(start);
        EXPECT_NE(at, std::string::npos) << run.tool.err;
        EXPECT_TRUE(at == std::string::npos ||
                    run.tool.err.substr(0, at).find("out of step") == std::string::npos)
            << run.tool.err;
        EXPECT_TRUE(run.tool.err.ends_with(advice)) << run.tool.err;
        EXPECT_EQ(run.wire.find(END_LINE), std::string::npos) << "the end record went out";
        EXPECT_NE(run.device_messages.find("session incomplete"), std::string::npos)
            << run.device_messages;
    }
}

TEST(SurplusLine, DevicesThatKeepToOneAnswerStillFlash) {
    const row rows[] = {
        {"answers after a second", {"--pace", "--stall", "4,40", "--stall-ms", "1000"}},
        {"answers at the CR", {"--pace", "--answer-at-cr"}},
        {"answers at the CR, unpaced", {"--answer-at-cr"}},
        {"greets at once after the end record", {"--pace", "--banner", "app 1.0 ready"}},
        {"greets at once, unpaced", {"--banner", "app 1.0 ready"}},
        {"hands over from the application", {"--pace", "--handover", "2"}},
        {"unpaced", {}},
        {"refuses a record, then takes it",
         {"--pace", "--refuse", "33"},
         five_pages(),
         "got invalid answer from ! 'ERRF\r\n'.\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_file hex(r.hex);
        std::vector<std::string> options = r.sim_options;
        options.insert(options.end(), {"--timeout", "20"});
        const flashing run = flash_with_sim(hex.path(), options);
        EXPECT_EQ(run.tool.status, 0) << run.tool.err;
        EXPECT_TRUE(run.tool.out.ends_with(TRANSFER_DONE)) << run.tool.out;
        std::string err = r.err;
        if (const std::size_t at = err.find('!'); at != std::string::npos) {
            err.replace(at, 1, run.port);
        }
        EXPECT_EQ(run.tool.err, err);
        EXPECT_EQ(run.device_status, 0) << run.device_messages;
        flashline::sim::expected_image img;
        ASSERT_FALSE(flashline::sim::load_expected_image(hex.path(), img));
        EXPECT_TRUE(run.flash == expected_flash(img.bytes, 0, 5))
            << "the device's flash differs from the image";
    }
}

} // namespace
