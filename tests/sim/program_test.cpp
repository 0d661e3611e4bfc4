// flashline-sim as a program, driven over its pty by a tiny raw client, so the simulator
// is proven without the flasher.
#include "hex_records.hpp"
#include "pty_pair.hpp"
#include "run_process.hpp"
#include "sim/clock.hpp"
#include "sim/flash.hpp"
#include "sim_process.hpp"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <termios.h>
#include <unistd.h>

using namespace testing_support;
using flashline::sim::steady_clock;

namespace {

constexpr auto LIMIT = std::chrono::seconds(20);

// Reads from fd until done(collected) or the deadline; false when it came to nothing.
bool read_until(int fd, std::string& collected, steady_clock::time_point deadline,
                const std::function<bool(const std::string&)>& done) {
    while (!done(collected)) {
        // The time left is worked out anew for each chunk, so a trickle of bytes cannot stretch
        // the wait beyond the deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // The time left is tested before poll is called, because poll takes a negative time as no
        // limit. Its result 0 is the time-out and a negative one an error; both end the wait.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char chunk[256];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return false;
        }
        collected.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// Raw mode is needed because a terminal in its usual mode would echo, turn CR into LF and hold
// back a "$" until a line is complete. O_NOCTTY keeps the port from becoming the test's
// controlling terminal. A failed open comes back as -1 for the caller to check, and the caller
// closes the descriptor.
int open_raw(const std::string& port) {
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY);
    termios settings{};
    ::tcgetattr(fd, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(fd, TCSANOW, &settings);
    return fd;
}

// One exchange the way the flasher makes it: the line with CR LF, then the answer up to
// its line feed.
std::string exchange_line(int fd, const std::string& text) {
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string answer;
    // The result is not used: after a time-out the partial answer is returned, and the caller's
    // comparison fails and shows it.
    read_until(fd, answer, steady_clock::now() + LIMIT,
               [](const std::string& s) { return !s.empty() && s.back() == '\n'; });
    return answer;
}

// True when the tty is raw at 9600 baud with eight data bits, no parity, one stop bit and no
// hardware flow control. The control mask takes these bits together, so equality with CS8 also
// proves that the parity, second stop and flow bits are off.
bool raw_9600_8n1(int fd) {
    termios t{};
    return ::tcgetattr(fd, &t) == 0 && ::cfgetispeed(&t) == B9600 && ::cfgetospeed(&t) == B9600 &&
           (t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS)) == CS8 &&
           (t.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (t.c_oflag & OPOST) == 0;
}

// Plays the same session on two kinds of line, then checks its traces: answers, messages, wire
// log, flash dump and timing rows. The 0x100 bytes from 0x80 fill two 128-byte pages and make
// sixteen records of sixteen bytes; the end record is the seventeenth.
TEST(SimProgram, FlashesTwoPagesOverTheLine) {
    for (const bool on_port : {false, true}) {
        SCOPED_TRACE(on_port ? "on an existing tty (--port)" : "on its own pseudo-terminal");
        // The byte at each address is its address's low byte.
        std::vector<std::string> records = image_records({{0x80, byte_run(0x100, 0x80)}}, false);
        temp_file image(hex_file(records));
        const std::string dump = image.folder() + "/dump.bin";
        const std::string log = image.folder() + "/wire.log";
        const std::string timing = image.folder() + "/timing.txt";
        // The third record is refused once and the ninth is answered with status 2. The indexes
        // count records, not lines on the wire, so the repeated third record does not move the
        // ninth: OK2 is the tenth answer.
        std::vector<std::string> options = {
            "--once", "--timeout", "20",   "--expect", image.path(), "--dump",      dump, "--log",
            log,      "--timing",  timing, "--refuse", "3",          "--status-at", "9:2"};
        // Declared before sim, so it is destroyed after it and the tty outlasts the simulator's
        // process object.
        std::optional<pty_pair> line;
        if (on_port) {
            line.emplace();
            options.insert(options.end(), {"--port", line->slave_name()});
        }
        sim_process sim(options);
        // With --port the test plays the far end on the master, which stays with pty_pair;
        // otherwise it opens the port itself and closes it below.
        const int fd = on_port ? line->master() : open_raw(sim.port());
        ASSERT_GE(fd, 0);
        if (on_port) {
            EXPECT_EQ(sim.port(), line->slave_name());
            EXPECT_TRUE(raw_9600_8n1(fd));
            // A second device on the same line is turned away, not given half of it.
            const process_result second = run_process({sim_binary(), "--port", line->slave_name()});
            EXPECT_EQ(second.status, 2);
            EXPECT_EQ(second.out, "");
            // The reason depends on who runs the test. An ordinary user gets the system's text for
            // EBUSY; root, whom a tty's exclusive mode does not keep from opening it, gets the
            // program's own message.
            EXPECT_EQ(second.err, "flashline-sim: " + line->slave_name() + ": " +
                                      (::geteuid() == 0 ? "in use by another program"
                                                        : "Device or resource busy") +
                                      "\n");
        }

        std::string wire = "$";
        ASSERT_EQ(::write(fd, "$", 1), 1);
        std::string reply;
        // The reply to the request must be read before the first record goes out, or it would
        // stand in front of that record's answer.
        ASSERT_TRUE(read_until(fd, reply, steady_clock::now() + LIMIT,
                               [](const std::string& s) { return !s.empty(); }));
        EXPECT_EQ(reply, "$");
        std::string answers;
        // Added only now, so the image file above has no end record and --expect has to accept it
        // that way, while the session needs one to end.
        records.push_back(":00000001FF");
        for (const std::string& record : records) {
            // A refused record is sent again, up to three tries in all. The wire text grows with
            // each try, since the log must hold the repeats too.
            for (int attempt = 0; attempt < 3; ++attempt) {
                wire += record + "\r\n";
                const std::string answer = exchange_line(fd, record + "\r\n");
                answers += answer;
                if (answer.starts_with("OK")) {
                    break;
                }
            }
        }
        if (!on_port) {
            ::close(fd);
        }
        EXPECT_EQ(answers, "OK1\r\nOK1\r\nERRF\r\nOK1\r\nOK1\r\nOK1\r\nOK1\r\nOK1\r\nOK1\r\nOK2\r\n"
                           "OK1\r\nOK1\r\nOK1\r\nOK1\r\nOK1\r\nOK1\r\nOK1\r\nOK1\r\n");

        EXPECT_EQ(sim.wait(LIMIT), 0) << sim.messages();
        const std::string& err = sim.messages();
        // The repeated third record counts as refused, not as sent again, and is received once: 18
        // lines with a record went out, but only 17 were accepted.
        EXPECT_EQ(err, "flashline-sim: session ended: 2 pages written, 17 records received, "
                       "1 refused, 0 sent again\n"
                       "flashline-sim: flash matches " +
                           image.path() + "\n");
        EXPECT_EQ(read_file(log), wire);
        if (on_port) {
            // The tty is handed back as it was found: a fresh pseudo-terminal echoes.
            termios after{};
            ASSERT_EQ(::tcgetattr(fd, &after), 0);
            EXPECT_NE(after.c_lflag & ECHO, 0u);
        }

        const std::string flash = read_file(dump);
        ASSERT_EQ(flash.size(), flashline::sim::FLASH_SIZE);
        for (unsigned address = 0; address < flash.size(); ++address) {
            const bool written = address >= 0x80 && address < 0x180;
            // Inside the written range the low byte of the address is expected, such as 0x00 at
            // 0x100, and 0xFF elsewhere. ASSERT stops at the first wrong byte instead of printing
            // thousands.
            ASSERT_EQ(static_cast<std::uint8_t>(flash[address]),
                      written ? static_cast<std::uint8_t>(address) : 0xFF)
                << address;
        }

        // One row per line: the request, 17 records and the one sent again, each answered
        // after its last byte arrived.
        std::istringstream rows(read_file(timing));
        std::string row;
        std::getline(rows, row);
        EXPECT_EQ(row, "# session kind index first_byte_us last_byte_us answer_end_us");
        unsigned count = 0;
        for (; std::getline(rows, row); ++count) {
            std::istringstream fields(row);
            unsigned session = 0;
            unsigned index = 0;
            std::string kind;
            long long first = 0;
            long long last = 0;
            long long answered = 0;
            fields >> session >> kind >> index >> first >> last >> answered;
            EXPECT_EQ(session, 1u);
            EXPECT_EQ(kind, count == 0 ? "request" : "record");
            EXPECT_LE(first, last);
            EXPECT_LE(last, answered) << row;
        }
        EXPECT_EQ(count, 19u);
    }
}

TEST(SimProgram, PortMustBeAUsableTty) {
    temp_file plain("not a line");
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"/dev/null", "/dev/null: not a tty"},
        {plain.path(), plain.path() + ": not a tty"},
        {plain.folder(), plain.folder() + ": Is a directory"},
        {plain.folder() + "/none", plain.folder() + "/none: No such file or directory"},
    };
    for (const auto& [path, message] : rows) {
        // The time-out matters only if a path is wrongly accepted: it ends a run that would
        // otherwise wait for a session.
        const process_result p = run_process({sim_binary(), "--port", path, "--timeout", "1"});
        EXPECT_EQ(p.status, 2) << path;
        EXPECT_EQ(p.out, "") << path;
        EXPECT_EQ(p.err, "flashline-sim: " + message + "\n");
    }
}

TEST(SimProgram, FileOptionsRefuseWhatTheyCannotUse) {
    temp_file scratch("");
    const std::string& folder = scratch.folder();
    const std::string missing = folder + "/none";
    const std::string zero_hex = folder + "/zero.hex";
    // The name ends in ".hex", so --flash reads it as Intel HEX, while its contents never end.
    // Only a limit on the input lets the program answer here.
    ASSERT_EQ(::symlink("/dev/zero", zero_hex.c_str()), 0);
    const std::string too_long_hex = ": more than 8 MiB, too long for a hex file of a 16 KiB flash";
    // --flash goes by the name, so /dev/zero is taken as binary and refused at the flash size,
    // while --expect reads it as hex whatever its name and stops at 8 MiB. In the last row the
    // dump path is usable and the image is missing, which sets up the check after the loop.
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"--flash", folder}, folder + ": Is a directory"},
        {{"--flash", "/dev/zero"},
         "/dev/zero: more than 16384 bytes do not fit the 16384-byte flash"},
        {{"--flash", zero_hex}, zero_hex + too_long_hex},
        {{"--flash", missing}, missing + ": No such file or directory"},
        {{"--expect", folder}, folder + ": Is a directory"},
        {{"--expect", "/dev/zero"}, "/dev/zero" + too_long_hex},
        {{"--dump", folder}, folder + ": Is a directory"},
        {{"--dump", missing + "/flash.bin"}, missing + "/flash.bin: No such file or directory"},
        // The dump is only tried, not made, before the run.
        {{"--dump", folder + "/flash.bin", "--expect", missing},
         missing + ": No such file or directory"},
    };
    for (const auto& [args, message] : rows) {
        SCOPED_TRACE(message);
        std::vector<std::string> argv = {sim_binary(), "--timeout", "1"};
        argv.insert(argv.end(), args.begin(), args.end());
        const process_result p = run_process(argv, LIMIT);
        EXPECT_EQ(p.status, 2);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, "flashline-sim: " + message + "\n");
    }
    EXPECT_NE(::access((folder + "/flash.bin").c_str(), F_OK), 0);
}

TEST(SimProgram, ALinkToALivePortIsNotTakenOver) {
    temp_file scratch("");
    const std::string link = scratch.folder() + "/port";
    sim_process first({"--link", link, "--timeout", "20"});
    const process_result second = run_process({sim_binary(), "--link", link, "--timeout", "1"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "flashline-sim: cannot make the link " + link +
                              ": it points to the live port " + first.port() +
                              "; remove it if no simulator runs there\n");
    // readlink writes no ending NUL; the zeroed buffer and the byte held back in the call below
    // supply it.
    char target[256] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), first.port());
    // The first simulator could run for 20 seconds, so a zero wait has to end it rather than
    // outlast it, and the link must be gone when wait returns.
    first.wait(std::chrono::milliseconds(0));
    EXPECT_NE(::access(link.c_str(), F_OK), 0) << "removed at exit";

    // A link whose port has gone, left by a run that was killed, is taken over.
    ASSERT_EQ(::symlink((scratch.folder() + "/gone").c_str(), link.c_str()), 0);
    sim_process third({"--link", link, "--timeout", "20"});
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    // The buffer still holds the first target and readlink adds no NUL, so the comparison takes
    // just as many characters as the new port's name has.
    EXPECT_EQ(std::string(target, third.port().size()), third.port());
}

TEST(SimProgram, RunsACommandOnThePort) {
    struct row {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out_after_port; // stdout after the "port: PATH\n" line; "{port}" is PATH
        std::string err;
    };
    const pty_pair line;
    temp_file scratch("");
    const std::string dump = scratch.folder() + "/flash.bin";
    // A session of the end record alone, while the dump is a folder; the end record sent
    // again is answered only once the session's end is behind the device.
    const std::string dump_in_the_way = R"(exec 3<>"$0"; printf '$' >&3; head -c 1 <&3 >/dev/null
mkdir "$1"; printf ':00000001FF\r\n' >&3; head -c 5 <&3 >/dev/null
printf ':00000001FF\r\n' >&3; head -c 5 <&3 >/dev/null; rmdir "$1")";
    // Words after the script of "sh -c" become $0 and $1, here the port and the dump path. The
    // long script puts a folder at the dump path before the end record, so the dump after the
    // session fails; "head -c 5" takes the five bytes of an answer such as "OK1\r\n", and rmdir
    // clears the path for the dump at exit. A command that ends with 0 does not hide a missing
    // session.
    const std::vector<row> rows = {
        {"the command's failure wins",
         {"--once", "--", "/bin/sh", "-c", "exit 3"},
         3,
         "",
         "flashline-sim: session incomplete: 0 pages written, 0 records received, 0 refused, "
         "0 sent again\n"},
        {"{port} is replaced; no session is a failure",
         {"--", "/bin/sh", "-c", "echo \"$0\"", "{port}"},
         1,
         "{port}\n",
         "flashline-sim: session incomplete: 0 pages written, 0 records received, 0 refused, "
         "0 sent again\n"},
        {"{port} is the tty of --port",
         {"--port", line.slave_name(), "--", "/bin/sh", "-c", "echo \"$0\"", "{port}"},
         1,
         "{port}\n",
         "flashline-sim: session incomplete: 0 pages written, 0 records received, 0 refused, "
         "0 sent again\n"},
        {"--stale text waits on the line and outlives the first flash request",
         {"--stale", "+", "--", "/bin/sh", "-c", "printf '$' >\"$0\"; head -c 2 <\"$0\"", "{port}"},
         1,
         "+$",
         "flashline-sim: session incomplete: 0 pages written, 0 records received, 0 refused, "
         "0 sent again\n"},
        {"a time-out is the device's failure, not the command's it ends",
         {"--timeout", "0.2", "--", "/bin/sleep", "30"},
         1,
         "",
         "flashline-sim: no session ended within 0.2 s\n"
         "flashline-sim: session incomplete: 0 pages written, 0 records received, 0 refused, "
         "0 sent again\n"},
        {"a dump that fails after a session fails the run, though the one at exit works",
         {"--dump", dump, "--", "/bin/sh", "-c", dump_in_the_way, "{port}", dump},
         1,
         "",
         "flashline-sim: session ended: 0 pages written, 1 records received, 0 refused, "
         "0 sent again\n"
         "flashline-sim: " +
             dump + ": Is a directory\n"},
        {"a device nobody talks to gives up",
         {"--timeout", "0.2"},
         1,
         "",
         "flashline-sim: no session ended within 0.2 s\n"
         "flashline-sim: session incomplete: 0 pages written, 0 records received, 0 refused, "
         "0 sent again\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> argv = {sim_binary()};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        // LIMIT is shorter than the "sleep 30" of one row, so that row passes only if the device
        // ends the command at its own time-out.
        const process_result p = run_process(argv, LIMIT);
        EXPECT_EQ(p.status, r.status);
        ASSERT_TRUE(p.out.starts_with("port: /dev/")) << p.out;
        const std::size_t end = p.out.find('\n');
        // "port: " has six characters, and so has "{port}" in the replacement below; the name runs
        // to the line feed.
        const std::string port = p.out.substr(6, end - 6);
        std::string expected = r.out_after_port;
        if (const auto at = expected.find("{port}"); at != std::string::npos) {
            expected.replace(at, 6, port);
        }
        EXPECT_EQ(p.out.substr(end + 1), expected);
        EXPECT_EQ(p.err, r.err);
    }
}

// The options --help lists: each line's first word, and a short form after it
// ("--help, -h").
std::set<std::string> options_in_help(const std::string& text) {
    std::set<std::string> options;
    // An option counts only after two blanks at the start of a line, so one mentioned inside a
    // description is not taken. From "  --help, -h" group 1 is "--help" and group 3 is "-h".
    const std::regex option(R"(^  (--[a-z][-a-z]*)(, (-[a-z]))?)");
    std::istringstream lines(text);
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, m, option)) {
            options.insert(m[1]);
            // Without a short form group 3 is unmatched, and inserting it would add an empty name
            // to the set.
            if (m[3].matched) {
                options.insert(m[3]);
            }
        }
    }
    return options;
}

// In the man page, the long and short options in the tags of its OPTIONS section, where a
// '-' is written "\-".
std::set<std::string> options_in_man_page(const std::string& page) {
    std::set<std::string> options;
    // After the first "\-" comes either a second "\-" with a word, or one letter with no letter
    // behind it, so a longer word after a single dash is not cut down to its first letter.
    const std::regex option(R"(\\-(\\-[a-z](\\-|[a-z])*|[a-z](?![a-z])))");
    std::istringstream lines(page);
    bool in_options = false;
    bool tag_next = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(".SH")) {
            // Decided anew at each section heading, so the tags of sections after OPTIONS are left
            // out again.
            in_options = line == ".SH OPTIONS";
        }
        if (in_options && tag_next) {
            for (std::sregex_iterator m(line.begin(), line.end(), option), end; m != end; ++m) {
                // Group 1 lacks the first dash, which is put back here: "\-\-page\-ms" gives
                // "\-page\-ms", then "-page-ms" and in the end "--page-ms".
                options.insert("-" + std::regex_replace((*m)[1].str(), std::regex(R"(\\-)"), "-"));
            }
        }
        // Set after the check above, so that check sees the state of the line before: a tag is the
        // line that follows ".TP". Set earlier, it would make the ".TP" line itself the tag.
        tag_next = line == ".TP";
    }
    return options;
}

TEST(SimProgram, HelpAndManPageNameTheSameOptions) {
    const process_result help = run_process({sim_binary(), "--help"});
    EXPECT_EQ(help.status, 0);
    // The man page and the program's own list must name the same options: one that is
    // added, renamed or dropped in one only is caught here.
    const auto source_root =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    // The page is found from this source file's own path, two folders above tests/sim, so the test
    // needs the source tree where it was compiled.
    const std::string page = read_file((source_root / "man" / "flashline-sim.1").string());
    ASSERT_FALSE(page.empty());
    const std::set<std::string> in_help = options_in_help(help.out);
    // Two known options are looked for first, because if both patterns found nothing, two empty
    // sets would be equal and pass.
    EXPECT_TRUE(in_help.contains("--once") && in_help.contains("--seed")) << help.out;
    EXPECT_EQ(in_help, options_in_man_page(page));
}

TEST(SimProgram, VersionNamesTheProgramAndItsVersion) {
    const process_result version = run_process({sim_binary(), "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(
        std::regex_match(version.out, std::regex("flashline-sim [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
}

TEST(SimProgram, BadOptionsEndWithStatus2AndTheReason) {
    // --port together with --link is refused on the command line alone, before /dev/null is tried,
    // which would give "not a tty" instead.
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"--stall", "nope"},
         "--stall: 'nope' is not a record selector (N, N,M,..., every:K or random:P)"},
        // A stray word after --version is refused as anywhere else.
        {{"--version", "extra"}, "unexpected argument 'extra' (a command goes after '--')"},
        {{"--port", "/dev/null", "--link", "x"},
         "--link names a pseudo-terminal of our own; with --port the flasher's end of the line "
         "is not ours to name"},
    };
    for (const auto& [args, message] : rows) {
        SCOPED_TRACE(message);
        std::vector<std::string> argv = {sim_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        const process_result bad = run_process(argv);
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.out, "");
        // Mistakes in the command line end with this hint; the unusable files and ports in the
        // tests above are reported without it.
        EXPECT_EQ(bad.err, "flashline-sim: " + message + " (see --help)\n");
    }
}

} // namespace
