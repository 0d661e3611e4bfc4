/*
 * Defines C library calls in the test program itself, so that its calls bind here first. Each
 * function checks whether the call concerns the chosen tty or the scripted descriptor, plays the
 * set behaviour if so, and otherwise hands the call on. The settings are plain globals without
 * locking, and counters and scripts keep their position until a test resets them.
 */
#include "libc_stand_ins.hpp"

#ifdef __linux__

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testing_support {

dev_t fake_serial_tty = 0;
int fake_serial_flags = 0;
unsigned long fake_request = 0;
int fake_result = 0;
int fake_errno = 0;
unsigned long raise_after = 0;
int raise_signal = 0;
void (*fake_partial_take)(termios&) = nullptr;
int fake_failing_settings_call = 0;
int settings_calls = 0;
int scripted_fd = -1;
call_script read_script;
call_script write_script;
call_script poll_script;
std::string write_taken;

namespace {

bool on_fake_tty(int fd) {
    struct stat info {};
    // Compares the device number, so any descriptor open on that tty matches. The value 0 turns
    // the check off.
    return fake_serial_tty != 0 && ::fstat(fd, &info) == 0 && info.st_rdev == fake_serial_tty;
}

bool settings_call_fails(int fd) {
    // The order matters: calls on other descriptors are not counted. With the failing call set to
    // 3, the third fails and the fourth goes through again.
    if (!on_fake_tty(fd) || ++settings_calls != fake_failing_settings_call) {
        return false;
    }
    errno = EIO;
    return true;
}

} // namespace

} // namespace testing_support

using namespace testing_support;

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list rest;
    va_start(rest, request);
    void* argument = va_arg(rest, void*);
    va_end(rest);
    int result = 0;
    if (fake_request != 0 && request == fake_request && on_fake_tty(fd)) {
        errno = fake_errno;
        result = fake_result;
    } else if (request == TIOCGSERIAL && on_fake_tty(fd)) {
        *static_cast<serial_struct*>(argument) = serial_struct{};
        static_cast<serial_struct*>(argument)->flags = fake_serial_flags;
    } else if (request == TIOCSSERIAL && on_fake_tty(fd)) {
        fake_serial_flags = static_cast<serial_struct*>(argument)->flags;
        std::fprintf(stderr, "driver flags 0x%x\n", static_cast<unsigned>(fake_serial_flags));
    } else {
        // Goes to the kernel directly, as calling ioctl by name would end up here again.
        result = static_cast<int>(::syscall(SYS_ioctl, fd, request, argument));
    }
    // Comes after the request took effect but before the caller sees its result.
    if (raise_after != 0 && request == raise_after) {
        ::raise(raise_signal);
    }
    return result;
}

extern "C" int tcgetattr(int fd, termios* settings) noexcept {
    using call = int (*)(int, termios*);
    // RTLD_NEXT finds the definition behind this one, the C library's; the static keeps it after
    // the first call.
    static const auto kernel = reinterpret_cast<call>(::dlsym(RTLD_NEXT, "tcgetattr"));
    return settings_call_fails(fd) ? -1 : kernel(fd, settings);
}

extern "C" int tcsetattr(int fd, int action, const termios* settings) noexcept {
    using call = int (*)(int, int, const termios*);
    static const auto kernel = reinterpret_cast<call>(::dlsym(RTLD_NEXT, "tcsetattr"));
    if (settings_call_fails(fd)) {
        return -1;
    }
    // Works on a copy, so the caller's settings stay as asked and only a read-back shows what was
    // dropped.
    termios taken = *settings;
    if (fake_partial_take != nullptr && on_fake_tty(fd)) {
        fake_partial_take(taken);
    }
    return kernel(fd, action, &taken);
}

extern "C" ssize_t read(int fd, void* buffer, std::size_t n) {
    if (fd != scripted_fd || !read_script.active()) {
        return ::syscall(SYS_read, fd, buffer, n);
    }
    const call_step step = read_script.take();
    // A negative result becomes 0 before the cast, which would otherwise turn it into a huge size;
    // a failed read then leaves the buffer alone.
    const auto got = static_cast<std::size_t>(std::max(step.result, 0L));
    std::memset(buffer, 'K', std::min(got, n));
    return step.result < 0 ? -1 : static_cast<ssize_t>(std::min(got, n));
}

extern "C" ssize_t write(int fd, const void* data, std::size_t n) {
    if (fd != scripted_fd || !write_script.active()) {
        return ::syscall(SYS_write, fd, data, n);
    }
    const call_step step = write_script.take();
    if (step.result < 0) {
        return -1;
    }
    // Never takes more than offered: a step of 100 on a write of 10 takes 10.
    const std::size_t taken = std::min<std::size_t>(step.result, n);
    write_taken.append(static_cast<const char*>(data), taken);
    return static_cast<ssize_t>(taken);
}

// The C library declares the entries write-only, which they are not: poll reads each one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
extern "C" int poll(pollfd* entries, nfds_t count, int timeout_ms) {
    // Only a poll of the scripted descriptor alone is played.
    if (count != 1 || entries[0].fd != scripted_fd || !poll_script.active()) {
        // Splits milliseconds for ppoll: 1500 becomes 1 s and 500000000 ns. A negative time-out
        // passes no limit and waits for good.
        timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
        return static_cast<int>(
            ::syscall(SYS_ppoll, entries, count, timeout_ms < 0 ? nullptr : &limit, nullptr, 8));
    }
    const call_step step = poll_script.take();
    if (step.result < 0) {
        return -1;
    }
    entries[0].revents = static_cast<short>(step.result);
    // Returns the number of ready entries, not the events; a step of 0 plays a time-out.
    return step.result != 0 ? 1 : 0;
}
#pragma GCC diagnostic pop

#endif
