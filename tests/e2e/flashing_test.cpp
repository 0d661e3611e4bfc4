// Whole flashings: the real flashline against flashline-sim over a pty. Each scenario
// checks the console byte for byte and the device's flash against the image.
#include "hex_records.hpp"
#include "sim_process.hpp"
#include "transfer_texts.hpp"

#include "sim/expected_image.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// A transfer from a bootloader that was ready at once.
const std::string START = ENTERING_FLASH_MODE + TRANSFER_START;
const std::string DONE = TRANSFER_DONE;

std::string replace_port(std::string text, const std::string& port) {
    for (std::size_t at = text.find("{port}"); at != std::string::npos;
         at = text.find("{port}", at + port.size())) {
        text.replace(at, 6, port);
    }
    return text;
}

// The image the device should receive, read by the simulator's own loader: it shares no
// code with the flasher's reader, so a fault of the reader cannot become what a test
// expects. The flasher sends the pages from the lowest to the highest stored data byte.
struct image {
    flashline::sim::expected_image read;
    unsigned first_page = 0;
    unsigned end_page = 0;
};

image image_of(const std::string& hex_path) {
    image i;
    const auto error = flashline::sim::load_expected_image(hex_path, i.read);
    EXPECT_FALSE(error) << error->message;
    if (i.read.has_data) {
        i.first_page = i.read.lowest / flashline::sim::PAGE_SIZE;
        i.end_page = i.read.highest / flashline::sim::PAGE_SIZE + 1;
    }
    return i;
}

// The bytes a whole flashing puts on the wire: the request, then every record with its
// CR LF, in order.
std::string record_stream(const image& img) {
    const auto pages = img.read.bytes.begin();
    const std::size_t first = std::size_t{img.first_page} * 128;
    const std::size_t end = std::size_t{img.end_page} * 128;
    return hex_file(image_records({{img.first_page * 128, {pages + first, pages + end}}}));
}

struct scenario {
    const char* name;
    std::string hex;
    std::vector<std::string> sim_options;
    int status;
    std::string out;
    std::string err; // "{port}" stands for the port's path, "{file}" for the file's
};

void check(const scenario& s) {
    SCOPED_TRACE(s.name);
    temp_file hex(s.hex);
    const flashing run = flash_with_sim(hex.path(), s.sim_options);
    EXPECT_FALSE(run.tool.timed_out);
    EXPECT_EQ(run.tool.status, s.status);
    EXPECT_EQ(run.tool.out, s.out);
    std::string err = replace_port(s.err, run.port);
    for (std::size_t at = err.find("{file}"); at != std::string::npos;
         at = err.find("{file}", at + hex.path().size())) {
        err.replace(at, 6, hex.path());
    }
    EXPECT_EQ(run.tool.err, err);
    if (s.status == 0) {
        const image img = image_of(hex.path());
        EXPECT_EQ(run.device_status, 0) << run.device_messages;
        EXPECT_TRUE(run.flash == expected_flash(img.read.bytes, img.first_page, img.end_page))
            << "the device's flash differs from the image";
    }
}

} // namespace

namespace {

// Runs of size bytes from their start, the bytes of each record counting up from the
// run's start plus 7 times the record's offset in the run.
std::string file_of(const std::vector<std::pair<unsigned, std::size_t>>& runs, bool end_record) {
    std::vector<data_run> data;
    for (const auto& [start, size] : runs) {
        data_run run{start, {}};
        for (std::size_t offset = 0; offset < size; offset += 16) {
            const std::vector<std::uint8_t> record =
                byte_run(std::min<std::size_t>(16, size - offset),
                         static_cast<std::uint8_t>(start + offset * 7));
            run.bytes.insert(run.bytes.end(), record.begin(), record.end());
        }
        data.push_back(std::move(run));
    }
    return image_file(data, end_record);
}

const std::string file300 = file_of({{0, 300}}, true);
const std::string NO_END_RECORD =
    "warning: {file} has no end-of-file record; it may be cut short\n";
const std::string NO_DATA =
    "warning: {file} has no data below 0x3800: only the end record is sent\n";

std::string above_limit(const std::string& count, const std::string& from) {
    return "warning: {file} has " + count + " bytes at or above 0x3800 (from " + from +
           "): they are not sent\n";
}

std::string dots(std::size_t n, char c = '.') {
    return std::string(n, c);
}

std::string invalid(const std::string& answer) {
    return "got invalid answer from {port} '" + answer + "'.\n";
}

TEST(Flashing, FlashRequestRepliesDecideWhetherTheTransferStarts) {
    const scenario cases[] = {
        {"ready at once", file300, {}, 0, START + dots(25) + DONE, ""},
        {"hand-over twice",
         file300,
         {"--handover", "2"},
         0,
         ENTERING_FLASH_MODE + "flashing from application ... flashing from application ... " +
             TRANSFER_START + dots(25) + DONE,
         ""},
        {"reply 0xFE",
         file300,
         {"--reply-byte", "FE"},
         1,
         "Entering flash mode ... ",
         "Timeout reached. Exit\n"},
        {"another reply",
         file300,
         {"--reply-byte", "41"},
         1,
         "Entering flash mode ... Read failed. Exit\n",
         ""},
    };
    for (const auto& c : cases) {
        check(c);
    }
}

TEST(Flashing, SilentDeviceEndsAfterFiveSeconds) {
    temp_file hex(file300);
    const flashing run = flash_with_sim(hex.path(), {"--silent"});
    EXPECT_EQ(run.tool.status, 1);
    EXPECT_EQ(run.tool.out, "Entering flash mode ... ");
    EXPECT_EQ(run.tool.err, "Timeout reached. Exit\n");
    EXPECT_GT(run.tool.seconds, 4.5);
    // It ends: the bound holds on a machine loaded with builds, where the five seconds
    // have been seen to take twenty. How close to five it comes is a benchmark's.
    EXPECT_FALSE(run.tool.timed_out);
    EXPECT_LT(run.tool.seconds, 40.0 * time_scale());
    EXPECT_EQ(run.wire, "$");
}

TEST(Flashing, ReplyWithinTheFifthReadCounts) {
    check(
        {"reply after 4.5 s", file300, {"--reply-delay", "4500"}, 0, START + dots(25) + DONE, ""});
}

TEST(Flashing, WireCarriesTheRequestsAndEveryRecordByteForByte) {
    temp_file hex(file300);
    const flashing run = flash_with_sim(hex.path(), {"--handover", "1"});
    ASSERT_EQ(run.tool.status, 0) << run.tool.err;
    EXPECT_EQ(run.wire, "$$" + record_stream(image_of(hex.path())));
}

TEST(Flashing, EachAnswerGetsItsProgressCharacterOrTheRecordAgain) {
    const std::string overlong(64, 'X');
    const scenario cases[] = {
        {"status 2", file300, {"--status", "2"}, 0, START + dots(25, '-') + DONE, ""},
        {"status 3", file300, {"--status", "3"}, 0, START + dots(25, '+') + DONE, ""},
        {"other status", file300, {"--status", "7"}, 0, START + dots(25, '?') + DONE, ""},
        {"one refusal: the second attempt takes it",
         file300,
         {"--refuse", "3"},
         0,
         START + dots(25) + DONE,
         invalid("ERRF\r\n")},
        {"two refusals: the record again",
         file300,
         {"--refuse", "3", "--refuse-times", "2"},
         0,
         START + ".." + "%" + dots(23) + DONE,
         invalid("ERRF\r\n") + invalid("ERRF\r\n")},
        {"missing CR",
         file300,
         {"--lf-only", "2"},
         0,
         START + ".%" + dots(24) + DONE,
         "missing CRLF in answer from {port}: 'OK1\n'.\n"},
        {"answer in pieces",
         file300,
         {"--split", "1,25", "--split-ms", "5"},
         0,
         START + dots(25) + DONE,
         ""},
        {"overlong answer: refused whole, the second attempt takes it",
         file300,
         {"--overlong", "4"},
         0,
         START + dots(25) + DONE,
         invalid(overlong)},
        {"long refusal with CR LF, then a refusal: each record judged on its own answer",
         file300,
         {"--long-answer", "4", "--long-pieces", "3", "--split-ms", "5", "--refuse", "5"},
         0,
         START + dots(25) + DONE,
         invalid(overlong) + invalid("ERRF\r\n")},
        {"garbled answer: the second attempt takes it",
         file300,
         {"--garble", "3"},
         0,
         START + dots(25) + DONE,
         invalid("0K1\r\n")},
        {"answer after a stall",
         file300,
         {"--stall", "2", "--stall-ms", "1500"},
         0,
         START + dots(25) + DONE,
         ""},
    };
    for (const auto& c : cases) {
        check(c);
    }
}

// An answer the device sends twice puts every later answer one record late: the refusal
// of the end record would pass for the answer to the record before it. The last data
// record's answer comes twice, 20 ms apart: the flasher sees the copy arrive while it
// watches the line before the end record, and stops there with status 1; the end record
// never goes out.
TEST(Flashing, AnswerSentTwiceStopsBeforeTheEndRecord) {
    temp_file hex(file300);
    // The device's session never ends: its own time limit ends the wait for it.
    const flashing run = flash_with_sim(hex.path(), {"--pace", "--double", "24", "--double-ms",
                                                     "20", "--refuse", "25", "--timeout", "5"});
    EXPECT_EQ(run.tool.status, 1);
    EXPECT_EQ(run.tool.out, START + dots(24));
    EXPECT_EQ(run.tool.err,
              replace_port("\nanswers from {port} are out of step with the records: "
                           "the device sent a line no record asked for ('OK1\\x0d\\x0a'); "
                           "it may not hold the image: flash it again\n",
                           run.port));
    EXPECT_NE(run.device_messages.find("flashline-sim: session incomplete: 3 pages written, "
                                       "24 records received, 0 refused, 0 sent again\n"),
              std::string::npos)
        << run.device_messages;
    const std::string records = record_stream(image_of(hex.path()));
    EXPECT_EQ(run.wire, "$" + records.substr(0, records.rfind(":00000001FF")));
}

TEST(Flashing, PacedLineTakesTheTimeOfItsBytes) {
    temp_file hex(file300);
    const flashing run = flash_with_sim(hex.path(), {"--pace"});
    EXPECT_EQ(run.tool.status, 0) << run.tool.err;
    EXPECT_EQ(run.tool.out, START + dots(25) + DONE);
    EXPECT_EQ(run.device_status, 0) << run.device_messages;
    // Every byte the device received took 1.0417 ms on the line before the answer to the
    // end record could leave.
    EXPECT_GE(run.tool.seconds, static_cast<double>(run.wire.size()) * 1.0417e-3);
}

// The device starts with a flash of its own; a sparse image overwrites the pages from its
// first to its last data byte, the pages between included, and nothing else. The file
// has no end record, which keeps what the reader makes of the end record's address out
// of this test.
TEST(Flashing, PagesOutsideTheImageKeepTheOldFlash) {
    std::string old_flash(16384, '\0');
    for (std::size_t a = 0; a < old_flash.size(); ++a) {
        old_flash[a] = static_cast<char>(a * 7 + 3);
    }
    temp_file old_file(old_flash, "old.bin");
    temp_file hex(file_of({{0x0400, 16}, {0x0C10, 20}}, false));
    const flashing run = flash_with_sim(hex.path(), {"--flash", old_file.path()});
    EXPECT_EQ(run.tool.status, 0) << run.tool.err;
    EXPECT_EQ(run.tool.out, START + dots(17 * 8 + 1) + DONE);
    EXPECT_EQ(run.device_status, 0) << run.device_messages;
    const image img = image_of(hex.path());
    ASSERT_EQ(img.first_page, 8u);
    ASSERT_EQ(img.end_page, 25u);
    EXPECT_TRUE(run.flash == expected_flash(img.read.bytes, 8, 25, old_flash))
        << "the device's flash differs from the old flash with the image's pages over it";
}

TEST(Flashing, FlasherOnTheLinkPath) {
    temp_file hex(file300);
    const std::string link = hex.folder() + "/port";
    sim_process sim({"--once", "--timeout", "60", "--link", link, "--expect", hex.path()});
    char target[256] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim.port());
    const process_result tool = run_process({flashline_binary(), link, hex.path()});
    EXPECT_EQ(tool.status, 0) << tool.err;
    EXPECT_EQ(tool.out, START + dots(25) + DONE);
    EXPECT_EQ(tool.err, "");
    EXPECT_EQ(sim.wait(), 0) << sim.messages();
    EXPECT_NE(::access(link.c_str(), F_OK), 0) << "the link outlived the simulator";
}

std::string objcopy_image(std::size_t size) {
    temp_file bin("");
    std::string data(size, '\0');
    std::uint32_t state = 12345;
    for (char& c : data) {
        state = state * 1103515245 + 12345;
        c = static_cast<char>(state >> 24);
    }
    { std::ofstream(bin.path(), std::ios::binary) << data; }
    const std::string hex = bin.folder() + "/out.hex";
    const process_result r =
        run_process({"/usr/bin/env", "objcopy", "-I", "binary", "-O", "ihex", bin.path(), hex});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(hex);
}

TEST(Flashing, EachFileSendsThePagesOfItsStoredBytes) {
    const scenario cases[] = {
        {"end record only", ":00000001FF\r\n", {}, 0, START + dots(1) + DONE, NO_DATA},
        {"empty file", "", {}, 0, START + dots(1) + DONE, NO_END_RECORD + NO_DATA},
        {"nothing below the limit",
         file_of({{0x3800, 32}}, false),
         {},
         0,
         START + dots(1) + DONE,
         NO_END_RECORD + above_limit("32", "0x3800") + NO_DATA},
        {"address records leave page 0 alone",
         hex_file(
             {hex_record(0x04, 0, {0x00, 0x00}), data_record(0x1000, byte_run(16)), ":00000001FF"}),
         {},
         0,
         START + dots(9) + DONE,
         ""},
        {"sparse: pages contiguous, gaps as 00",
         file_of({{0x0000, 20}, {0x0400, 16}}, true),
         {},
         0,
         START + dots(9 * 8 + 1) + DONE,
         ""},
        {"record across the limit",
         file_of({{0x37F8, 16}}, false),
         {},
         0,
         START + dots(9) + DONE,
         NO_END_RECORD + above_limit("8", "0x3800")},
        {"application and bootloader in one file: the application alone",
         file_of({{0x0000, 300}, {0x3800, 2048}}, true),
         {},
         0,
         START + dots(25) + DONE,
         above_limit("2048", "0x3800")},
        {"data at 64 KiB stay off the program",
         hex_file({data_record(0x0000, byte_run(16, 1)), hex_record(0x04, 0, {0x00, 0x01}),
                   data_record(0x0000, byte_run(16, 0xE0)), hex_record(0x04, 0, {0x00, 0x00}),
                   data_record(0x0020, byte_run(16, 0x40)), ":00000001FF"}),
         {},
         0,
         START + dots(9) + DONE,
         above_limit("16", "0x10000")},
        {"full image written by objcopy",
         objcopy_image(0x3800),
         {},
         0,
         START + dots(897) + DONE,
         ""},
    };
    for (const auto& c : cases) {
        check(c);
    }
}

TEST(Flashing, DeviceThatGoesAwayEndsTheRun) {
    // Gone at the fifth record, and at the end record, after the last data record's
    // answer.
    for (const unsigned gone_at : {5u, 25u}) {
        SCOPED_TRACE(gone_at);
        temp_file hex(file300);
        const flashing run =
            flash_with_sim(hex.path(), {"--hangup-after", std::to_string(gone_at)});
        EXPECT_EQ(run.tool.status, 1);
        EXPECT_LT(run.tool.seconds, 5.0 * time_scale());
        EXPECT_EQ(run.tool.out, START + dots(gone_at - 1) + dots(10, '%'));
        std::string err = "read from {port} failed. trying to reconnect...\n";
        for (int i = 0; i < 10; ++i) {
            err += "write failed\n";
        }
        EXPECT_EQ(run.tool.err, replace_port(err + "\nlost {port}: transfer aborted\n", run.port));
    }
}

} // namespace

namespace {

// A program that has the tty open and takes no lock, as `sleep 600 <PORT` has: started
// with the tty as its input, returned once it runs (the pipe closes at its exec).
pid_t hold_open(const std::string& port) {
    int ready[2];
    if (!open_cloexec_pipe(ready)) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(port.c_str(), O_RDONLY | O_NOCTTY);
        if (fd < 0 || ::dup2(fd, 0) < 0) {
            ::_exit(127);
        }
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    char c = 0;
    while (pid > 0 && ::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    return pid;
}

// A second program on the device's tty would read the device's answers: the port is
// busy and nothing is sent, the next run after it has gone flashes. The simulator
// alone, holding both ends of its pty, is the device and no such program.
TEST(Flashing, PortOpenInAnotherProgramIsBusy) {
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "a second process holds the tty" : "the simulator alone");
        temp_file hex(file300);
        const std::string log = hex.folder() + "/wire.log";
        sim_process sim({"--once", "--timeout", "60", "--log", log, "--expect", hex.path()});
        if (held) {
            const pid_t holder = hold_open(sim.port());
            ASSERT_GT(holder, 0);
            const process_result busy = run_process({flashline_binary(), sim.port(), hex.path()});
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
            EXPECT_EQ(busy.status, 1);
            EXPECT_EQ(busy.out, "");
            EXPECT_EQ(busy.err, sim.port() + ": error 16: Device or resource busy\n" +
                                    "held by process " + std::to_string(holder) + " (sleep)\n");
        }
        const process_result tool = run_process({flashline_binary(), sim.port(), hex.path()});
        EXPECT_EQ(tool.status, 0) << tool.err;
        EXPECT_EQ(tool.out, START + dots(25) + DONE);
        EXPECT_EQ(tool.err, "");
        EXPECT_EQ(sim.wait(), 0) << sim.messages();
        EXPECT_EQ(read_file(log), "$" + record_stream(image_of(hex.path())));
    }
}

} // namespace
