// The command of run mode: started on the port, reaped when it ends, and ended by the
// device when the device is done first.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace flashline::sim {

class child_command {
  public:
    child_command() = default;
    child_command(const child_command&) = delete;
    child_command& operator=(const child_command&) = delete;
    // A command still running is killed with its owner; end() is the polite way.
    ~child_command();

    // Runs args[0], found on PATH, with every {port} in the arguments replaced by port;
    // the system's reason when it cannot be run.
    std::optional<std::string> start(const std::vector<std::string>& args, const std::string& port);

    bool running() const {
        return pid_ > 0 && !status_;
    }
    // Collects the status of a command that has ended; true when it has just been.
    bool reap();
    // Asks a command still running to end (SIGTERM) and makes it (SIGKILL) after grace.
    // wake is a descriptor that becomes readable when the command may have ended (the
    // SIGCHLD pipe); the wait drains it.
    void end(std::chrono::milliseconds grace, int wake);

    // Its exit status, or 128 plus the number of the signal that ended it.
    std::optional<int> status() const {
        return status_;
    }
    // It was ended by end(), not on its own.
    bool ended_by_us() const {
        return ended_by_us_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    bool ended_by_us_ = false;
};

} // namespace flashline::sim
