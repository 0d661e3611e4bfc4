// flashline-sim as a program, driven over its pty by a tiny raw client, so the simulator
// is proven without the flasher.
#include "hex_records.hpp"
#include "run_process.hpp"
#include "sim/flash.hpp"
#include "sim_process.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

using namespace testing_support;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr auto LIMIT = std::chrono::seconds(20);

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads from fd until done(collected) or the deadline; false when it came to nothing.
bool read_until(int fd, std::string& collected, clock_type::time_point deadline,
                const std::function<bool(const std::string&)>& done) {
    while (!done(collected)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        pollfd p{fd, POLLIN, 0};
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
    read_until(fd, answer, clock_type::now() + LIMIT,
               [](const std::string& s) { return !s.empty() && s.back() == '\n'; });
    return answer;
}

// A pseudo-terminal of the test's own: the simulator is given its slave with --port, as
// it would be a virtual machine's serial port, and the test stands at the master, the
// far end of the line.
class tty_pair {
  public:
    tty_pair() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        slave_ = ::ptsname(master_);
    }
    ~tty_pair() {
        ::close(master_);
    }
    tty_pair(const tty_pair&) = delete;
    tty_pair& operator=(const tty_pair&) = delete;
    int master() const {
        return master_;
    }
    const std::string& slave() const {
        return slave_;
    }

  private:
    int master_ = -1;
    std::string slave_;
};

bool raw_9600_8n1(int fd) {
    termios t{};
    return ::tcgetattr(fd, &t) == 0 && ::cfgetispeed(&t) == B9600 && ::cfgetospeed(&t) == B9600 &&
           (t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS)) == CS8 &&
           (t.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (t.c_oflag & OPOST) == 0;
}

TEST(SimProgram, FlashesTwoPagesOverTheLine) {
    for (const bool on_port : {false, true}) {
        SCOPED_TRACE(on_port ? "on an existing tty (--port)" : "on its own pseudo-terminal");
        std::vector<std::string> records;
        for (unsigned address = 0x80; address < 0x180; address += 16) {
            records.push_back(
                data_record(address, byte_run(16, static_cast<std::uint8_t>(address))));
        }
        temp_file image(hex_file(records));
        const std::string dump = image.folder() + "/dump.bin";
        const std::string log = image.folder() + "/wire.log";
        const std::string timing = image.folder() + "/timing.txt";
        std::vector<std::string> options = {
            "--once", "--timeout", "20",   "--expect", image.path(), "--dump",      dump, "--log",
            log,      "--timing",  timing, "--refuse", "3",          "--status-at", "9:2"};
        std::optional<tty_pair> line;
        if (on_port) {
            line.emplace();
            options.insert(options.end(), {"--port", line->slave()});
        }
        sim_process sim(options);
        const int fd = on_port ? line->master() : open_raw(sim.port());
        ASSERT_GE(fd, 0);
        if (on_port) {
            EXPECT_EQ(sim.port(), line->slave());
            EXPECT_TRUE(raw_9600_8n1(fd));
            // A second device on the same line is turned away, not given half of it.
            const process_result second = run_process({sim_binary(), "--port", line->slave()});
            EXPECT_EQ(second.status, 2);
            EXPECT_EQ(second.out, "");
            EXPECT_EQ(second.err, "flashline-sim: " + line->slave() + ": " +
                                      (::geteuid() == 0 ? "in use by another program"
                                                        : "Device or resource busy") +
                                      "\n");
        }

        std::string wire = "$";
        ASSERT_EQ(::write(fd, "$", 1), 1);
        std::string reply;
        ASSERT_TRUE(read_until(fd, reply, clock_type::now() + LIMIT,
                               [](const std::string& s) { return !s.empty(); }));
        EXPECT_EQ(reply, "$");
        std::string answers;
        records.push_back(":00000001FF");
        for (const std::string& record : records) {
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
        const process_result p = run_process({sim_binary(), "--port", path, "--timeout", "1"});
        EXPECT_EQ(p.status, 2) << path;
        EXPECT_EQ(p.out, "") << path;
        EXPECT_EQ(p.err, "flashline-sim: " + message + "\n");
    }
}

TEST(SimProgram, RunsACommandOnThePort) {
    struct row {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out_after_port; // stdout after the "port: PATH\n" line; "{port}" is PATH
        std::string err;
    };
    const tty_pair line;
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
         {"--port", line.slave(), "--", "/bin/sh", "-c", "echo \"$0\"", "{port}"},
         1,
         "{port}\n",
         "flashline-sim: session incomplete: 0 pages written, 0 records received, 0 refused, "
         "0 sent again\n"},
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
        const process_result p = run_process(argv, LIMIT);
        EXPECT_EQ(p.status, r.status);
        ASSERT_TRUE(p.out.starts_with("port: /dev/")) << p.out;
        const std::size_t end = p.out.find('\n');
        const std::string port = p.out.substr(6, end - 6);
        std::string expected = r.out_after_port;
        if (const auto at = expected.find("{port}"); at != std::string::npos) {
            expected.replace(at, 6, port);
        }
        EXPECT_EQ(p.out.substr(end + 1), expected);
        EXPECT_EQ(p.err, r.err);
    }
}

TEST(SimProgram, HelpAndBadOptions) {
    const process_result help = run_process({sim_binary(), "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option :
         {"--once",    "--port",       "--timeout",      "--link",         "--flash",
          "--dump",    "--expect",     "--log",          "--timing",       "--handover",
          "--silent",  "--reply-byte", "--reply-delay",  "--status",       "--status-at",
          "--pace",    "--page-ms",    "--refuse",       "--refuse-times", "--garble",
          "--lf-only", "--split",      "--split-ms",     "--overlong",     "--double",
          "--stall",   "--stall-ms",   "--hangup-after", "--seed"}) {
        EXPECT_NE(help.out.find(std::string("\n  ") + option + " "), std::string::npos) << option;
    }
    const process_result bad = run_process({sim_binary(), "--stall", "nope"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_TRUE(bad.err.starts_with("flashline-sim: --stall: 'nope'")) << bad.err;
    const process_result link = run_process({sim_binary(), "--port", "/dev/null", "--link", "x"});
    EXPECT_EQ(link.status, 2);
    EXPECT_EQ(link.out, "");
    EXPECT_EQ(link.err, "flashline-sim: --link names a pseudo-terminal of our own; with --port "
                        "the flasher's end of the line is not ours to name (see --help)\n");
}

} // namespace
