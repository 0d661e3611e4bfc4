// The port on termios (Linux, macOS). The descriptor stays non-blocking for its whole
// life and every wait is a poll against a deadline, so the two read profiles and the
// write time-out are plain arithmetic on one clock rather than VMIN/VTIME, which cannot
// express "give up on a write".
#include "serial/port.hpp"

#include "serial/open_failure.hpp"
#include "serial/tty_posix.hpp"
#include "text/quote.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/serial.h>
#include <sys/sysmacros.h>
#endif

// macOS poll() does not support character devices; select() does.
#if defined(__APPLE__) && !defined(FLASHLINE_WAIT_WITH_SELECT)
#define FLASHLINE_WAIT_WITH_SELECT 1
#endif

namespace flashline {

namespace {

constexpr speed_t BAUD = B9600;
constexpr int WRITE_MS_PER_BYTE = 10;
constexpr int WRITE_CONSTANT_MS = 1000;

constexpr tcflag_t RAW_IFLAG_OFF =
    IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY;
constexpr tcflag_t RAW_OFLAG_OFF = OPOST;
constexpr tcflag_t RAW_LFLAG_OFF = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
constexpr tcflag_t CFLAG_MASK = CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD;
constexpr tcflag_t CFLAG_ON = CS8 | CLOCAL | CREAD;

// What poll adds for a line that has gone away or a descriptor that is no longer open.
constexpr short GONE_EVENTS = POLLHUP | POLLERR | POLLNVAL;

// The labels are the Windows calls' names, SetCommState for the line settings and
// SetCommTimeouts for the time-outs: a failure reads the same on every system, so the
// manual and the tests list one set of messages.
[[noreturn]] void fail_and_exit(serial_port& port, const char* label) {
    report_system_error(label);
    close_port(port);
    std::exit(1);
}

// Milliseconds left until the deadline, rounded up so a wait never ends early.
int ms_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return 0;
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Waits up to timeout_ms (-1: for ever) for the events. Returns the events reported
// (0 when the time ran out) or -1 when the wait itself failed.
int wait_for_events(int fd, short events, int timeout_ms) {
#if FLASHLINE_WAIT_WITH_SELECT
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_SET(fd, (events & POLLIN) ? &readable : &writable);
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int ready =
        ::select(fd + 1, &readable, &writable, nullptr, timeout_ms < 0 ? nullptr : &limit);
    if (ready <= 0) {
        return ready;
    }
    // select cannot tell a hang-up from readiness; the read or write that follows can.
    return events;
#else
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, timeout_ms);
    return ready <= 0 ? ready : entry.revents;
#endif
}

// Waits like wait_for_events, but rides out signals until the deadline (nullptr: none).
int wait_until(int fd, short events, const std::chrono::steady_clock::time_point* deadline) {
    for (;;) {
        const int result = wait_for_events(fd, events, deadline ? ms_until(*deadline) : -1);
        if (result >= 0 || errno != EINTR) {
            return result;
        }
    }
}

// The open port and what it was like before we changed it. close_port and the signal
// handler both read these; only one port is open at a time.
//
// held_fd is the port's descriptor, -1 when none is open. found_line and
// found_serial_flags are the line settings and the driver flags as we found them; each
// is used only when its _saved variable is 1. The driver flags need that second variable
// because any value of theirs is possible: a memory-mapped UART has the top bit set.
//
// Every value is stored before the change it undoes is made, so a signal that comes
// between two steps of the open finds what it needs.
volatile std::sig_atomic_t held_fd = -1;
termios found_line{};
volatile std::sig_atomic_t found_line_saved = 0;
#ifdef __linux__
// Only Linux drivers have such flags.
int found_serial_flags = 0;
#endif
volatile std::sig_atomic_t found_serial_flags_saved = 0;

// Sets a _saved variable to 1 once the value it guards has been stored in full.
void mark_saved(volatile std::sig_atomic_t& saved) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    saved = 1;
}

// Whether another program holds the tty with TIOCEXCL. Root passes that flag at the open,
// so without this look root would flash under that program and, at close, lift its claim.
bool held_exclusively(int fd) {
#ifdef TIOCGEXCL
    int exclusive = 0;
    return ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
#else
    (void)fd;
    return false;
#endif
}

// A port another program holds must fail here, before we touch its settings: flock
// covers programs that lock, TIOCEXCL makes the kernel refuse later opens outright.
// Returns false with errno set; a port we did not claim is left alone.
bool claim_exclusive_use(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    if (held_exclusively(fd)) {
        errno = EBUSY;
        return false;
    }
    held_fd = fd;
    if (::ioctl(fd, TIOCEXCL) == 0 || errno == ENOTTY || errno == EINVAL) {
        return true;
    }
    held_fd = -1;
    return false;
}

void make_raw_9600_8n1(termios& settings) {
    settings.c_iflag &= ~RAW_IFLAG_OFF;
    settings.c_oflag &= ~RAW_OFLAG_OFF;
    settings.c_lflag &= ~RAW_LFLAG_OFF;
    settings.c_cflag = (settings.c_cflag & ~CFLAG_MASK) | CFLAG_ON;
    // With VMIN 0 a non-blocking read of an empty queue returns 0 rather than EAGAIN,
    // which would look like a line that hung up.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    ::cfsetispeed(&settings, BAUD);
    ::cfsetospeed(&settings, BAUD);
}

bool took_effect(const termios& got) {
    return (got.c_iflag & RAW_IFLAG_OFF) == 0 && (got.c_oflag & RAW_OFLAG_OFF) == 0 &&
           (got.c_lflag & RAW_LFLAG_OFF) == 0 && (got.c_cflag & CFLAG_MASK) == CFLAG_ON &&
           got.c_cc[VMIN] == 1 && got.c_cc[VTIME] == 0 && ::cfgetispeed(&got) == BAUD &&
           ::cfgetospeed(&got) == BAUD;
}

// tcsetattr succeeds if any one of the changes took, so the settings are read back.
bool apply_line_settings(int fd) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        return false;
    }
    found_line = settings;
    mark_saved(found_line_saved);
    make_raw_9600_8n1(settings);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        return false;
    }
    termios got{};
    if (::tcgetattr(fd, &got) != 0) {
        return false;
    }
    if (!took_effect(got)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// Pseudo-terminals have no modem lines and say so with ENOTTY or EINVAL.
bool raise_dtr_rts(int fd) {
    const int lines = TIOCM_DTR | TIOCM_RTS;
    return ::ioctl(fd, TIOCMBIS, &lines) == 0 || errno == ENOTTY || errno == EINVAL;
}

#ifdef __linux__
// USB serial adapters hold received bytes back for their latency timer, 16 ms by default
// on FTDI chips, which makes every 5-byte answer late; the low-latency flag brings that
// down to 1 ms where the driver supports it. A driver that refuses (a pty, a UART
// driver without the call, a user it does not trust) is left as it was: the flag only
// makes the run faster.
void set_low_latency(int fd) {
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY) != 0) {
        return;
    }
    found_serial_flags = serial.flags;
    mark_saved(found_serial_flags_saved);
    serial.flags |= ASYNC_LOW_LATENCY;
    if (::ioctl(fd, TIOCSSERIAL, &serial) != 0) {
        found_serial_flags_saved = 0;
    }
}

void restore_serial_flags(int fd) {
    serial_struct serial{};
    if (found_serial_flags_saved && ::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags = found_serial_flags;
        ::ioctl(fd, TIOCSSERIAL, &serial);
    }
}
#else
void set_low_latency(int) {}

void restore_serial_flags(int) {}
#endif

// What close_port undoes, in calls that are safe in a signal handler too: the port is
// given back with the settings it had before the open.
void release_port(int fd) {
    restore_serial_flags(fd);
    if (found_line_saved) {
        ::tcsetattr(fd, TCSANOW, &found_line);
    }
    // The exclusive flag belongs to the tty, not to our descriptor: whoever else keeps
    // the tty open (the simulator keeps its pty) would otherwise hold it for us, and
    // the next flashing would find the port busy.
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
}

// Ctrl-C in the middle of a flashing must not leave the port claimed; the process then
// dies of the signal as it would have, so the shell still sees an interrupted program.
void release_and_die(int number) {
    if (held_fd >= 0) {
        release_port(held_fd);
    }
    ::signal(number, SIG_DFL);
    ::raise(number);
}

// Every signal whose default action ends the process and that comes from outside it:
// Ctrl-C, a kill, a timer or a limit running out, a real-time signal. SIGQUIT, SIGXCPU
// and SIGXFSZ dump core by default, which the handler's raise still brings about once
// the port is given back. Faults of the program itself (SIGSEGV and its kind) keep their
// defaults, for the sanitizers and the debugger.
constexpr int RELEASING_SIGNALS[] = {
    SIGINT,
    SIGTERM,
    SIGHUP,
    SIGQUIT,
    SIGUSR1,
    SIGUSR2,
    SIGALRM,
    SIGVTALRM,
    SIGPROF,
    SIGXCPU,
    SIGXFSZ,
    SIGPIPE,
#ifdef __linux__
    // Their defaults end the process on Linux; elsewhere SIGIO is ignored by default.
    SIGPWR,
    SIGSTKFLT,
    SIGIO,
#endif
};

void release_port_on(int number, const struct sigaction& action) {
    struct sigaction old {};
    // A signal the caller ignores (nohup, a background job) stays ignored.
    if (::sigaction(number, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
        ::sigaction(number, &action, nullptr);
    }
}

void release_port_on_signals() {
    struct sigaction action {};
    action.sa_handler = release_and_die;
    sigfillset(&action.sa_mask);
    for (const int number : RELEASING_SIGNALS) {
        release_port_on(number, action);
    }
#ifdef SIGRTMIN
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
        release_port_on(number, action);
    }
#endif
}

} // namespace

void report_system_error(const char* label) {
    const int code = errno;
    print_name(stderr, label);
    std::fprintf(stderr, ": error %d: %s\n", code, std::strerror(code));
}

void print_device_bytes(std::FILE* stream, const char* text) {
    std::fputs(text, stream);
}

bool has_port_form(const char* name) {
    return std::strncmp(name, "/dev/", 5) == 0;
}

namespace {

// A program that has the port open without a lock or the exclusive flag (cat, a serial
// monitor, a modem manager probing a new adapter) would read the device's answers: the
// run would time out although the device answered, or hang half way. Looked for before
// the open, so its line is not touched either. Returns whether it looked.
bool refuse_if_held_elsewhere() {
    if (!names_serial_port(port_name)) {
        return false;
    }
    // One look through /proc for both the verdict and the names: a holder that left
    // between two looks would be refused without a name.
    const std::string holders = holder_lines(port_name);
    if (!holders.empty()) {
        errno = EBUSY;
        report_system_error(port_name);
        std::fputs(holders.c_str(), stderr);
        std::exit(1);
    }
    return true;
}

// What follows the system's line after a failed open. When the look before the open
// found no holder of a busy port, a second look would cost as much again and, but for a
// program that came in between, find none either.
void explain_failed_open(int code, bool holders_looked_for) {
    if (holders_looked_for && (code == EBUSY || code == EWOULDBLOCK)) {
        explain_unseen_holder(stderr, code);
    } else {
        explain_open_failure(stderr, port_name, code);
    }
}

#ifndef __linux__
// By name: the ttys and call-out devices under /dev.
bool is_tty_device(const char* name) {
    char resolved[PATH_MAX];
    if (::realpath(name, resolved) == nullptr) {
        return false;
    }
    const char* base = std::strrchr(resolved, '/');
    base = base != nullptr ? base + 1 : resolved;
    return std::strncmp(base, "tty", 3) == 0 || std::strncmp(base, "cu.", 3) == 0;
}
#endif

} // namespace

bool names_serial_port(const char* name) {
    // stat opens nothing: an open of a tty can wait for its carrier, and raises DTR.
    struct stat info {};
    if (::stat(name, &info) != 0) {
        return false;
    }
#ifdef __linux__
    return is_tty_node(info);
#else
    return S_ISCHR(info.st_mode) && is_tty_device(name);
#endif
}

void prepare_for_interrupts() {}

serial_port open_port() {
    release_port_on_signals();
    const bool holders_looked_for = refuse_if_held_elsewhere();
    serial_port port;
    port.fd = ::open(port_name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port.fd < 0) {
        const int code = errno;
        report_system_error(port_name);
        explain_failed_open(code, holders_looked_for);
        std::exit(1);
    }
    if (!claim_exclusive_use(port.fd)) {
        const int code = errno;
        report_system_error(port_name);
        // Not close_port: TIOCNXCL would lift the exclusive use of the program that
        // holds the port.
        ::close(port.fd);
        explain_failed_open(code, holders_looked_for);
        std::exit(1);
    }
    if (!apply_line_settings(port.fd) || !raise_dtr_rts(port.fd)) {
        fail_and_exit(port, "SetCommState");
    }
    set_low_latency(port.fd);
    // An earlier run's last answer may still wait in the input (an adapter keeps
    // receiving while the port is closed); read as the reply to the flash request it
    // would end this run. Once the exchange has begun nothing is discarded.
    ::tcflush(port.fd, TCIFLUSH);
    return port;
}

void set_port_timeouts(serial_port& port, unsigned read_constant) {
    // Nothing is handed to the system, so only a descriptor that is no longer ours can
    // refuse.
    if (::fcntl(port.fd, F_GETFL) < 0) {
        fail_and_exit(port, "SetCommTimeouts");
    }
    port.read_constant = read_constant;
}

int read_port(serial_port& port, void* buffer, std::size_t n) {
    if (n == 0) {
        return 0;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(port.read_constant);
    for (;;) {
        const int events = wait_until(port.fd, POLLIN, &deadline);
        if (events <= 0) {
            return events;
        }
        // Read even on a hang-up: bytes that arrived before it are still delivered.
        const ssize_t got = ::read(port.fd, buffer, n);
        if (got > 0) {
            return static_cast<int>(got);
        }
        if (got == 0) {
            // Readable yet empty: the line is gone.
            errno = EIO;
            return -1;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN || (events & GONE_EVENTS) != 0) {
            return -1;
        }
        if (ms_until(deadline) == 0) {
            return 0;
        }
    }
}

int write_port(serial_port& port, const void* data, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(WRITE_MS_PER_BYTE * static_cast<long long>(n) +
                                                    WRITE_CONSTANT_MS);
    const char* bytes = static_cast<const char*>(data);
    std::size_t sent = 0;
    while (sent < n) {
        const ssize_t put = ::write(port.fd, bytes + sent, n - sent);
        if (put > 0) {
            sent += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // Any other refusal, EIO, ENXIO and ENODEV from a vanished device among them,
        // fails the call.
        if (put < 0 && errno != EAGAIN) {
            return -1;
        }
        const int events = wait_until(port.fd, POLLOUT, &deadline);
        if (events < 0) {
            return -1;
        }
        if (events == 0) {
            break;
        }
        if ((events & GONE_EVENTS) != 0) {
            errno = EIO;
            return -1;
        }
    }
    return static_cast<int>(sent);
}

void wait_for_input(const serial_port& port) {
    wait_until(port.fd, POLLIN, nullptr);
}

bool input_arrives(const serial_port& port, unsigned ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (wait_until(port.fd, POLLIN, &deadline) <= 0) {
        return false;
    }
    // A hang-up wakes the wait too; only bytes in the queue count.
    int queued = 0;
    return ::ioctl(port.fd, FIONREAD, &queued) == 0 && queued > 0;
}

void close_port(serial_port& port) {
    if (port.fd < 0) {
        return;
    }
    if (held_fd != port.fd) {
        ::close(port.fd);
        port.fd = -1;
        return;
    }
    release_port(port.fd);
    // Cleared after the release: a signal in between releases the port once more, and
    // on a closed descriptor those calls do nothing.
    held_fd = -1;
    found_line_saved = 0;
    found_serial_flags_saved = 0;
    port.fd = -1;
}

} // namespace flashline
