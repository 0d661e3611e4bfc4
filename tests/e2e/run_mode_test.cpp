// The real flasher started by the simulator's run mode, the way a flashing is rehearsed
// without hardware: on the simulator's own pty, and through a tty given by --port.
#include "hex_records.hpp"
#include "pty_pair.hpp"
#include "run_process.hpp"
#include "sim/flash.hpp"
#include "sim_process.hpp"
#include "transfer_texts.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

constexpr auto LIMIT = std::chrono::seconds(20);

// Two ttys joined as a null-modem cable joins two adapters: what is written to one
// comes out of the other. The test holds each slave open too, so that neither master
// reads as hung up before or after its user.
class null_modem {
  public:
    null_modem()
        : near_held_(::open(near_.slave_name().c_str(), O_RDWR | O_NOCTTY)),
          far_held_(::open(far_.slave_name().c_str(), O_RDWR | O_NOCTTY)) {
        if (near_held_ < 0 || far_held_ < 0 || ::pipe(stop_) != 0) {
            throw std::runtime_error("no null modem");
        }
        relay_ = std::thread([this] { carry(); });
    }
    ~null_modem() {
        [[maybe_unused]] const ssize_t n = ::write(stop_[1], "x", 1);
        relay_.join();
        for (const int fd : {near_held_, far_held_, stop_[0], stop_[1]}) {
            ::close(fd);
        }
    }
    null_modem(const null_modem&) = delete;
    null_modem& operator=(const null_modem&) = delete;
    const std::string& near_end() const {
        return near_.slave_name();
    }
    const std::string& far_end() const {
        return far_.slave_name();
    }

  private:
    void carry() {
        for (;;) {
            pollfd fds[3] = {{.fd = near_.master(), .events = POLLIN, .revents = 0},
                             {.fd = far_.master(), .events = POLLIN, .revents = 0},
                             {.fd = stop_[0], .events = POLLIN, .revents = 0}};
            if (::poll(fds, 3, -1) < 0 || fds[2].revents != 0) {
                return;
            }
            for (int i = 0; i < 2; ++i) {
                char chunk[4096];
                const ssize_t n =
                    (fds[i].revents & POLLIN) ? ::read(fds[i].fd, chunk, sizeof chunk) : 0;
                if (n > 0) {
                    [[maybe_unused]] const ssize_t w =
                        ::write(fds[1 - i].fd, chunk, static_cast<std::size_t>(n));
                }
            }
        }
    }

    pty_pair near_;
    pty_pair far_;
    int near_held_;
    int far_held_;
    int stop_[2] = {-1, -1};
    std::thread relay_;
};

TEST(RunMode, FlashesThroughANullModemCableBetweenTwoTtys) {
    // The rehearsal with two adapters and a cable: the device on one end, the real
    // flasher on the other, in run mode, with refusals and a paced line.
    temp_file image(image_file({{0, byte_run(2 * flashline::sim::PAGE_SIZE)}}));
    const null_modem cable;
    std::vector<std::string> argv = {sim_binary(), "--port",   cable.near_end(), "--once",
                                     "--timeout",  "20",       "--pace",         "--refuse",
                                     "3",          "--expect", image.path(),     "--"};
    const std::vector<std::string> flasher = flashline_command();
    argv.insert(argv.end(), flasher.begin(), flasher.end());
    argv.insert(argv.end(), {cable.far_end(), image.path()});
    const process_result p = run_process(argv, LIMIT);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out.substr(0, p.out.find('\n')), "port: " + cable.near_end());
    EXPECT_TRUE(p.out.ends_with(TRANSFER_DONE)) << p.out;
    EXPECT_TRUE(p.err.ends_with("flashline-sim: session ended: 2 pages written, 17 records "
                                "received, 1 refused, 0 sent again\nflashline-sim: flash matches " +
                                image.path() + "\n"))
        << p.err;
}

// The real flasher in run mode, on a page of eight records and the end record, where the
// device's answers put the two out of step.
TEST(RunMode, EndsWellWhenTheEndRecordIsSentAgain) {
    temp_file image(image_file({{0, byte_run(flashline::sim::PAGE_SIZE)}}));
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"--lf-only", "9"}, "0 refused, 1 sent again"},
        {{"--overlong", "every:3"}, "3 refused, 0 sent again"},
    };
    for (const auto& [faults, counts] : rows) {
        SCOPED_TRACE(faults.front());
        std::vector<std::string> argv = {sim_binary(), "--once",   "--timeout",
                                         "20",         "--expect", image.path()};
        argv.insert(argv.end(), faults.begin(), faults.end());
        argv.push_back("--");
        const std::vector<std::string> flasher = flashline_command();
        argv.insert(argv.end(), flasher.begin(), flasher.end());
        argv.insert(argv.end(), {"{port}", image.path()});
        const process_result p = run_process(argv, LIMIT);
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_TRUE(p.out.ends_with(TRANSFER_DONE)) << p.out;
        EXPECT_TRUE(p.err.ends_with("flashline-sim: session ended: 1 pages written, 9 records "
                                    "received, " +
                                    counts + "\nflashline-sim: flash matches " + image.path() +
                                    "\n"))
            << p.err;
    }
}

// Answered twice, the flasher would read each later answer one record early and be done
// before the end record's own answer is out. The copy comes far sooner than any answer
// before it, and the line's own answer after it: the device never gets the end record,
// and run mode ends with the flasher's status 1.
TEST(RunMode, AnswerSentTwiceEndsBeforeTheEndRecord) {
    temp_file image(image_file({{0, byte_run(flashline::sim::PAGE_SIZE)}}));
    std::vector<std::string> argv = {sim_binary(), "--once", "--timeout", "20", "--expect",
                                     image.path(), "--pace", "--double",  "5",  "--"};
    const std::vector<std::string> flasher = flashline_command();
    argv.insert(argv.end(), flasher.begin(), flasher.end());
    argv.insert(argv.end(), {"{port}", image.path()});
    const process_result p = run_process(argv, LIMIT);
    EXPECT_EQ(p.status, 1) << p.err;
    EXPECT_TRUE(p.out.ends_with(TRANSFER_START + std::string(5, '.') + "%")) << p.out;
    EXPECT_NE(p.err.find("are out of step with the records: the device sent a line no record "
                         "asked for ('OK1\\x0d\\x0a'); it may not hold the image: flash it "
                         "again\nflashline-sim: session incomplete: 0 pages written, "),
              std::string::npos)
        << p.err;
}

} // namespace
