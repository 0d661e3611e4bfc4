// Flashings cut short by the user: a signal in the middle of the transfer must leave the
// port free for the next run by an ordinary user, and a reader that closes the standard
// output early must not cut the flashing short.
#include "hex_records.hpp"
#include "sim_process.hpp"
#include "transfer_texts.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    flasher(const std::string& binary, const std::string& port, const std::string& hex) {
        std::vector<std::string> command = emulator();
        command.insert(command.end(), {binary, port, hex});
        const spawned_process child =
            spawn_as_user(command, running_as_root() ? std::optional(ORDINARY_USER) : std::nullopt);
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
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

    std::string out;
    std::string err;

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
    temp_file hex{image_file({{0, image_bytes()}})};
    std::string dump = hex.folder() + "/flash.bin";
    std::string binary = hex.folder() + "/flashline";
    std::unique_ptr<sim_process> sim;

    bench_for_user() {
        std::filesystem::copy_file(flashline_binary(), binary);
        ::chmod(hex.folder().c_str(), 0755);
        sim = std::make_unique<sim_process>(std::vector<std::string>{
            "--once", "--timeout", "120", "--pace", "--dump", dump, "--expect", hex.path()});
        if (running_as_root()) {
            ::chmod(sim->port().c_str(), 0666);
        }
    }

    std::unique_ptr<flasher> start() {
        return std::make_unique<flasher>(binary, sim->port(), hex.path());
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

} // namespace
