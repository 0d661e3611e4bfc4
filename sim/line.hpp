// The line the device sits on: a pseudo-terminal of its own, whose far end the flasher
// opens, or an existing tty (--port) whose far end is somewhere the simulator cannot see:
// a virtual machine's serial port, a USB gadget's host side, the other adapter of a
// null-modem cable.
#pragma once

#include <optional>
#include <string>
#include <termios.h>
#include <utility>

namespace flashline::sim {

// A descriptor closed with its owner.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    ~unique_fd() {
        reset();
    }
    int get() const {
        return fd_;
    }
    explicit operator bool() const {
        return fd_ >= 0;
    }
    void reset();

  private:
    int fd_ = -1;
};

// Why the line could not be had, and the exit status that says so: 1 for a system that
// gives no pseudo-terminal, 2 for a --port that cannot be used.
struct line_failure {
    std::string message;
    int status = 1;
};

class device_line {
  public:
    // A new pseudo-terminal, raw at 9600 baud; name() is the end for the flasher.
    static std::optional<line_failure> open_pseudo_terminal(device_line& line);
    // The existing tty at path, taken for exclusive use (TIOCEXCL and flock), raw 9600 8N1
    // read back, DTR and RTS raised where the driver has them; name() is path itself.
    static std::optional<line_failure> open_tty(const std::string& path, device_line& line);

    device_line() = default;
    device_line(device_line&&) = default;
    device_line& operator=(device_line&&) = default;
    ~device_line() {
        close();
    }

    // The descriptor the device reads and writes; -1 once closed.
    int fd() const {
        return fd_.get();
    }
    const std::string& name() const {
        return name_;
    }
    // A pseudo-terminal of our own: the flasher closing its end shows here as a hang-up,
    // and closing ours throws away what the flasher has not read yet.
    bool is_own_pty() const {
        return own_pty_;
    }
    // At a session's start, drops what a flasher before it left unread on our own pty,
    // as a real line drops what arrives at a closed port.
    void drop_stale_input();
    // Stops keeping the own pty's far end open, so a flasher closing it shows as a
    // hang-up; true when there was such an end to let go.
    bool release_far_end();
    // Closes the line; an existing tty gets its answers out first and its settings and
    // exclusive use back.
    void close();

  private:
    unique_fd fd_;
    unique_fd far_end_; // our own descriptor on the pty's slave
    std::string name_;
    bool own_pty_ = false;
    std::optional<termios> saved_; // an existing tty's settings before we took it
};

} // namespace flashline::sim
