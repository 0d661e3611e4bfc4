// The device exchanges in-process, against a scripted fake port.
#include "protocol/protocol.hpp"

#include "driver/driver.hpp"
#include "fake_port.hpp"
#include "hex_records.hpp"
#include "image/hex_image.hpp"
#include "transfer_texts.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace flashline;
using namespace testing_support;

namespace {

struct console {
    std::string out;
    std::string err;
};

template <typename F> console capture(F&& f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    console c;
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

const std::string line = ":10000000000102030405060708090A0B0C0D0E0F78";
const std::string sent = line + "\r\n";

struct send_line_case {
    const char* name;
    std::function<void(fake_device&)> script;
    int result;
    std::string answer;
    std::string err;
    std::string written; // all the device received
};

TEST(SendLine, AnswersAndTheirOutcomes) {
    const std::string overlong(64, 'X');
    const send_line_case cases[] = {
        {"status 1", [](fake_device& d) { d.answer("OK1\r\n"); }, 0, "OK1", "", sent},
        {"no status", [](fake_device& d) { d.answer("OK\r\n"); }, 0, "OK", "", sent},
        {"pieces",
         [](fake_device& d) {
             d.answer("O");
             d.nothing();
             d.answer("K2");
             d.answer("\r");
             d.nothing();
             d.answer("\n");
         },
         0, "OK2", "", sent},
        {"line feed alone", [](fake_device& d) { d.answer("OK1\n"); }, 1, "",
         "missing CRLF in answer from fake0: 'OK1\n'.\n", sent},
        {"refused then accepted",
         [](fake_device& d) {
             d.answer("NO\r\n");
             d.answer("OK1\r\n");
         },
         0, "OK1", "got invalid answer from fake0 'NO\r\n'.\n", sent + sent},
        {"refused twice",
         [](fake_device& d) {
             d.answer("E1\r\n");
             d.answer("E2\r\n");
         },
         1, "",
         "got invalid answer from fake0 'E1\r\n'.\ngot invalid answer from fake0 'E2\r\n'.\n",
         sent + sent},
        {"a line feed alone is one answer, refused",
         [](fake_device& d) {
             d.answer("\n");
             d.answer("OK1\r\n");
         },
         0, "OK1", "got invalid answer from fake0 '\n'.\n", sent + sent},
        {"line feed inside a chunk does not end the answer",
         [](fake_device& d) {
             d.answer("X\nOK");
             d.answer("1\r\n");
             d.answer("OK1\r\n");
         },
         0, "OK1", "got invalid answer from fake0 'X\nOK1\r\n'.\n", sent + sent},
        {"overlong answer refused with its rest",
         [&](fake_device& d) {
             d.answer(overlong + "tail\r\n");
             d.answer("OK1\r\n");
         },
         0, "OK1", "got invalid answer from fake0 '" + overlong + "'.\n", sent + sent},
        {"overlong answer beginning with OK refused too",
         [](fake_device& d) {
             d.answer("OK" + std::string(62, '1'));
             d.nothing();
             d.answer("OK2\r\n");
         },
         0, "OK2", "got invalid answer from fake0 'OK" + std::string(62, '1') + "'.\n",
         sent + sent},
        {"overlong answer whose rest cannot be read",
         [&](fake_device& d) {
             d.answer(overlong);
             d.read_fails();
             d.answer("OK1\r\n");
         },
         0, "OK1", "read from fake0 failed. trying to reconnect...\n", sent + sent},
        {"read fails once",
         [](fake_device& d) {
             d.read_fails();
             d.answer("OK3\r\n");
         },
         0, "OK3", "read from fake0 failed. trying to reconnect...\n", sent + sent},
        {"read fails twice",
         [](fake_device& d) {
             d.read_fails();
             d.read_fails();
         },
         -1, "",
         "read from fake0 failed. trying to reconnect...\n"
         "read from fake0 failed. trying to reconnect...\n",
         sent + sent},
        {"control bytes of a refusal shown, a NUL too",
         [](fake_device& d) {
             d.answer(std::string("\x1b[2JNO\0\x7f\r\n", 10));
             d.answer("OK1\r\n");
         },
         0, "OK1", "got invalid answer from fake0 '\\x1b[2JNO\\x00\\x7f\r\n'.\n", sent + sent},
        {"bytes from 0x80 up of a refusal shown",
         [](fake_device& d) {
             d.answer("N\x80\x9b[2J\xffO\r\n");
             d.answer("OK1\r\n");
         },
         0, "OK1", "got invalid answer from fake0 'N\\x80\\x9b[2J\\xffO\r\n'.\n", sent + sent},
        {"a CR of a refusal that would go back over its message shown",
         [](fake_device& d) {
             d.answer("NO\rOK1\r\n");
             d.answer("OK1\r\n");
         },
         0, "OK1", "got invalid answer from fake0 'NO\\x0dOK1\r\n'.\n", sent + sent},
        {"control bytes of an answer without CR shown",
         [](fake_device& d) { d.answer("OK\x07\t\n"); }, 1, "",
         "missing CRLF in answer from fake0: 'OK\\x07\t\n'.\n", sent},
        {"write fails", [](fake_device& d) { d.write_results = {-1}; }, -1, "", "write failed\n",
         ""},
        {"short write", [](fake_device& d) { d.write_results = {10}; }, 1, "",
         "write to fake0 failed.", sent.substr(0, 10)},
        {"nothing written before the deadline is a short write",
         [](fake_device& d) { d.write_results = {0}; }, 1, "", "write to fake0 failed.", ""},
    };
    for (const auto& c : cases) {
        reset_fake();
        c.script(fake());
        serial_port port;
        // Filled, so that an answer left without its NUL shows.
        char answer[ANSWER_LINE_MAX];
        std::memset(answer, '#', sizeof answer);
        int result = 0;
        const console con = capture([&] { result = send_line(port, line.c_str(), answer); });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(con.err, c.err) << c.name;
        EXPECT_EQ(con.out, "") << c.name;
        if (c.result == 0) {
            EXPECT_EQ(std::string(answer), c.answer) << c.name;
        }
        EXPECT_EQ(fake().written, c.written) << c.name;
    }
}

std::string invalid(const std::string& shown) {
    return "got invalid answer from fake0 '" + shown + "'.\n";
}

// length bytes in all: the head, dots, then the line end.
std::string padded(const std::string& head, std::size_t length, const std::string& end) {
    return head + std::string(length - head.size() - end.size(), '.') + end;
}

// Whatever the length of one answer, the record sent again and the record after it are
// each judged on their own answer: an answer past 64 bytes is refused as a whole, its rest
// up to the line feed dropped, and nothing else.
TEST(SendLine, EveryAnswerIsJudgedOnItsOwn) {
    const std::string next = ":10001000101112131415161718191A1B1C1D1E1F68";
    const std::string crlf = "\r\n";
    const std::string lf = "\n";
    const std::string quiet; // a read that finds nothing: the line stayed quiet
    const std::string again = "OK3\r\n";
    struct row {
        std::string name;
        std::vector<std::string> script; // the device's answers to the first record
        int result;
        std::string answer;
        std::string err;
        int writes;
    };
    const auto refused = [&](std::size_t length, const std::string& end) {
        const std::string a = padded("ERR", length, end);
        // Cut at 64 bytes, a CR has lost its LF and is shown as \x0d.
        std::string shown = a.substr(0, 64);
        if (shown.back() == '\r') {
            shown.replace(shown.size() - 1, 1, "\\x0d");
        }
        return row{"refusal of " + std::to_string(length) + " bytes" +
                       (end.empty() ? ", no line end"
                        : end == lf ? ", LF only"
                                    : ", CR LF"),
                   end.empty() ? std::vector<std::string>{a, quiet, again}
                               : std::vector<std::string>{a, again},
                   0,
                   "OK3",
                   invalid(shown),
                   2};
    };
    std::vector<row> rows;
    for (const std::string& end : {crlf, lf}) {
        for (std::size_t length : {62, 63, 64, 65, 100}) {
            rows.push_back(refused(length, end));
        }
    }
    for (std::size_t length : {64, 65, 100}) {
        rows.push_back(refused(length, ""));
    }
    const std::string long_refusal = padded("ERR", 100, crlf);
    rows.insert(
        rows.end(),
        {
            {"refusal of 100 bytes in pieces",
             {long_refusal.substr(0, 10), long_refusal.substr(10, 60), long_refusal.substr(70),
              again},
             0,
             "OK3",
             invalid(long_refusal.substr(0, 64)),
             2},
            {"OK of 64 bytes, CR LF", {padded("OK1", 64, crlf)}, 0, padded("OK1", 62, ""), "", 1},
            {"OK of 64 bytes, LF only",
             {padded("OK1", 64, lf)},
             1,
             "",
             "missing CRLF in answer from fake0: '" + padded("OK1", 64, lf) + "'.\n",
             1},
            {"OK of 65 bytes, CR LF",
             {padded("OK1", 65, crlf), again},
             0,
             "OK3",
             invalid(padded("OK1", 63, "") + "\\x0d"),
             2},
            {"OK of 100 bytes, no line end",
             {padded("OK1", 100, ""), quiet, again},
             0,
             "OK3",
             invalid(padded("OK1", 64, "")),
             2},
        });
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        reset_fake();
        for (const std::string& a : r.script) {
            fake().answer(a);
        }
        // The device refuses the next record once, then takes it.
        fake().answer("ERRF\r\n");
        fake().answer("OK2\r\n");
        serial_port port;
        // The caller's ANSWER_LINE_MAX bytes and a guard byte after them, filled: the
        // answer and its NUL are written, nothing past them.
        char answer[ANSWER_LINE_MAX + 1];
        std::memset(answer, '#', sizeof answer);
        int result = 0;
        console con = capture([&] { result = send_line(port, line.c_str(), answer); });
        const auto* nul = static_cast<const char*>(std::memchr(answer, '\0', sizeof answer));
        const std::size_t used = nul == nullptr ? 0 : static_cast<std::size_t>(nul - answer) + 1;
        EXPECT_EQ(std::string(answer + used, sizeof answer - used),
                  std::string(sizeof answer - used, '#'));
        EXPECT_EQ(result, r.result);
        if (r.result == 0) {
            EXPECT_EQ(std::string(answer, used == 0 ? 0 : used - 1), r.answer);
        }
        EXPECT_EQ(con.err, r.err);
        // Any wait for the rest of an answer ends polling again.
        EXPECT_EQ(fake().read_constant, 0u);

        con = capture([&] { result = send_line(port, next.c_str(), answer); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(std::string(answer), "OK2");
        EXPECT_EQ(con.err, invalid("ERRF\r\n"));
        std::string written;
        for (int i = 0; i < r.writes; ++i) {
            written += sent;
        }
        EXPECT_EQ(fake().written, written + next + "\r\n" + next + "\r\n");
        EXPECT_TRUE(fake().reads.empty());
    }
}

TEST(SendLine, WaitsForInputInsteadOfReadingAgainAtOnce) {
    reset_fake();
    fake().nothing();
    fake().nothing();
    fake().answer("OK1\r\n");
    serial_port port;
    char answer[ANSWER_LINE_MAX];
    capture([&] { send_line(port, line.c_str(), answer); });
    EXPECT_EQ(fake().waits, 2);
}

TEST(EnterFlashMode, RepliesAndOutcomes) {
    const struct {
        const char* name;
        std::function<void(fake_device&)> script;
        flash_mode outcome;
        std::string out;
        std::string err;
        std::string requests;
    } cases[] = {
        {"ready", [](fake_device& d) { d.answer("$"); }, flash_mode::ready,
         "Entering flash mode ... ", "", "$"},
        {"hand-over twice",
         [](fake_device& d) {
             d.answer("+");
             d.nothing();
             d.answer("+");
             d.answer("$");
         },
         flash_mode::ready,
         "Entering flash mode ... flashing from application ... flashing from application ... ", "",
         "$$$"},
        {"silent",
         [](fake_device& d) {
             for (int i = 0; i < 5; ++i) {
                 d.nothing();
             }
             d.answer("$");
         },
         flash_mode::no_reply, "Entering flash mode ... ", "Timeout reached. Exit\n", "$"},
        {"reply within the fifth read",
         [](fake_device& d) {
             for (int i = 0; i < 4; ++i) {
                 d.nothing();
             }
             d.answer("$");
         },
         flash_mode::ready, "Entering flash mode ... ", "", "$"},
        {"byte 0xFE", [](fake_device& d) { d.answer("\xFE"); }, flash_mode::no_reply,
         "Entering flash mode ... ", "Timeout reached. Exit\n", "$"},
        {"byte 0xFF", [](fake_device& d) { d.answer("\xFF"); }, flash_mode::read_failure,
         "Entering flash mode ... Read failed. Exit\n", "", "$"},
        {"another byte", [](fake_device& d) { d.answer("K"); }, flash_mode::read_failure,
         "Entering flash mode ... Read failed. Exit\n", "", "$"},
        {"read fails", [](fake_device& d) { d.read_fails(); }, flash_mode::read_failure,
         "Entering flash mode ... Read failed. Exit\n", "", "$"},
    };
    for (const auto& c : cases) {
        reset_fake();
        c.script(fake());
        serial_port port;
        flash_mode outcome{};
        const console con = capture([&] { outcome = enter_flash_mode(port); });
        EXPECT_EQ(outcome, c.outcome) << c.name;
        EXPECT_EQ(con.out, c.out) << c.name;
        EXPECT_EQ(con.err, c.err) << c.name;
        EXPECT_EQ(fake().written, c.requests) << c.name;
        // The reply is read in waits of one second each (how many, the rows' outcomes
        // show), and the port is left in the polling profile for the transfer.
        EXPECT_FALSE(fake().read_constants.empty()) << c.name;
        for (const unsigned constant : fake().read_constants) {
            EXPECT_EQ(constant, 1000u) << c.name;
        }
        EXPECT_EQ(fake().read_constant, 0u) << c.name;
    }

    // The reply is one byte: whatever came with it stays for the exchange after.
    reset_fake();
    fake().answer("$OK");
    serial_port port;
    capture([&] { EXPECT_EQ(enter_flash_mode(port), flash_mode::ready); });
    ASSERT_EQ(fake().reads.size(), 1u);
    EXPECT_EQ(fake().reads.front().bytes, "OK");
}

TEST(SendRecord, ProgressCharacterPerExchange) {
    reset_fake();
    for (const char* a : {"NO\r\n", "NO\r\n", "OK9\r\n"}) {
        fake().answer(a);
    }
    serial_port port;
    const console con = capture([&] { EXPECT_EQ(send_record(port, line.c_str()), 0); });
    EXPECT_EQ(con.out, "%?");

    const struct {
        const char* answer;
        const char* progress;
    } statuses[] = {{"OK1\r\n", "."}, {"OK2\r\n", "-"}, {"OK3\r\n", "+"}, {"OK\r\n", "?"}};
    for (const auto& s : statuses) {
        reset_fake();
        fake().answer(s.answer);
        EXPECT_EQ(capture([&] { send_record(port, line.c_str()); }).out, s.progress) << s.answer;
    }
}

TEST(SendRecord, GivesUpOnlyWhenCallsFailTenTimesInARow) {
    // Nine failed exchanges, a refusal that breaks the row, then a dead line.
    reset_fake();
    for (int i = 0; i < 9; ++i) {
        fake().write_results.push_back(-1);
    }
    fake().answer("NO\r\n");
    fake().answer("NO\r\n");
    for (int i = 0; i < 10; ++i) {
        fake().write_results.push_back(0x7FFF);
    }
    serial_port port;
    int result = 0;
    const console con = capture([&] { result = send_record(port, line.c_str()); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(con.out, std::string(20, '%'));
    EXPECT_NE(con.err.find("got invalid answer"), std::string::npos);
    const std::string ending = "\nlost fake0: transfer aborted\n";
    ASSERT_GE(con.err.size(), ending.size());
    EXPECT_EQ(con.err.substr(con.err.size() - ending.size()), ending);
}

struct transfer_run {
    int result;
    console con;
    std::string written;
};

transfer_run transfer(const std::function<void()>& fill, int answers) {
    reset_image();
    fill();
    reset_fake();
    for (int i = 0; i < answers; ++i) {
        fake().answer("OK1\r\n");
    }
    serial_port port;
    transfer_run run{};
    run.con = capture([&] { run.result = transfer_image(port); });
    run.written = fake().written;
    return run;
}

// The length of a data record as written, CR LF included; the end record follows them.
constexpr std::size_t RECORD_LINE = 45;

TEST(TransferImage, SendsTheContiguousPagesAndTheEndRecord) {
    const transfer_run run = transfer(
        [] {
            for (unsigned a = 0; a < 300; ++a) {
                flash_image[a] = 0xFF;
            }
            lowest_address = 0;
            highest_address = 299;
        },
        25);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.con.out, TRANSFER_START + std::string(25, '.') + TRANSFER_DONE);
    EXPECT_EQ(run.written.size(), 24 * RECORD_LINE + 13);
    EXPECT_EQ(run.written.substr(RECORD_LINE, RECORD_LINE),
              ":10001000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF0\r\n");
    // Bytes past the file's end in the last page go as 00.
    EXPECT_EQ(run.written.substr(23 * RECORD_LINE, RECORD_LINE),
              ":10017000000000000000000000000000000000007F\r\n");
    EXPECT_EQ(run.written.substr(24 * RECORD_LINE), ":00000001FF\r\n");
}

TEST(TransferImage, PageRangeFollowsTheBounds) {
    // Nothing below the limit: only the end record.
    EXPECT_EQ(transfer([] {}, 1).written, ":00000001FF\r\n");
    // Both bounds in page 0: that page, all 00.
    const transfer_run page_0 = transfer([] { lowest_address = 0; }, 9);
    EXPECT_EQ(page_0.written.size(), 8 * RECORD_LINE + 13);
    EXPECT_EQ(page_0.written.substr(0, RECORD_LINE),
              ":1000000000000000000000000000000000000000F0\r\n");
    // The last page below the limit starts the last record at 0x37F0.
    const transfer_run top = transfer(
        [] {
            lowest_address = APPLICATION_LIMIT - 1;
            highest_address = APPLICATION_LIMIT - 1;
        },
        9);
    EXPECT_EQ(top.written.substr(0, 9), ":10378000");
    EXPECT_EQ(top.written.substr(7 * RECORD_LINE, 9), ":1037F000");
}

TEST(TransferImage, LostDeviceAbortsTheTransfer) {
    // Gone within the page, and gone right after the last data record's answer.
    for (const int answers : {3, 8}) {
        const transfer_run run = transfer([] { lowest_address = 0; }, answers);
        EXPECT_EQ(run.result, 1) << answers;
        EXPECT_EQ(run.con.out, TRANSFER_START +
                                   std::string(static_cast<std::size_t>(answers), '.') +
                                   std::string(10, '%'))
            << answers;
    }
}

// A port whose every read or write call fails mid-transfer, as a removed USB adapter makes
// them fail (on Windows with ERROR_ACCESS_DENIED, ERROR_OPERATION_ABORTED,
// ERROR_BAD_COMMAND or ERROR_DEVICE_NOT_CONNECTED, each a failed call to the port layer),
// ends the whole run with status 1 and the lost-port message.
TEST(TransferImage, LostPortEndsTheRunWithStatusOne) {
    // A name of this process's own: the suite may run several times at once.
    const std::string hex = testing::TempDir() + "lost_port." + std::to_string(::getpid()) + ".hex";
    std::ofstream(hex, std::ios::binary) << hex_file({data_record(0, byte_run(16)), ":00000001FF"});
    const struct {
        const char* name;
        std::function<void(fake_device&)> script;
    } cases[] = {
        {"reads fail", [](fake_device&) {}},
        {"writes fail",
         [](fake_device& d) {
             d.write_results = {1, 0x7FFF, 0x7FFF};
             d.write_results.resize(d.write_results.size() + LOST_PORT_ATTEMPTS, -1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_image();
        reset_fake();
        fake().answer("$");
        fake().answer("OK1\r\n");
        fake().answer("OK1\r\n");
        c.script(fake());
        char program[] = "flashline";
        char port[] = "fake0";
        std::vector<char> file(hex.begin(), hex.end());
        file.push_back('\0');
        char* argv[] = {program, port, file.data(), nullptr};
        int status = 0;
        const console con = capture([&] { status = run(3, argv); });
        EXPECT_EQ(status, 1);
        EXPECT_EQ(con.out, "Entering flash mode ... \nStarting Transfer - do not interrupt!\n.." +
                               std::string(LOST_PORT_ATTEMPTS, '%'));
        EXPECT_TRUE(con.err.ends_with("\nlost fake0: transfer aborted\n")) << con.err;
    }
    std::remove(hex.c_str());
}

} // namespace

namespace {

const std::string OUT_OF_STEP_START =
    "answers from fake0 are out of step with the records: the device sent a line no record "
    "asked for ('";
const std::string OUT_OF_STEP_END = "'); it may not hold the image: flash it again\n";

struct surplus_case {
    const char* name;
    std::function<void(fake_device&)> script;
    const char* line;
    int result;
    bool out_of_step;
    std::string written;
    std::vector<unsigned> watches; // the waits for input before each write, in ms
};

// The watches follow the answers' times as the flasher measured them, and the fake's
// answers, given at once, still take a little time on a slow or emulated machine: a
// watch may run up to WATCH_SLACK_MS over what an instant answer gives, never under
// it. The slack keeps a quick watch (10 ms) well apart from a full one (100 ms).
constexpr unsigned WATCH_SLACK_MS = 40;

void expect_watches(const std::vector<unsigned>& got, const std::vector<unsigned>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("watch " + std::to_string(i));
        if (want[i] == 0) {
            EXPECT_EQ(got[i], 0U);
        } else {
            EXPECT_GE(got[i], want[i]);
            EXPECT_LT(got[i], want[i] + WATCH_SLACK_MS);
        }
    }
}

} // namespace

// A line that waits before a line is written answers no line of this exchange, and is
// watched for before a refused line goes again (briefly: the fake answers at once); bytes with no
// line feed are where the next answer begins; the rest of an answer cut off after a pause is
// awaited and dropped; an answer that holds two lines is two answers, unless it is the end
// record's, which a greeting may follow.
TEST(SendLine, SurplusLinesPutTheAnswersOutOfStep) {
    const std::string end_sent = ":00000001FF\r\n";
    const surplus_case cases[] = {
        {"input waiting before the line",
         [](fake_device& d) {
             d.arrivals = {true};
             d.answer("OK1\r\n");
         },
         line.c_str(),
         1,
         true,
         "",
         {0}},
        {"input arriving after a refusal",
         [](fake_device& d) {
             d.arrivals = {false, true};
             d.answer("ERRF\r\n");
             d.answer("OK1\r\n");
         },
         line.c_str(),
         1,
         true,
         sent,
         {0, 10}},
        {"nothing after a refusal",
         [](fake_device& d) {
             d.answer("ERRF\r\n");
             d.answer("OK1\r\n");
         },
         line.c_str(),
         0,
         false,
         sent + sent,
         {0, 10}},
        {"a byte with no line feed before the line",
         [](fake_device& d) {
             d.arrivals = {true};
             d.answer("$");
             d.nothing();
             d.answer("OK1\r\n");
             d.answer("OK1\r\n");
         },
         line.c_str(),
         0,
         false,
         sent + sent,
         {0, 10}},
        {"the rest of a cut-off refusal after a pause",
         [](fake_device& d) {
             d.answer(std::string(64, 'X'));
             d.nothing();
             d.arrivals = {false, true};
             d.answer("XXXX\r\n");
             d.answer("OK1\r\n");
         },
         line.c_str(),
         0,
         false,
         sent + sent,
         {0, 100, 100}},
        // A text with no line feed, then an answer: the rest of it dropped up to a line
        // feed would take that answer along, whoever it was for.
        {"a text with no line feed, an answer after it",
         [](fake_device& d) {
             d.answer(std::string(70, 'X'));
             d.answer("OK1\r\n");
         },
         line.c_str(),
         1,
         true,
         sent,
         {0}},
        {"a text with no line feed, an answer begun in its first 64 bytes",
         [](fake_device& d) {
             d.answer(std::string(60, 'X') + "OK1");
             d.answer("\r\n");
         },
         line.c_str(),
         1,
         true,
         sent,
         {0}},
        {"a text with no line feed, an answer after a pause",
         [](fake_device& d) {
             d.answer(std::string(64, 'X'));
             d.nothing();
             d.arrivals = {false, true};
             d.answer("OK3\r\n");
         },
         line.c_str(),
         1,
         true,
         sent,
         {0, 100}},
        // No answer fits after 64 bytes with no line feed, whatever comes after them.
        {"a text with no line feed waiting before the line, an answer after it",
         [](fake_device& d) {
             d.arrivals = {true};
             d.answer(std::string(66, 'X'));
             d.nothing();
             d.answer("OK1\r\n");
         },
         line.c_str(),
         1,
         true,
         "",
         {0}},
        {"a text with no line feed waiting before the line, a refusal after it",
         [](fake_device& d) {
             d.arrivals = {true};
             d.answer(std::string(70, 'X'));
             d.nothing();
             d.answer("ERRF\r\n");
             d.answer("OK1\r\n");
         },
         line.c_str(),
         1,
         true,
         "",
         {0}},
        {"63 bytes with no line feed waiting before the line begin its answer",
         [](fake_device& d) {
             d.arrivals = {true};
             d.answer(std::string(63, 'X'));
             d.nothing();
             d.answer("OK1\r\n");
             d.answer("OK1\r\n");
         },
         line.c_str(),
         0,
         false,
         sent + sent,
         {0, 10}},
        {"a long refusal, ending in OK with no status, then an answer",
         [](fake_device& d) {
             d.answer(std::string(70, 'X') + "NOK\r\n");
             d.answer("OK1\r\n");
         },
         line.c_str(),
         0,
         false,
         sent + sent,
         {0, 10}},
        {"two lines in one answer",
         [](fake_device& d) { d.answer("OK1\r\nOK1\r\n"); },
         line.c_str(),
         1,
         true,
         sent,
         {0}},
        {"a refusal and an answer in one",
         [](fake_device& d) { d.answer("OK1\r\nERRF\r\n"); },
         line.c_str(),
         1,
         true,
         sent,
         {0}},
        {"an echo and its answer, together each time",
         [](fake_device& d) {
             d.answer(sent + "OK1\r\n");
             d.answer(sent + "OK1\r\n");
         },
         line.c_str(),
         1,
         true,
         sent + sent,
         {0, 10}},
        {"the end record's answer and a greeting",
         [](fake_device& d) { d.answer("OK1\r\napp 1.0 ready\r\n"); },
         ":00000001FF",
         0,
         false,
         end_sent,
         {0}},
    };
    port_name = "fake0";
    for (const surplus_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_fake();
        c.script(fake());
        serial_port port;
        char answer[ANSWER_LINE_MAX] = {};
        int result = 0;
        capture([&] { result = send_line(port, c.line, answer); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(answers_out_of_step, c.out_of_step);
        EXPECT_EQ(fake().written, c.written);
        expect_watches(fake().watches, c.watches);
    }
}

// The message is one line: the CR LF of the line quoted as the other control bytes, and
// "bytes" where no line feed ended them.
TEST(SendRecord, StopsWithTheUnaskedLineQuoted) {
    struct row {
        const char* name;
        std::function<void(fake_device&)> script;
        std::string err;
        std::string written;
        std::string out = "%";
    };
    const std::string refused = "got invalid answer from fake0 'ERRF\r\n'.\n";
    const std::string two_lines = "ERRF\r\n" + std::string(58, 'T');
    const row rows[] = {
        {"a line after a refusal",
         [](fake_device& d) {
             d.answer("ERRF\r\n");
             d.arrivals = {false, true};
             d.answer("OK\x1b\r\n");
         },
         refused + "\n" + OUT_OF_STEP_START + "OK\\x1b\\x0d\\x0a" + OUT_OF_STEP_END, sent},
        // The line is watched in full once the record has failed twice; before, for as
        // long as a device that answers at once takes for two answers.
        {"refused over and over, then a line",
         [](fake_device& d) {
             for (int i = 0; i < 6; ++i) {
                 d.answer("ERRF\r\n");
             }
             d.arrivals = std::deque<bool>(8, false);
             d.arrivals.push_back(true);
             d.answer("OK1\r\n");
         },
         refused + refused + refused + refused + refused + refused + "\n" + OUT_OF_STEP_START +
             "OK1\\x0d\\x0a" + OUT_OF_STEP_END,
         sent + sent + sent + sent + sent + sent, "%%%"},
        {"a refusal and bytes in both attempts",
         [&](fake_device& d) {
             d.answer(two_lines);
             d.nothing();
             d.answer(two_lines);
             d.nothing();
         },
         "got invalid answer from fake0 '" + two_lines + "'.\n" +
             "got invalid answer from fake0 '" + two_lines +
             "'.\n\nanswers from fake0 are out of step with the records: the device "
             "sent bytes no record asked for ('ERRF\\x0d\\x0a" +
             std::string(58, 'T') + OUT_OF_STEP_END,
         sent + sent},
    };
    port_name = "fake0";
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        reset_fake();
        r.script(fake());
        serial_port port;
        int result = 0;
        const console con = capture([&] { result = send_record(port, line.c_str()); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(con.out, r.out);
        EXPECT_EQ(con.err, r.err);
        EXPECT_EQ(fake().written, r.written);
    }
}

// A line that arrives while the line is watched before the end record keeps the end
// record back; with nothing there it goes out, and nothing is watched after it.
TEST(TransferImage, WatchesTheLineBeforeTheEndRecordOnly) {
    port_name = "fake0";
    for (const bool surplus : {true, false}) {
        SCOPED_TRACE(surplus ? "a line arrives" : "the line stays quiet");
        reset_image();
        lowest_address = 0;
        highest_address = 15;
        reset_fake();
        // The ninth line is the end record's answer, or one that nothing asked for.
        for (int i = 0; i < 9; ++i) {
            fake().answer("OK1\r\n");
        }
        fake().arrivals = std::deque<bool>(8, false);
        fake().arrivals.push_back(surplus);
        serial_port port;
        int result = -1;
        const console con = capture([&] { result = transfer_image(port); });
        const std::size_t records = 8 * RECORD_LINE;
        EXPECT_EQ(result, surplus ? 1 : 0);
        EXPECT_EQ(fake().written.size(), surplus ? records : records + 13);
        EXPECT_EQ(con.err,
                  surplus ? "\n" + OUT_OF_STEP_START + "OK1\\x0d\\x0a" + OUT_OF_STEP_END : "");
        std::vector<unsigned> watches(8, 0);
        watches.push_back(100);
        if (!surplus) {
            watches.push_back(0);
        }
        expect_watches(fake().watches, watches);
    }
}

// The rules for answers out of step as a run meets them, over one page and the end
// record: the result, what is said, and whether the end record went out. The device
// answers the first record as a row says and every line after it with OK1.
TEST(TransferImage, WhatTheOutOfStepRulesComeTo) {
    const std::string echo = ":1000000000000000000000000000000000000000F0\r\nOK1\r\n";
    // The message keeps to one line: the line's own CR and LF shown as escapes.
    const auto out_of_step = [](const std::string& line) {
        std::string quoted;
        for (const char c : line) {
            quoted += c == '\r' ? "\\x0d" : c == '\n' ? "\\x0a" : std::string(1, c);
        }
        return "\n" + OUT_OF_STEP_START + quoted + OUT_OF_STEP_END;
    };
    const std::string refused = invalid("ERRF\r\n");
    std::string lost;
    for (int i = 0; i < LOST_PORT_ATTEMPTS; ++i) {
        lost += "write failed\n";
    }
    lost += "\nlost fake0: transfer aborted\n";
    struct row {
        const char* name;
        std::function<void(fake_device&)> first_record;
        int result;
        std::string err;
    };
    const row rows[] = {
        {"a plain refusal, then one of two lines: the record goes again",
         [](fake_device& d) {
             d.answer("ERRF\r\n");
             d.answer("E\nERRF\r\n");
         },
         0, refused + invalid("E\nERRF\r\n")},
        {"the line echoed before each answer",
         [&](fake_device& d) {
             d.answer(echo);
             d.answer(echo);
         },
         1, invalid(echo) + invalid(echo) + out_of_step(echo)},
        {"refused twice, then a line of the device's own",
         [](fake_device& d) {
             d.answer("ERRF\r\n");
             d.answer("ERRF\r\n");
             d.unasked("OK9\r\n");
         },
         1, refused + refused + out_of_step("OK9\r\n")},
        {"refused twice, then a line of its own that takes its time",
         [](fake_device& d) {
             d.answer("ERRF\r\n");
             d.answer("ERRF\r\n");
             d.unasked("O");
             d.coming("K9\r\n");
         },
         1, refused + refused + out_of_step("OK9\r\n")},
        {"refused twice, then a line of its own past 64 bytes",
         [](fake_device& d) {
             d.answer("ERRF\r\n");
             d.answer("ERRF\r\n");
             d.unasked(std::string(70, 'T') + "\r\n");
         },
         1, refused + refused + out_of_step(std::string(64, 'T'))},
        {"a line after a refusal, and another: the first is quoted",
         [](fake_device& d) {
             d.answer("ERRF\r\n");
             d.unasked("OK1\r\n");
             d.unasked("OK2\r\n");
         },
         1, refused + out_of_step("OK1\r\n")},
        {"refused, then the line hangs up: a lost port, not answers out of step",
         [](fake_device& d) {
             d.answer("ERRF\r\n");
             d.write_results = {0x7FFF};
             d.write_results.resize(1 + LOST_PORT_ATTEMPTS, -1);
         },
         1, refused + lost},
        {"an answer and a bare line feed in one", [](fake_device& d) { d.answer("OK1\r\n\n"); }, 1,
         out_of_step("OK1\r\n\n")},
        {"two bare line feeds in one, each time",
         [](fake_device& d) {
             d.answer("\n\n");
             d.answer("\n\n");
         },
         1, invalid("\n\n") + invalid("\n\n") + out_of_step("\n\n")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        reset_image();
        lowest_address = 0;
        highest_address = 15;
        reset_fake();
        r.first_record(fake());
        // The first record's too, where it goes again.
        for (int i = 0; i < 9; ++i) {
            fake().answer("OK1\r\n");
        }
        serial_port port;
        int result = -1;
        const console con = capture([&] { result = transfer_image(port); });
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(con.err, r.err);
        EXPECT_EQ(fake().written.ends_with(":00000001FF\r\n"), r.result == 0)
            << "the end record went out, or was kept back";
    }
}
