/*
 * Drives a simulator child through its two output pipes: the constructor blocks until the port
 * line is in, and wait() drains both pipes to their end before it reaps the process. The -1 values
 * of pid_ and the descriptors record what is already reaped or closed, which lets wait() and the
 * destructor run in either state. flash_with_sim puts one such child opposite the real tool and
 * gathers the evidence of both sides.
 */
#include "sim_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

std::string sim_binary() {
    return FLASHLINE_SIM_PATH;
}

sim_process::sim_process(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {sim_binary()};
    argv.insert(argv.end(), options.begin(), options.end());
    const spawned_process child = spawn_piped(argv);
    pid_ = child.pid;
    out_fd_ = child.out;
    err_fd_ = child.err;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // One read may bring only part of the line, so collecting goes on until a newline, the end of
    // standard output or the deadline.
    while (out_.find('\n') == std::string::npos && out_fd_ >= 0 &&
           std::chrono::steady_clock::now() < deadline) {
        collect(deadline);
    }
    const std::string mark = "port: ";
    if (out_.rfind(mark, 0) != 0 || out_.find('\n') == std::string::npos) {
        throw std::runtime_error("the simulator printed no port: " + out_ + err_);
    }
    // For "port: /dev/pts/4\n" the mark takes 6 characters and the newline stands at 16, which
    // leaves the 10 of "/dev/pts/4".
    port_ = out_.substr(mark.size(), out_.find('\n') - mark.size());
}

void sim_process::collect(std::chrono::steady_clock::time_point deadline) {
    collect_output(out_fd_, out_, err_fd_, err_, deadline);
}

int sim_process::wait(std::chrono::milliseconds limit) {
    // A process can be reaped only once, so a later call returns the stored status.
    if (pid_ < 0) {
        return status_;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < deadline) {
        collect(deadline);
    }
    if (out_fd_ >= 0 || err_fd_ >= 0) {
        // Asked to stop, the device still reports and writes its dump.
        ::kill(pid_, SIGTERM);
        const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Draining continues during the grace period, since a child blocked on a full pipe could
        // not finish its report.
        while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < grace) {
            collect(grace);
        }
        ::kill(pid_, SIGKILL);
    }
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    for (int* fd : {&out_fd_, &err_fd_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return status_;
}

sim_process::~sim_process() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // The kill comes first, so this call normally finds the pipes ending and only has to reap.
        wait(std::chrono::seconds(5));
    }
}

flashing flash_with_sim(const std::string& hex_path, const std::vector<std::string>& sim_options,
                        std::chrono::milliseconds limit) {
    // The empty file is made for the sake of its folder. Declared before sim, it is destroyed
    // after it, so the folder outlives the process that writes there.
    temp_file scratch("");
    const std::string dump = scratch.folder() + "/flash.bin";
    const std::string log = scratch.folder() + "/wire.log";
    // The device checks the image on its own too: a second reading of the file that
    // shares no code with the flasher's.
    std::vector<std::string> options = {"--once", "--timeout", "120",      "--dump", dump,
                                        "--log",  log,         "--expect", hex_path};
    options.insert(options.end(), sim_options.begin(), sim_options.end());
    sim_process sim(options);
    flashing result;
    result.port = sim.port();
    result.tool = run_process({flashline_binary(), sim.port(), hex_path}, limit);
    // A session the tool did not finish has no end for the device: stop it.
    result.device_status =
        sim.wait(result.tool.status == 0 ? std::chrono::seconds(20) : std::chrono::seconds(0));
    result.device_messages = sim.messages();
    result.flash = read_file(dump);
    result.wire = read_file(log);
    return result;
}

std::string expected_flash(std::span<const std::uint8_t> image, unsigned first_page,
                           unsigned end_page, std::string before) {
    // Pages are 128 bytes and end_page is exclusive: pages 2 to 4 replace bytes 256 to 511. Both
    // image and before must reach end_page * 128, as neither index is checked.
    for (unsigned a = first_page * 128; a < end_page * 128; ++a) {
        before[a] = static_cast<char>(image[a]);
    }
    return before;
}

} // namespace testing_support
