// The simulator's pieces around the device: selectors, flash files and the comparison
// with an image, the line's pacing, the reports, the command line, and the sizes the
// simulator shares with the flasher.
#include "hex_records.hpp"
#include "run_process.hpp"
#include "sim/expected_image.hpp"
#include "sim/flash_files.hpp"
#include "sim/line_clock.hpp"
#include "sim/options.hpp"
#include "sim/report.hpp"
#include "sim/selector.hpp"

#include "image/hex_image.hpp"
#include "protocol/protocol.hpp"

#include <gtest/gtest.h>
#include <tuple>

// The simulator keeps its own copy of the device's sizes, as an oracle must, and may not
// include the flasher's headers; a test may. A size changed on one side only fails the
// build here instead of passing unnoticed in tests that count in one side's numbers.
static_assert(flashline::sim::FLASH_SIZE == flashline::FLASH_IMAGE_SIZE);
static_assert(flashline::sim::APPLICATION_LIMIT == flashline::APPLICATION_LIMIT);
static_assert(flashline::sim::PAGE_SIZE == flashline::PAGE_SIZE);
static_assert(flashline::sim::RECORD_SIZE == flashline::RECORD_DATA_SIZE);

using namespace flashline::sim;
using namespace testing_support;

namespace {

// Draws a selector as a picture of the indexes it picks, so one table can hold good and refused
// texts: 'x' for picked, '.' for passed over, "bad" when parse gives nothing. "every:4" over
// twelve indexes becomes "...x...x...x".
std::string hits(const std::string& text, unsigned up_to = 12) {
    const auto selector = record_selector::parse(text);
    if (!selector) {
        return "bad";
    }
    std::string picked;
    for (unsigned index = 1; index <= up_to; ++index) {
        picked += selector->matches(index, 1, 1) ? 'x' : '.';
    }
    return picked;
}

TEST(SimSelector, PicksRecordsByIndex) {
    // The refused rows sit on the edges: index 0, a list that ends in a comma, a step of 0 or
    // none, a percentage outside 0 to 100, text left over after a number, and the empty text.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"3", "..x........."},
        {"2,5,12", ".x..x......x"},
        {"every:4", "...x...x...x"},
        {"every:1", "xxxxxxxxxxxx"},
        {"random:0", "............"},
        {"random:100", "xxxxxxxxxxxx"},
        {"0", "bad"},
        {"1,", "bad"},
        {"x", "bad"},
        {"every:0", "bad"},
        {"every:", "bad"},
        {"random:101", "bad"},
        {"random:-1", "bad"},
        {"random:5x", "bad"},
        {"", "bad"},
    };
    for (const auto& [text, expected] : rows) {
        EXPECT_EQ(hits(text), expected) << text;
    }
}

TEST(SimSelector, RandomPicksAboutThatShare) {
    const auto selector = record_selector::parse("random:25.5");
    ASSERT_TRUE(selector);
    unsigned picked = 0;
    for (unsigned index = 1; index <= 4000; ++index) {
        picked += selector->matches(index, 42, 1) ? 1 : 0;
    }
    // For 25.5 percent of 4000 the expected count is 1020. Independent picks would have a standard
    // deviation of about 28, so these bounds, at least 170 away, tell a wrong share from ordinary
    // scatter.
    EXPECT_GT(picked, 850u);
    EXPECT_LT(picked, 1200u);
}

TEST(SimFlash, LoadsBinaryAndHexAndDumpsBoth) {
    temp_file binary(std::string("\x01\x02\x03", 3), "flash.bin");
    flash_memory flash{};
    ASSERT_FALSE(load_flash_file(binary.path(), flash));
    EXPECT_EQ(flash[0], 1);
    EXPECT_EQ(flash[2], 3);
    // The array starts as zeros, so 0xFF here shows that loading gives the erased value to what a
    // short file leaves uncovered.
    EXPECT_EQ(flash[3], 0xFF);

    // The first record ends on the last byte of the flash, 0x3FF0 + 15 = 0x3FFF, which gets 0xA0 +
    // 15 = 0xAF. The second goes back to a lower address, so the loader may not count on rising
    // order.
    temp_file hex(hex_file({data_record(0x3FF0, byte_run(16, 0xA0)), data_record(0x0105, {0x55}),
                            ":00000001FF"}),
                  "flash.hex");
    ASSERT_FALSE(load_flash_file(hex.path(), flash));
    EXPECT_EQ(flash[0x0105], 0x55);
    EXPECT_EQ(flash[0x3FFF], 0xAF);
    // The binary load put 1 here. 0xFF shows that a load replaces the whole content and does not
    // merge with an earlier one.
    EXPECT_EQ(flash[0], 0xFF);

    const std::string dump_hex = hex.folder() + "/dump.hex";
    const std::string dump_bin = hex.folder() + "/dump.bin";
    ASSERT_FALSE(dump_flash_file(dump_hex, flash));
    ASSERT_FALSE(dump_flash_file(dump_bin, flash));
    EXPECT_EQ(read_file(dump_bin), std::string(flash.begin(), flash.end()));
    flash_memory again{};
    // The round trip catches a data byte that is lost or moved. It cannot catch erased bytes left
    // out of the dump, since loading fills gaps with 0xFF; the check of the first record below
    // does.
    ASSERT_FALSE(load_flash_file(dump_hex, again));
    EXPECT_EQ(again, flash);
    // 10 is the count of sixteen bytes, 0000 the address and 00 the data type; the FF bytes after
    // them show that blank flash is written out too.
    EXPECT_TRUE(read_file(dump_hex).starts_with(":10000000FFFFFFFF"));
}

TEST(SimFlash, BadFlashFilesAreNamed) {
    struct row {
        const char* name; // of the file: a ".hex" is read as Intel HEX
        std::string contents;
        std::string message;
    };
    // ":0000000100" carries the checksum 00 where FF is needed to bring the sum to zero. Sixteen
    // bytes at 0x3FF8 end at 0x4007, eight past the flash, and the binary is one byte too long.
    // Record type 4 is refused here, although load_expected_image accepts it.
    const std::vector<row> rows = {
        {"flash.hex", hex_file({data_record(0, byte_run(16)), ":0000000100"}),
         "line 2: bad checksum"},
        {"flash.hex", hex_file({"10000000"}), "line 1: a record must start with ':'"},
        {"flash.hex", hex_file({data_record(0x3FF8, byte_run(16))}),
         "line 1: data beyond the 16 KiB flash"},
        {"flash.hex", hex_file({hex_record(0x04, 0, {0, 1})}), "line 1: record type 4"},
        {"big.bin", std::string(FLASH_SIZE + 1, '\0'),
         "more than 16384 bytes do not fit the 16384-byte flash"},
    };
    for (const row& r : rows) {
        temp_file file(r.contents, r.name);
        flash_memory flash{};
        const auto error = load_flash_file(file.path(), flash);
        ASSERT_TRUE(error) << r.message;
        // A search, not equality: path and reason must stand together, while the text around them
        // is left free.
        EXPECT_NE(error->message.find(file.path() + ": " + r.message), std::string::npos)
            << error->message;
    }
}

TEST(SimFlash, ComparesWrittenPagesWithTheImage) {
    // Data at 0x0110..0x011F and 0x0290: pages 2 to 5 must be written; the rest of a
    // page is 0x00 as the flasher sends it. Data past the limit do not count.
    temp_file hex(hex_file({data_record(0x0110, byte_run(16, 1)), data_record(0x0290, {0x77}),
                            data_record(APPLICATION_LIMIT, byte_run(16)), ":00000001FF"}));
    expected_image image;
    ASSERT_FALSE(load_expected_image(hex.path(), image));
    // Both ends are addresses of stored bytes, the upper one included. The record at
    // APPLICATION_LIMIT does not stretch the span.
    EXPECT_EQ(image.lowest, 0x0110u);
    EXPECT_EQ(image.highest, 0x0290u);

    flash_memory flash = erased_flash();
    page_set written;
    // With 128-byte pages, 0x0110 lies on page 2 (0x0100 to 0x017F) and 0x0290 on page 5 (0x0280
    // to 0x02FF). Pages 3 and 4 hold no data but lie between them, so they belong to the span.
    for (unsigned page = 2; page <= 5; ++page) {
        std::copy_n(image.bytes.begin() + page * PAGE_SIZE, PAGE_SIZE,
                    flash.begin() + page * PAGE_SIZE);
        written.set(page);
    }
    EXPECT_FALSE(first_difference(image, flash, written));

    // Page 0 is outside the data: the flasher never sends it, not even as zeros.
    written.set(0);
    std::fill_n(flash.begin(), PAGE_SIZE, 0x00);
    auto diff = first_difference(image, flash, written);
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->page, page_fault::unexpected);
    EXPECT_EQ(diff->address, 0u);
    // Clearing the mark leaves the zeros in page 0, yet the next check reports 0x0291: the
    // contents of an unwritten page outside the span are not compared.
    written.reset(0);

    // This is the byte next to the only data on page 5. The file says nothing about it, but the
    // filler 0x00 is expected there, so a wrong filler counts like wrong data.
    flash[0x0291] = 0x12;
    diff = first_difference(image, flash, written);
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->address, 0x0291u);
    EXPECT_EQ(diff->expected, 0x00);
    EXPECT_EQ(diff->got, 0x12);

    // The wrong byte at 0x0291 is still there, but page 3 starts below it, at 3 * 128 = 0x0180, so
    // its fault is reported first. Page 3 also still holds the right bytes; the cleared mark alone
    // makes it missing.
    written.reset(3);
    diff = first_difference(image, flash, written);
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->page, page_fault::missing);
    EXPECT_EQ(diff->address, 3 * PAGE_SIZE);
}

TEST(SimFlash, OnlyStoredBytesMakeTheSpan) {
    // Records that store nothing below the limit add no page: the flasher sends only the
    // end record for these, and a page written is one the device should not have had.
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"the end record alone", hex_file({":00000001FF"})},
        {"no record at all", ""},
        {"data at the limit, after an extended address record",
         hex_file({hex_record(0x04, 0, {0, 0}), data_record(APPLICATION_LIMIT, byte_run(16)),
                   ":00000001FF"})},
        {"a start address record", hex_file({hex_record(0x05, 0, {0, 0, 0x01, 0}), ":00000001FF"})},
    };
    for (const auto& [name, text] : rows) {
        SCOPED_TRACE(name);
        temp_file hex(text);
        expected_image image;
        ASSERT_FALSE(load_expected_image(hex.path(), image));
        // An image without data is a valid result, not an error, and has_data tells it from one
        // whose data start at address 0.
        EXPECT_FALSE(image.has_data);
        const flash_memory flash = erased_flash();
        EXPECT_FALSE(first_difference(image, flash, page_set{}));
        // Page 0 is the telling case: an empty span mistaken for one that starts at address 0
        // would accept this page.
        page_set page_0;
        page_0.set(0);
        const auto diff = first_difference(image, flash, page_0);
        ASSERT_TRUE(diff);
        EXPECT_EQ(diff->page, page_fault::unexpected);
        EXPECT_EQ(diff->address, 0u);
    }
}

TEST(SimFlash, ExtendedAddressRecordsMoveTheExpectedData) {
    // Linear base 64 KiB: another memory's data, not the flash's. Segment base 0x100.
    temp_file hex(hex_file({data_record(0x0000, byte_run(16, 1)), hex_record(0x04, 0, {0, 1}),
                            data_record(0x0000, byte_run(16, 0xE0)), hex_record(0x02, 0, {0, 0x10}),
                            data_record(0x0000, byte_run(16, 0x40)), ":00000001FF"}));
    expected_image image;
    ASSERT_FALSE(load_expected_image(hex.path(), image));
    // The type 4 record sets the base to 1 << 16 = 0x10000, so its run of 0xE0 must not be folded
    // back onto this byte.
    EXPECT_EQ(image.bytes[0x00], 1);
    EXPECT_EQ(image.bytes[0x100], 0x40);
    // The segment base, 0x0010 * 16 = 0x100, replaces the linear one; added to it, the last run
    // would land at 0x10100, outside the flash. Its last byte is at 0x100 + 15.
    EXPECT_EQ(image.highest, 0x10Fu);
}

TEST(SimReport, SaysHowASessionWent) {
    session_stats stats;
    stats.pages_written = 2;
    stats.records_received = 17;
    stats.refused = 1;
    stats.sent_again = 3;
    const std::string counts = "2 pages written, 17 records received, 1 refused, 3 sent again";
    struct row {
        const char* name;
        bool complete;
        const char* expect_file; // nullptr: no --expect
        std::optional<difference> mismatch;
        std::vector<std::string> lines;
        bool good;
    };
    // A session is good only when it is complete and has no mismatch. A mismatch adds a second
    // line and leaves the first, also after a session cut short, so both reasons stay visible.
    // With .page left out, the line gives the expected and found bytes; otherwise it names the
    // page fault.
    const std::vector<row> rows = {
        {"ended", true, nullptr, std::nullopt, {"session ended: " + counts}, true},
        {"stopped before its end record",
         false,
         nullptr,
         std::nullopt,
         {"session incomplete: " + counts},
         false},
        {"ended and matching",
         true,
         "a.hex",
         std::nullopt,
         {"session ended: " + counts, "flash matches a.hex"},
         true},
        {"a byte that differs",
         true,
         "a.hex",
         difference{.address = 0x123, .expected = 0x12, .got = 0xFF},
         {"session ended: " + counts,
          "flash differs from a.hex at 0x0123: expected 0x12, got 0xFF"},
         false},
        {"a page of the span missing",
         true,
         "a.hex",
         difference{.address = 0x100, .page = page_fault::missing},
         {"session ended: " + counts, "flash differs from a.hex at 0x0100: page not written"},
         false},
        {"a page outside the span written, in a session cut short",
         false,
         "a.hex",
         difference{.address = 0, .page = page_fault::unexpected},
         {"session incomplete: " + counts,
          "flash differs from a.hex at 0x0000: page not in the image"},
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        session_outcome outcome{.stats = stats, .complete = r.complete};
        if (r.expect_file != nullptr) {
            outcome.expect_file = r.expect_file;
            outcome.mismatch = r.mismatch;
        }
        const session_report report = report_session(outcome);
        EXPECT_EQ(report.lines, r.lines);
        EXPECT_EQ(report.good, r.good);
    }
}

TEST(SimReport, ExitStatusOfARun) {
    // The rows fix the precedence: a time-out, a hang-up or a failure outweighs a good verdict,
    // and the command's own nonzero status is passed on unchanged. 143 is 128 + 15, the shell's
    // form for an end by SIGTERM; with command_ended_by_us set it is not passed on and the result
    // is 1.
    const std::vector<std::tuple<const char*, run_outcome, int>> rows = {
        {"a good last session", {.verdict = true}, 0},
        {"no session at all", {}, 1},
        {"a bad last session", {.verdict = false}, 1},
        {"timed out after a good one", {.verdict = true, .timed_out = true}, 1},
        {"hung up", {.verdict = false, .hung_up = true}, 1},
        {"the line or the dump failed", {.verdict = true, .failed = true}, 1},
        {"the command failed on its own", {.verdict = true, .command_status = 3}, 3},
        {"the command succeeded", {.verdict = true, .command_status = 0}, 0},
        {"the command ended by the device on a time-out",
         {.verdict = false, .timed_out = true, .command_status = 143, .command_ended_by_us = true},
         1},
    };
    for (const auto& [name, outcome, status] : rows) {
        EXPECT_EQ(exit_status(outcome), status) << name;
    }
}

TEST(SimLineClock, UnpacedLineAnswersAtOnce) {
    line_clock line(false);
    // A made-up time point will do: the line clock takes its times as arguments, so nothing is
    // waited for and due times can be compared exactly.
    const steady_clock::time_point t0{std::chrono::seconds(5)};
    EXPECT_EQ(line.arrive(t0), t0);
    EXPECT_EQ(line.arrive(t0), t0);
    std::vector<scheduled_bytes> out;
    // Without pacing a chunk stays whole and is due after its delay alone: "O" at 0 ms, "K1\r\n"
    // at 20 ms. The returned time is that of the last chunk.
    const auto end = line.send(t0, {{milliseconds{0}, "O"}, {milliseconds{20}, "K1\r\n"}}, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].due, t0);
    EXPECT_EQ(out[1].due, t0 + milliseconds{20});
    EXPECT_EQ(end, t0 + milliseconds{20});
}

TEST(SimLineClock, PacedLineKeepsToTheByteTime) {
    line_clock line(true);
    const steady_clock::time_point t0{std::chrono::seconds(5)};
    // Three bytes read together arrive one byte time apart, the first a byte time after
    // the read; one read late arrives a byte time after it was read.
    EXPECT_EQ(line.arrive(t0), t0 + BYTE_TIME);
    EXPECT_EQ(line.arrive(t0), t0 + 2 * BYTE_TIME);
    EXPECT_EQ(line.arrive(t0), t0 + 3 * BYTE_TIME);
    EXPECT_EQ(line.arrive(t0 + milliseconds{10}), t0 + milliseconds{10} + BYTE_TIME);

    std::vector<scheduled_bytes> out;
    // With pacing the one chunk "OK" becomes an entry per byte. Its first byte may be due before
    // the last arrival above, at t0 + 10 ms + BYTE_TIME: sending does not wait for the receiving
    // direction.
    const auto end = line.send(t0, {{milliseconds{3}, "OK"}}, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].due, t0 + milliseconds{3} + BYTE_TIME);
    EXPECT_EQ(out[1].due, t0 + milliseconds{3} + 2 * BYTE_TIME);
    // A second answer ready at once still queues behind the first.
    line.send(t0, {{milliseconds{0}, "X"}}, out);
    // "X" asks for t0 with no delay, so the line clock has to remember when the first answer ends;
    // counting from t0 again would put "X" ahead of "OK".
    EXPECT_EQ(out.back().due, end + BYTE_TIME);
}

TEST(SimOptions, BadOptionsAreNamed) {
    // --help and --version do not stop the check of what follows them. The word after an option
    // that takes a value is its value even with a leading dash: "-5" is reported as a bad number,
    // not as an unknown option.
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--version", "extra"}, "unexpected argument 'extra'"},
        {{"--help", "--bogus"}, "unknown option '--bogus'"},
        {{"-h", "--once=yes"}, "--once takes no value"},
        {{"--handover"}, "--handover needs a value N"},
        {{"--handover", "x"}, "--handover: 'x' is not a whole number"},
        {{"--page-ms", "-5"}, "--page-ms: '-5' is not a whole number"},
        {{"--refuse-times", "0"}, "--refuse-times: '0' is not a whole number of at least 1"},
        {{"--garble", "every:0"}, "--garble: 'every:0' is not a record selector"},
        {{"--reply-byte", "1FF"}, "--reply-byte: '1FF' is not a hexadecimal byte"},
        {{"--after-reply", "x"}, "--after-reply: 'x' is not a hexadecimal byte"},
        {{"--status", "12"}, "--status: '12' is not a single character"},
        {{"--status-at", "3"}, "--status-at: '3' is not SEL:C"},
        {{"--timeout", "0"}, "--timeout: '0' is not a number of seconds above 0"},
        {{"--once=yes"}, "--once takes no value"},
        {{"--"}, "'--' needs a command after it"},
    };
    for (const auto& [args, message] : rows) {
        const parsed_options parsed = parse_options(args);
        EXPECT_EQ(parsed.what, parsed_options::outcome::error) << message;
        EXPECT_TRUE(parsed.error.starts_with("flashline-sim: " + message)) << parsed.error;
    }
}

TEST(SimOptions, ValuesReachTheirSettings) {
    // Both spellings are used, "--handover=2" and "--stall-ms" followed by "5". After "--" the
    // words belong to the command, so the second "--once" must come out in o.command.
    const parsed_options parsed = parse_options({"--once",
                                                 "--handover=2",
                                                 "--reply-byte",
                                                 "FE",
                                                 "--status-at",
                                                 "every:4:3",
                                                 "--stall-ms",
                                                 "5",
                                                 "--double-ms",
                                                 "30",
                                                 "--timeout",
                                                 "1.5",
                                                 "--stale",
                                                 "$",
                                                 "--after-reply",
                                                 "24",
                                                 "--after-reply",
                                                 "0",
                                                 "--answer-ms",
                                                 "150",
                                                 "--",
                                                 "cmd",
                                                 "--once"});
    ASSERT_EQ(parsed.what, parsed_options::outcome::run) << parsed.error;
    const run_options& o = parsed.options;
    EXPECT_TRUE(o.once);
    EXPECT_EQ(o.device.handover, 2u);
    EXPECT_EQ(o.device.reply_byte, '\xFE');
    ASSERT_EQ(o.device.status_at.size(), 1u);
    EXPECT_EQ(o.device.status_at[0].second, '3');
    // "every:4:3" is divided at its last colon, into the selector "every:4" and the status '3';
    // index 8 is a multiple of 4. Dividing at the first colon would cut "every" off from its step.
    EXPECT_TRUE(o.device.status_at[0].first.matches(8, 1, 1));
    EXPECT_EQ(o.device.faults.stall_time, milliseconds{5});
    EXPECT_EQ(o.device.faults.double_gap, milliseconds{30});
    EXPECT_EQ(o.timeout_seconds, 1.5);
    EXPECT_EQ(o.stale, "$");
    // --after-reply adds a byte each time it is given: hexadecimal 24 is '$', then 0 is a NUL. The
    // length 2 is needed because a string built from the literal alone would end before the NUL.
    EXPECT_EQ(o.device.after_reply, std::string("$\0", 2));
    EXPECT_EQ(o.device.answer_time, milliseconds{150});
    EXPECT_EQ(o.command, (std::vector<std::string>{"cmd", "--once"}));
    EXPECT_EQ(parse_options({"--help"}).what, parsed_options::outcome::help);
    EXPECT_EQ(parse_options({"--once", "-h"}).what, parsed_options::outcome::help);
    EXPECT_EQ(parse_options({"--version", "--once"}).what, parsed_options::outcome::version);
}

} // namespace
