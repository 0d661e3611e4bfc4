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

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;

namespace {

// Pages of bytes from address 0: five make 40 data records, record 33 the one at 0x0200,
// the end record the 41st.
std::string pages(std::size_t count = 5) {
    return image_file({{0, byte_run(count * 128, 3)}});
}

const std::string END_LINE = ":00000001FF\r\n";

struct row {
    std::string name;
    std::vector<std::string> sim_options;
    std::string hex = pages();
    std::size_t page_count = 5;
    std::string err{};           // what the flasher says on the way; '!' stands for the port
    std::string came = "a line"; // what the out-of-step message says the device sent
    // What the message may say instead, where that hangs on how soon the flasher reads: a
    // flasher held up for a moment (a loaded machine, an emulator) finds a whole line
    // waiting where it would otherwise find bytes. Empty for most rows.
    std::string or_came{};
};

// The device of the cases: paced like a 9600-baud line, storing whatever record it
// accepts, in any order, and refusing one record once.
std::vector<std::string> with(std::vector<std::string> options, const char* refuse = "33") {
    options.insert(options.begin(), {"--pace", "--any-order"});
    options.insert(options.end(), {"--refuse", refuse, "--timeout", "90"});
    return options;
}

// The rows' flashings run side by side: each device keeps its own time. Under an emulator
// they run one at a time, since there a program started from a threaded one can hang
// before it runs.
std::vector<flashing> flash_rows(const std::vector<row>& rows,
                                 std::vector<std::unique_ptr<temp_file>>& files) {
    std::vector<flashing> runs(rows.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        files.push_back(std::make_unique<temp_file>(rows[i].hex));
        auto flash = [&, i, path = files.back()->path()] {
            runs[i] = flash_with_sim(path, rows[i].sim_options, std::chrono::seconds(100));
        };
        if (emulator().empty()) {
            threads.emplace_back(flash);
        } else {
            flash();
        }
    }
    for (std::thread& t : threads) {
        t.join();
    }
    return runs;
}

// A device one answer behind for each way of being slow, refusing a record or the end
// record: an answer twice early in the run (30 ms apart, too late to be waiting when the
// next line goes out) puts every later answer one record late. With slow page writes the
// refused record is the one before a page's last, whose genuine answer waits for the
// page write.
std::vector<row> slow_devices_one_answer_behind() {
    std::vector<row> rows;
    for (const std::string ms : {"150", "250", "1000"}) {
        for (const std::string slow : {"--page-ms", "--answer-ms"}) {
            // Answers of a second each: two pages keep the run short.
            const bool small = ms == "1000" && slow == "--answer-ms";
            const char* refused_record = slow == "--page-ms" ? "31" : small ? "12" : "33";
            const char* end_record = small ? "17" : "41";
            const std::string hex = small ? pages(2) : pages();
            const std::string what = slow + " " + ms;
            for (const char* refused : {refused_record, end_record}) {
                rows.push_back({what + ", record " + refused + " refused",
                                with({slow, ms, "--double", "4", "--double-ms", "30"}, refused),
                                hex});
            }
        }
    }
    return rows;
}

std::vector<row> out_of_step_rows() {
    std::vector<row> rows = {
        {"answer twice, 1 ms apart", with({"--double", "4", "--double-ms", "1"})},
        {"answer twice, 10 ms apart", with({"--double", "4", "--double-ms", "10"})},
        {"answer twice, 30 ms apart", with({"--double", "4", "--double-ms", "30"})},
        {"a bare CR LF", with({"--blank-line", "4", "--stray-ms", "10"})},
        {"a line of the device's own", with({"--chatter", "4"})},
        // Caught before its CR LF comes: it began far sooner than the device answers.
        {"64 bytes, 150 ms quiet, CR LF", with({"--late-tail", "4", "--tail-ms", "150"}), pages(),
         5, "", "bytes"},
        // The surplus answer read as the next record's, whose refusal, a text with no line
        // feed, comes next: the rest of it taken up to a line feed would take the answer
        // after it along, and the two shifts would cancel out.
        {"answer twice, the next record's refusal a text with no line feed",
         with({"--double", "4", "--double-ms", "30", "--overlong", "5"})},
        {"answer twice 60 ms apart, the next record's refusal a text with no line feed, the "
         "record after it refused",
         with({"--double", "4", "--double-ms", "60", "--overlong", "5"}, "6"), pages(), 5, "",
         "bytes"},
        {"pages written in 250 ms, answer twice, the next record's refusal a text with no line "
         "feed",
         with({"--page-ms", "250", "--double", "14", "--double-ms", "30", "--overlong", "15"}),
         pages(), 5, "", "bytes", "a line"},
        {"answer twice, the end record refused once",
         with({"--double", "4", "--double-ms", "10"}, "41")},
        {"every line echoed", with({"--echo"})},
        {"the troubleshooting page's own example",
         {"--pace", "--double", "5", "--refuse", "321", "--timeout", "60"},
         read_file(EXAMPLES_DIR "/demo.hex")},
        {"the troubleshooting page's own example, pages written in 150 ms",
         {"--pace", "--double", "5", "--page-ms", "150", "--refuse", "321", "--timeout", "90"},
         read_file(EXAMPLES_DIR "/demo.hex")},
        // Refusing every record but the one it waits for, it would refuse for ever.
        {"a device that takes records in order only, answers after 150 ms",
         {"--pace", "--answer-ms", "150", "--double", "4", "--double-ms", "30", "--refuse", "33",
          "--timeout", "60"}},
        {"a device that takes records in order only, pages written in 250 ms, the end record "
         "refused",
         {"--pace", "--page-ms", "250", "--double", "4", "--double-ms", "30", "--refuse", "41",
          "--timeout", "60"}},
    };
    for (row& r : slow_devices_one_answer_behind()) {
        rows.push_back(std::move(r));
    }
    return rows;
}

void check_out_of_step(const std::vector<row>& rows) {
    const std::string said = "answers from {port} are out of step with the records: the device "
                             "sent {came} no record asked for ('";
    const std::string advice = "'); it may not hold the image: flash it again\n";
    std::vector<std::unique_ptr<temp_file>> files;
    const std::vector<flashing> runs = flash_rows(rows, files);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const flashing& run = runs[i];
        EXPECT_FALSE(run.tool.timed_out);
        EXPECT_EQ(run.tool.status, 1);
        EXPECT_TRUE(run.tool.out.starts_with(ENTERING_FLASH_MODE + TRANSFER_START)) << run.tool.out;
        EXPECT_EQ(run.tool.out.find(TRANSFER_DONE), std::string::npos) << run.tool.out;
        const auto message_start = [&](const std::string& came) {
            std::string start = said;
            start.replace(start.find("{port}"), 6, run.port);
            start.replace(start.find("{came}"), 6, came);
            return run.tool.err.find(start);
        };
        std::size_t at = message_start(rows[i].came);
        if (at == std::string::npos && !rows[i].or_came.empty()) {
            at = message_start(rows[i].or_came);
        }
        EXPECT_NE(at, std::string::npos) << run.tool.err;
        EXPECT_TRUE(at == std::string::npos ||
                    run.tool.err.substr(0, at).find("out of step") == std::string::npos)
            << run.tool.err;
        EXPECT_TRUE(run.tool.err.ends_with(advice)) << run.tool.err;
        EXPECT_TRUE(at == std::string::npos ||
                    run.tool.err.find('\n', at) == run.tool.err.size() - 1)
            << "the message takes one line";
        EXPECT_EQ(run.wire.find(END_LINE), std::string::npos) << "the end record went out";
        EXPECT_NE(run.device_messages.find("session incomplete"), std::string::npos)
            << run.device_messages;
    }
}

TEST(SurplusLine, EndsWithStatusOneBeforeTheEndRecord) {
    check_out_of_step(out_of_step_rows());
}

// A surplus line read as the next record's answer, and that record's line lost on the
// way: the two cancel out, and no later line shows the shift. The surplus answer comes
// far sooner than any before it, so the record goes again, or the line's own answer
// comes after it; either way the device ends up with the image or the run says why not.
TEST(SurplusLine, ASurplusLineAndALostLineThatCancelOut) {
    temp_file hex(pages());
    const flashing run =
        flash_with_sim(hex.path(), {"--pace", "--any-order", "--double", "4", "--double-ms", "1",
                                    "--lose", "5", "--timeout", "20"});
    EXPECT_FALSE(run.tool.timed_out);
    if (run.tool.status == 0) {
        EXPECT_EQ(run.device_status, 0) << run.device_messages;
        flashline::sim::expected_image img;
        ASSERT_FALSE(flashline::sim::load_expected_image(hex.path(), img));
        EXPECT_TRUE(run.flash == expected_flash(img.bytes, 0, 5))
            << "the device's flash differs from the image";
    } else {
        EXPECT_EQ(run.tool.status, 1);
        EXPECT_NE(run.tool.err.find("are out of step with the records"), std::string::npos)
            << run.tool.err;
        EXPECT_EQ(run.wire.find(END_LINE), std::string::npos) << "the end record went out";
    }
}

// The refusal lines a flashing must show: one for each refusal the device counted.
std::string refusals_counted(const flashing& run) {
    const std::string key = " records received, ";
    const std::size_t at = run.device_messages.find(key);
    if (at == std::string::npos) {
        return "no session report";
    }
    const unsigned refused =
        static_cast<unsigned>(std::stoul(run.device_messages.substr(at + key.size())));
    std::string err;
    for (unsigned i = 0; i < refused; ++i) {
        err += "got invalid answer from ! 'ERRF\r\n'.\n";
    }
    return err;
}

TEST(SurplusLine, DevicesThatKeepToOneAnswerStillFlash) {
    const std::string refused = "got invalid answer from ! 'ERRF\r\n'.\n";
    const row rows[] = {
        {"answers after a second", {"--pace", "--stall", "4,40", "--stall-ms", "1000"}},
        {"every answer after a second", {"--pace", "--answer-ms", "1000"}, pages(1), 1},
        {"byte by byte, 50 ms apart",
         {"--pace", "--split", "every:1", "--split-ms", "50"},
         pages(1),
         1},
        {"150 ms between each byte and the next, CR and LF too",
         {"--pace", "--split", "4", "--split-ms", "150"}},
        {"pages written in 400 ms", {"--pace", "--page-ms", "400"}},
        {"answers at the CR", {"--pace", "--answer-at-cr"}},
        {"answers at the CR, unpaced", {"--answer-at-cr"}},
        {"greets at once after the end record", {"--pace", "--banner", "app 1.0 ready"}},
        {"greets at once, unpaced", {"--banner", "app 1.0 ready"}},
        {"hands over from the application", {"--pace", "--handover", "2"}},
        {"hands over in half a second", {"--pace", "--handover", "1", "--reply-delay", "500"}},
        {"hands over in 3 s", {"--pace", "--handover", "1", "--reply-delay", "3000"}},
        {"unpaced", {}},
        {"unpaced, its first answer slow", {"--stall", "1", "--stall-ms", "200"}},
        {"unpaced, its first answer slow, then a refusal longer than any answer at once",
         {"--stall", "1", "--stall-ms", "200", "--overlong", "2"},
         pages(),
         5,
         "got invalid answer from ! '" + std::string(64, 'X') + "'.\n"},
        {"refuses a record, then takes it", {"--pace", "--refuse", "33"}, pages(), 5, refused},
        {"refuses the end record, then takes it",
         {"--pace", "--refuse", "41"},
         pages(),
         5,
         refused},
        // Unpaced, the byte waits in the input before the first record goes out.
        {"a second '$' after its reply",
         {"--after-reply", "24"},
         pages(),
         5,
         "got invalid answer from ! '$OK1\r\n'.\n"},
        {"a NUL after its reply",
         {"--after-reply", "00"},
         pages(),
         5,
         "got invalid answer from ! '\\x00OK1\r\n'.\n"},
        // How a CR is quoted is another matter: only the refusal's start is compared.
        {"a lone CR after its reply",
         {"--after-reply", "0D"},
         pages(),
         5,
         "{start}got invalid answer from ! '"},
        {"a refusal of 130 bytes, its second half after 150 ms",
         {"--pace", "--long-answer", "4", "--long-length", "130", "--long-pieces", "2",
          "--split-ms", "150"},
         pages(),
         5,
         "got invalid answer from ! '" + std::string(64, 'X') + "'.\n"},
        {"a tenth of its records refused, pages written in 250 ms",
         {"--pace", "--refuse", "random:10", "--seed", "7", "--page-ms", "250"},
         pages(),
         5,
         "{refusals}"},
    };
    std::vector<row> table(std::begin(rows), std::end(rows));
    for (row& r : table) {
        r.sim_options.insert(r.sim_options.end(), {"--timeout", "60"});
    }
    std::vector<std::unique_ptr<temp_file>> files;
    const std::vector<flashing> runs = flash_rows(table, files);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const row& r = table[i];
        const flashing& run = runs[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(run.tool.status, 0) << run.tool.err;
        EXPECT_TRUE(run.tool.out.ends_with(TRANSFER_DONE)) << run.tool.out;
        std::string err = r.err == "{refusals}" ? refusals_counted(run) : r.err;
        for (std::size_t at = err.find('!'); at != std::string::npos; at = err.find('!', at)) {
            err.replace(at, 1, run.port);
            at += run.port.size();
        }
        if (err.starts_with("{start}")) {
            EXPECT_TRUE(run.tool.err.starts_with(err.substr(7))) << run.tool.err;
            EXPECT_TRUE(run.tool.err.ends_with("OK1\r\n'.\n")) << run.tool.err;
        } else {
            EXPECT_EQ(run.tool.err, err);
        }
        EXPECT_EQ(run.device_status, 0) << run.device_messages;
        flashline::sim::expected_image img;
        ASSERT_FALSE(flashline::sim::load_expected_image(files[i]->path(), img));
        EXPECT_TRUE(run.flash == expected_flash(img.bytes, 0, static_cast<unsigned>(r.page_count)))
            << "the device's flash differs from the image";
    }
}

} // namespace
