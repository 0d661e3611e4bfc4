// The line the device sits on: a pseudo-terminal of its own, whose far end the flasher
// opens, or an existing tty (--port) whose far end is somewhere the simulator cannot see:
// a virtual machine's serial port, a USB gadget's host side, the other adapter of a
// null-modem cable.
#pragma once

#include "sim/descriptor.hpp"

#include <optional>
#include <string>
#include <termios.h>

namespace flashline::sim {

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

// --link: a symbolic link that gives the port a fixed name, removed with its owner while
// it still points to the port.
class port_link {
  public:
    port_link() = default;
    port_link(const port_link&) = delete;
    port_link& operator=(const port_link&) = delete;
    ~port_link() {
        remove();
    }

    // Makes path a link to port. A link left by a run that was killed is replaced; a link
    // to a port that is still there (another simulator's) is not, nor anything else at
    // path. The message when the link cannot be made.
    std::optional<std::string> make(const std::string& path, const std::string& port);
    void remove();

  private:
    std::string path_;
    std::string port_;
};

} // namespace flashline::sim
