// flashline-sim as a child process: started with options, its port read from its first
// line, its verdict and summary collected when it ends.
#pragma once

#include "run_process.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

std::string sim_binary();

class sim_process {
  public:
    // Starts the simulator with the options and waits (bounded) for its port line.
    explicit sim_process(const std::vector<std::string>& options);
    ~sim_process();
    sim_process(const sim_process&) = delete;
    sim_process& operator=(const sim_process&) = delete;

    const std::string& port() const {
        return port_;
    }
    // Waits for the simulator to end (killing it after the limit); its exit status, or
    // -1 when it was killed or did not exit normally.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // What the simulator printed on standard error; complete after wait().
    const std::string& messages() const {
        return err_;
    }

  private:
    void collect(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::string port_;
    int status_ = -1;
};

// The whole flashing of a file through the real binary against a fresh simulator.
struct flashing {
    std::string port;
    process_result tool;
    int device_status = -1;
    std::string device_messages;
    std::string flash; // the device's 16 KiB after the session
    std::string wire;  // every byte the device received
};

flashing flash_with_sim(const std::string& hex_path, const std::vector<std::string>& sim_options,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));

// The 16 KiB the device's flash must hold after flashing the given 16 KiB image over the
// flash `before` (erased when not given): the image's pages from first_page up to
// end_page, all else as before.
std::string expected_flash(std::span<const std::uint8_t> image, unsigned first_page,
                           unsigned end_page, std::string before = std::string(16384, '\xFF'));

} // namespace testing_support
