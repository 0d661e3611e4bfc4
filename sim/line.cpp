#include "sim/line.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace flashline::sim {

namespace {

std::string system_reason() {
    return std::strerror(errno);
}

void make_raw_9600_8n1(termios& settings) {
    ::cfmakeraw(&settings);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    ::cfsetispeed(&settings, B9600);
    ::cfsetospeed(&settings, B9600);
}

// tcsetattr reports success when any one of the changes took, so the settings are read
// back and the ones the device depends on compared.
bool took_raw_9600_8n1(const termios& got) {
    const tcflag_t size_and_flow = CSIZE | PARENB | CSTOPB | CRTSCTS;
    return ::cfgetispeed(&got) == B9600 && ::cfgetospeed(&got) == B9600 &&
           (got.c_cflag & size_and_flow) == CS8 && (got.c_cflag & CREAD) != 0 &&
           (got.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == 0 &&
           (got.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP)) == 0 &&
           (got.c_oflag & OPOST) == 0;
}

} // namespace

std::optional<line_failure> device_line::open_pseudo_terminal(device_line& line) {
    line = device_line();
    line.own_pty_ = true;
    line.fd_ = unique_fd(::posix_openpt(O_RDWR | O_NOCTTY));
    if (!line.fd_ || ::grantpt(line.fd()) != 0 || ::unlockpt(line.fd()) != 0) {
        return line_failure{"cannot open a pseudo-terminal: " + system_reason()};
    }
    ::fcntl(line.fd(), F_SETFD, ::fcntl(line.fd(), F_GETFD) | FD_CLOEXEC);
    ::fcntl(line.fd(), F_SETFL, ::fcntl(line.fd(), F_GETFL) | O_NONBLOCK);
    const char* slave = ::ptsname(line.fd());
    line.name_ = slave != nullptr ? slave : "";
    // Holding a slave descriptor of our own keeps the master readable when a flasher
    // closes the port between sessions; raw before anyone else opens it, or the line
    // discipline would echo the flasher's records back to us.
    line.far_end_ = unique_fd(::open(line.name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios settings{};
    if (!line.far_end_ || ::tcgetattr(line.far_end_.get(), &settings) != 0) {
        return line_failure{line.name_ + ": " + system_reason()};
    }
    make_raw_9600_8n1(settings);
    if (::tcsetattr(line.far_end_.get(), TCSANOW, &settings) != 0) {
        return line_failure{line.name_ + ": " + system_reason()};
    }
    return std::nullopt;
}

std::optional<line_failure> device_line::open_tty(const std::string& path, device_line& line) {
    line = device_line();
    line.name_ = path;
    const auto failure = [&](const std::string& reason) {
        line.close();
        return line_failure{path + ": " + reason, 2};
    };
    // Non-blocking: a modem line waiting for carrier must not hold the open, and the
    // device waits on the descriptor with poll anyway.
    line.fd_ = unique_fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!line.fd_) {
        return failure(system_reason());
    }
    if (!::isatty(line.fd())) {
        return failure("not a tty");
    }
    if (::flock(line.fd(), LOCK_EX | LOCK_NB) != 0) {
        return failure(errno == EWOULDBLOCK ? "in use by another program" : system_reason());
    }
    if (::ioctl(line.fd(), TIOCEXCL) != 0) {
        return failure(system_reason());
    }
    termios settings{};
    if (::tcgetattr(line.fd(), &settings) != 0) {
        return failure(system_reason());
    }
    line.saved_ = settings;
    make_raw_9600_8n1(settings);
    if (::tcsetattr(line.fd(), TCSANOW, &settings) != 0) {
        return failure(system_reason());
    }
    termios got{};
    if (::tcgetattr(line.fd(), &got) != 0) {
        return failure(system_reason());
    }
    if (!took_raw_9600_8n1(got)) {
        return failure("the line does not take raw 9600 8N1");
    }
    // A pseudo-terminal has no modem lines and says so (ENOTTY, EINVAL); a line that has
    // them is the device's only way to say it is there.
    int modem_lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(line.fd(), TIOCMBIS, &modem_lines);
    return std::nullopt;
}

void device_line::drop_stale_input() {
    if (far_end_) {
        ::tcflush(far_end_.get(), TCIFLUSH);
    }
}

bool device_line::release_far_end() {
    if (!far_end_) {
        return false;
    }
    far_end_.reset();
    return true;
}

std::optional<std::string> port_link::make(const std::string& path, const std::string& port) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        struct stat target {};
        if (::stat(path.c_str(), &target) == 0 && S_ISCHR(target.st_mode)) {
            char name[256] = {};
            [[maybe_unused]] const ssize_t n = ::readlink(path.c_str(), name, sizeof name - 1);
            return "cannot make the link " + path + ": it points to the live port " + name +
                   "; remove it if no simulator runs there";
        }
        ::unlink(path.c_str());
    }
    if (::symlink(port.c_str(), path.c_str()) != 0) {
        return "cannot make the link " + path + ": " + system_reason();
    }
    path_ = path;
    port_ = port;
    return std::nullopt;
}

void port_link::remove() {
    if (path_.empty()) {
        return;
    }
    char target[256] = {};
    const ssize_t n = ::readlink(path_.c_str(), target, sizeof target - 1);
    if (n > 0 && port_ == std::string(target, static_cast<std::size_t>(n))) {
        ::unlink(path_.c_str());
    }
    path_.clear();
}

void device_line::close() {
    far_end_.reset();
    if (fd_ && saved_) {
        ::tcdrain(fd_.get());
        ::tcsetattr(fd_.get(), TCSANOW, &*saved_);
        ::ioctl(fd_.get(), TIOCNXCL);
    }
    saved_.reset();
    fd_.reset();
}

} // namespace flashline::sim
