// Flashings watched and cut short as they run: a signal in the middle of the transfer
// must leave the port free for the next run by an ordinary user, a signal ignored from
// the start must stay ignored, a reader that closes the standard output early must not
// cut the flashing short, a reader of the pipe must see the output as it happens, and a
// flasher waiting on a silent device must not spend CPU time on it. Whole or cut short,
// a flashing gives the port back as it found it.
#include "hex_records.hpp"
#include "sim_process.hpp"
#include "transfer_texts.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// An ordinary user: the kernel lets root open a tty that another program has claimed
// for exclusive use, so only a run without root shows a port that was not released.
constexpr user_ids ORDINARY_USER{.user = 65534, .group = 65534};

// A transfer from a bootloader that was ready at once.
const std::string START = ENTERING_FLASH_MODE + TRANSFER_START;
const std::string DONE = TRANSFER_DONE;

// Eight pages: about four seconds on a paced line, long enough to be interrupted.
constexpr unsigned IMAGE_SIZE = 1024;

std::vector<std::uint8_t> image_bytes() {
    return byte_run(IMAGE_SIZE, 0x21);
}

bool running_as_root() {
    return ::geteuid() == 0;
}

// A flashline process whose output the test reads as it comes.
class flasher {
  public:
    // Runs as the ordinary user when the test runs as root; otherwise as the test's own
    // user, who is ordinary already.
    // With ignore_hangup, it starts with SIGHUP ignored, as under nohup.
    flasher(const std::string& binary, const std::string& port, const std::string& hex,
            bool ignore_hangup = false) {
        std::vector<std::string> command = emulator();
        command.insert(command.end(), {binary, port, hex});
        const spawned_process child =
            spawn_as_user(command, running_as_root() ? std::optional(ORDINARY_USER) : std::nullopt,
                          ignore_hangup ? std::vector<int>{SIGHUP} : std::vector<int>{});
        pid_ = child.pid;
        out_ = child.out;
        err_ = child.err;
    }
    ~flasher() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait_for_end();
        }
        close_output();
        if (err_ >= 0) {
            ::close(err_);
        }
    }
    flasher(const flasher&) = delete;
    flasher& operator=(const flasher&) = delete;

    // Reads the standard output until it holds the text (bounded); false if it never did.
    bool read_until(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (out.find(text) == std::string::npos) {
            if (!collect(deadline)) {
                return false;
            }
        }
        return true;
    }

    // Closes the reading end of the standard output, as `| head -n 2` does once it has
    // its lines.
    void close_output() {
        if (out_ >= 0) {
            ::close(out_);
            out_ = -1;
        }
    }

    void signal(int s) {
        ::kill(pid_, s);
    }

    // Collects the rest of the output until the process ends (bounded) and returns its
    // wait status.
    int wait_for_end() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (collect(deadline)) {
        }
        if (err_ >= 0 || out_ >= 0) {
            ::kill(pid_, SIGKILL);
        }
        int status = 0;
        rusage usage{};
        while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        pid_ = -1;
        return status;
    }

    std::string out;
    std::string err;
    double cpu_seconds = 0; // user and system time of the whole run, after wait_for_end

  private:
    bool collect(std::chrono::steady_clock::time_point deadline) {
        return collect_output(out_, out, err_, err, deadline);
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// A flashing that ran to its end: status 0, a dot for every record, nothing on stderr.
void expect_whole_flashing(const flasher& run, int status, const std::string& when) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << when << ": " << status;
    EXPECT_EQ(run.out, START + std::string(IMAGE_SIZE / 16 + 1, '.') + DONE) << when;
    EXPECT_EQ(run.err, "") << when;
}

// The file and a copy of flashline where the ordinary user may read and run them, and a
// device: paced, until one session has ended, unless other options are given.
struct bench_for_user {
    temp_file hex{image_file({{0, image_bytes()}})};
    std::string dump = hex.folder() + "/flash.bin";
    std::string binary = hex.folder() + "/flashline";
    std::unique_ptr<sim_process> sim;

    // device_options go to the simulator after the bench's own. Unpaced, the line is as
    // fast as the pty, for runs that need no time to be interrupted in; not once, the
    // device takes one flashing after another.
    explicit bench_for_user(const std::vector<std::string>& device_options = {}, bool paced = true,
                            bool once = true) {
        std::filesystem::copy_file(flashline_binary(), binary);
        ::chmod(hex.folder().c_str(), 0755);
        std::vector<std::string> options = {"--timeout", "120",      "--dump",
                                            dump,        "--expect", hex.path()};
        if (once) {
            options.push_back("--once");
        }
        if (paced) {
            options.push_back("--pace");
        }
        options.insert(options.end(), device_options.begin(), device_options.end());
        sim = std::make_unique<sim_process>(options);
        if (running_as_root()) {
            ::chmod(sim->port().c_str(), 0666);
        }
    }

    std::unique_ptr<flasher> start(bool ignore_hangup = false) {
        return std::make_unique<flasher>(binary, sim->port(), hex.path(), ignore_hangup);
    }

    // Takes the device's answer to an interrupted run's last record off the line
    // (bounded; there is none when the run died between two records). A paced answer
    // still arriving when the next run opens the port would be read as its reply: no
    // run can tell a late answer from a reply, and this one is not under test.
    void take_late_answer() {
        const int probe = ::open(sim->port().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(probe, 0);
        std::string answer;
        pollfd waiting{probe, POLLIN, 0};
        while (answer.find('\n') == std::string::npos && ::poll(&waiting, 1, 2000) == 1) {
            char chunk[64];
            const ssize_t n = ::read(probe, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            answer.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(probe);
    }

    // The device's verdict and its flash once the session has ended.
    void expect_flashed() {
        EXPECT_EQ(sim->wait(), 0) << sim->messages();
        const std::string flash = read_file(dump);
        std::vector<unsigned char> bytes(16384, 0);
        const std::vector<std::uint8_t> image = image_bytes();
        std::copy(image.begin(), image.end(), bytes.begin());
        EXPECT_TRUE(flash == expected_flash(bytes, 0, IMAGE_SIZE / 128))
            << "the device's flash differs from the image";
    }
};

// A terminal program that used the tty before flashline and uses it again after. It sets
// 115200 with two stop bits first, what a pty keeps of a user's settings besides the
// modes the device needs, and closes the tty: one that stays open while flashline runs
// makes the port busy. The simulator keeps the pty's slave open, so the tty keeps
// whatever flashline leaves on it.
class other_program {
  public:
    explicit other_program(std::string port) : port_(std::move(port)) {
        const int fd = open_port();
        termios settings{};
        if (::tcgetattr(fd, &settings) != 0) {
            throw std::runtime_error("cannot read " + port_);
        }
        settings.c_cflag |= CSTOPB;
        ::cfsetispeed(&settings, B115200);
        ::cfsetospeed(&settings, B115200);
        if (::tcsetattr(fd, TCSANOW, &settings) != 0 || ::tcgetattr(fd, &found_) != 0) {
            throw std::runtime_error("cannot set " + port_);
        }
        ::close(fd);
    }

    // The tty as this program finds it after a flashing: the settings it left, and no
    // exclusive claim left behind (which would refuse an ordinary user's open here).
    void expect_port_as_found(const std::string& when) const {
        const int fd = open_port();
        termios now{};
        ASSERT_EQ(::tcgetattr(fd, &now), 0);
        EXPECT_EQ(::cfgetospeed(&now), B115200) << when;
        EXPECT_EQ(::cfgetispeed(&now), B115200) << when;
        EXPECT_EQ(now.c_cflag, found_.c_cflag) << when << ": two stop bits";
        EXPECT_EQ(now.c_iflag, found_.c_iflag) << when;
        EXPECT_EQ(now.c_oflag, found_.c_oflag) << when;
        EXPECT_EQ(now.c_lflag, found_.c_lflag) << when;
#ifdef TIOCGEXCL
        // qemu-user passes no TIOCGEXCL on (ENOSYS, which the kernel never gives): there
        // the flag cannot be read, and the next ordinary user's run shows the release.
        int exclusive = -1;
        if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0) {
            EXPECT_EQ(exclusive, 0) << when << ": the exclusive flag";
        } else {
            EXPECT_EQ(errno, ENOSYS) << when << ": TIOCGEXCL failed";
        }
#endif
        ::close(fd);
    }

  private:
    int open_port() const {
        const int fd = ::open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            throw std::runtime_error("cannot open " + port_);
        }
        return fd;
    }

    std::string port_;
    termios found_{};
};

// Ctrl-C and kill, and signals whose default ends a program as theirs does: a user's
// own, a timer's.
TEST(Interrupted, SignalMidTransferLeavesThePortToTheNextRun) {
    for (const int s : {SIGINT, SIGTERM, SIGUSR1, SIGALRM}) {
        SCOPED_TRACE(s);
        bench_for_user bench;
        const other_program terminal(bench.sim->port());
        {
            const std::unique_ptr<flasher> first = bench.start();
            ASSERT_TRUE(first->read_until(START + "..")) << first->out << first->err;
            first->signal(s);
            const int status = first->wait_for_end();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == s) << status;
        }
        terminal.expect_port_as_found("after the signal");
        bench.take_late_answer();
        const std::unique_ptr<flasher> second = bench.start();
        expect_whole_flashing(*second, second->wait_for_end(), "the next run");
        bench.expect_flashed();
    }
}

// A whole flashing gives the port back too: an ordinary user's next flashing opens it
// while the other program still holds the tty.
TEST(GivenBack, WholeFlashingLeavesThePortAsFoundToTheNextRun) {
    bench_for_user bench({}, false, false);
    const other_program terminal(bench.sim->port());
    for (const char* run : {"first flashing", "next flashing"}) {
        const std::unique_ptr<flasher> flashing = bench.start();
        expect_whole_flashing(*flashing, flashing->wait_for_end(), run);
        terminal.expect_port_as_found(std::string("after the ") + run);
    }
    bench.sim->wait(std::chrono::milliseconds(0));
    const std::string& said = bench.sim->messages();
    const std::string matches = "flash matches " + bench.hex.path();
    const std::size_t first = said.find(matches);
    EXPECT_TRUE(first != std::string::npos && said.find(matches, first + 1) != std::string::npos)
        << said;
}

TEST(Interrupted, ClosedStandardOutputDoesNotCutTheFlashingShort) {
    bench_for_user bench;
    const std::unique_ptr<flasher> run = bench.start();
    ASSERT_TRUE(run->read_until(START)) << run->out << run->err;
    run->close_output();
    const int status = run->wait_for_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(run->err, "");
    bench.expect_flashed();
}

TEST(Interrupted, HangUpIgnoredAtStartStaysIgnored) {
    bench_for_user bench;
    const std::unique_ptr<flasher> run = bench.start(true);
    ASSERT_TRUE(run->read_until(START + "..")) << run->out << run->err;
    run->signal(SIGHUP);
    expect_whole_flashing(*run, run->wait_for_end(), "after SIGHUP");
    bench.expect_flashed();
}

// Each text must reach the pipe while the device still holds back what comes next, so
// it is all the pipe holds when it first shows.
TEST(Watched, OutputReachesThePipeAsItHappens) {
    const struct {
        const char* name;
        std::vector<std::string> device_options;
        std::string shown;
    } cases[] = {
        {"while the handshake waits", {"--reply-delay", "2000"}, "Entering flash mode ... "},
        {"after a hand-over",
         {"--handover", "1", "--reply-delay", "2000"},
         "Entering flash mode ... flashing from application ... "},
        {"the transfer's start before the first answer",
         {"--stall", "1", "--stall-ms", "2000"},
         START},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bench_for_user bench(c.device_options, false);
        const std::unique_ptr<flasher> run = bench.start();
        EXPECT_TRUE(run->read_until(c.shown)) << run->out << run->err;
        EXPECT_EQ(run->out, c.shown);
        const int status = run->wait_for_end();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << run->err;
        bench.expect_flashed();
    }
}

TEST(Watched, WaitingOnASilentDeviceCostsNoCpu) {
    // Silent for 3 s before its answer to the second record.
    bench_for_user bench({"--stall", "2", "--stall-ms", "3000"}, false);
    const std::unique_ptr<flasher> run = bench.start();
    const int status = run->wait_for_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << run->err;
    EXPECT_LT(run->cpu_seconds, 0.3) << "a wait that spins";
    bench.expect_flashed();
}

} // namespace
