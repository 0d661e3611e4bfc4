// SIGINT, SIGTERM and SIGCHLD as bytes on a pipe, so that the device's loop waits for
// them and for its line in one poll.
#pragma once

#include "sim/descriptor.hpp"

#include <optional>
#include <string>
#include <vector>

namespace flashline::sim {

class signal_pipe {
  public:
    // Takes the three signals for this pipe; the reason when it cannot. One at a time.
    std::optional<std::string> install();
    ~signal_pipe();

    int fd() const {
        return read_end_.get();
    }
    // The signals that came since the last call, in order.
    std::vector<int> take();

  private:
    unique_fd read_end_;
    unique_fd write_end_;
};

} // namespace flashline::sim
