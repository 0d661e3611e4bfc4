// Flashings watched and cut short as they run: a signal in the middle of the transfer
// must leave the port free for the next run by an ordinary user, a signal ignored from
// the start must stay ignored, a reader that closes the standard output early must not
// cut the flashing short, a reader of the pipe must see the output as it happens, and a
// flasher waiting on a silent device must not spend CPU time on it.
#include "hex_records.hpp"
#include "sim_process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// An ordinary user: the kernel lets root open a tty that another program has claimed
// for exclusive use, so only a run without root shows a port that was not released.
constexpr uid_t ORDINARY_USER = 65534;
constexpr gid_t ORDINARY_GROUP = 65534;

const std::string START = "Entering flash mode ... \nStarting Transfer - do not interrupt!\n";
const std::string DONE = "\nTransfer complete\n";

// Eight pages: about four seconds on a paced line, long enough to be interrupted.
constexpr unsigned IMAGE_SIZE = 1024;

std::vector<std::uint8_t> image_bytes() {
    return byte_run(IMAGE_SIZE, 0x21);
}

std::string image_file() {
    const std::vector<std::uint8_t> bytes = image_bytes();
    std::vector<std::string> lines;
    for (unsigned a = 0; a < IMAGE_SIZE; a += 16) {
        lines.push_back(data_record(a, {bytes.begin() + a, bytes.begin() + a + 16}));
    }
    lines.push_back(":00000001FF");
    return hex_file(lines);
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
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // As a user's shell starts it, whatever this test was started with.
            for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
                ::signal(s, SIG_DFL);
            }
            if (ignore_hangup) {
                ::signal(SIGHUP, SIG_IGN);
            }
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            if (running_as_root() &&
                (::setgroups(0, nullptr) != 0 || ::setgid(ORDINARY_GROUP) != 0 ||
                 ::setuid(ORDINARY_USER) != 0)) {
                ::_exit(125);
            }
            ::execl(binary.c_str(), binary.c_str(), port.c_str(), hex.c_str(), nullptr);
            ::_exit(126);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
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

// The file and a copy of flashline where the ordinary user may read and run them, and a
// paced device that runs until one session has ended.
struct bench_for_user {
    temp_file hex{image_file()};
    std::string dump = hex.folder() + "/flash.bin";
    std::string binary = hex.folder() + "/flashline";
    std::unique_ptr<sim_process> sim;

    // device_options go to the simulator after the bench's own. Unpaced, the line is as
    // fast as the pty, for runs that need no time to be interrupted in.
    explicit bench_for_user(const std::vector<std::string>& device_options = {},
                            bool paced = true) {
        std::filesystem::copy_file(flashline_binary(), binary);
        ::chmod(hex.folder().c_str(), 0755);
        std::vector<std::string> options = {"--once", "--timeout", "120",     "--dump",
                                            dump,     "--expect",  hex.path()};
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
        std::ifstream in(dump, std::ios::binary);
        const std::string flash(std::istreambuf_iterator<char>(in), {});
        std::vector<unsigned char> bytes(16384, 0);
        const std::vector<std::uint8_t> image = image_bytes();
        std::copy(image.begin(), image.end(), bytes.begin());
        EXPECT_TRUE(flash == expected_flash(bytes, 0, IMAGE_SIZE / 128))
            << "the device's flash differs from the image";
    }
};

TEST(Interrupted, SignalMidTransferLeavesThePortToTheNextRun) {
    for (const int s : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(s);
        bench_for_user bench;
        {
            const std::unique_ptr<flasher> first = bench.start();
            ASSERT_TRUE(first->read_until(START + "..")) << first->out << first->err;
            first->signal(s);
            const int status = first->wait_for_end();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == s) << status;
        }
        bench.take_late_answer();
        const std::unique_ptr<flasher> second = bench.start();
        const int status = second->wait_for_end();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(second->out, START + std::string(IMAGE_SIZE / 16 + 1, '.') + DONE);
        EXPECT_EQ(second->err, "");
        bench.expect_flashed();
    }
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
    const int status = run->wait_for_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(run->out, START + std::string(IMAGE_SIZE / 16 + 1, '.') + DONE);
    EXPECT_EQ(run->err, "");
    bench.expect_flashed();
}

// Each text must reach the pipe while the device still holds back what comes next, so
// it is all the pipe holds when it first shows.
TEST(Watched, OutputReachesThePipeAsItHappens) {
    struct {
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
