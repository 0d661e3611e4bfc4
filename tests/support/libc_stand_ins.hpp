// Stand-ins for the C library's ioctl, tcgetattr, tcsetattr, read, write and poll, for a
// test program that links them (Linux only): what a UART, a USB adapter or a failing
// driver does and a pty never does, played on a pty the test chose. With nothing set
// below, every call goes to the kernel as before.
#pragma once

#ifdef __linux__

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

namespace testing_support {

// A pty has no driver flags; a UART has, and a memory-mapped one has the top bit set.
// The port layer's ioctl calls land in the stand-in: on the tty of fake_serial_tty,
// TIOCGSERIAL and TIOCSSERIAL act on fake_serial_flags and each flags word set is
// printed on the standard error, and the request fake_request answers fake_result with
// errno set to fake_errno; every other call goes to the kernel. raise_after, when not 0,
// raises the signal right after that request went through, as a signal at the worst
// moment.
extern dev_t fake_serial_tty;
extern int fake_serial_flags;
extern unsigned long fake_request;
extern int fake_result;
extern int fake_errno;
extern unsigned long raise_after;
extern int raise_signal;

// A driver that takes line settings only in part: on the tty of fake_serial_tty,
// tcsetattr changes the settings it is given by this before they go to the kernel.
extern void (*fake_partial_take)(termios&);

// The line-settings calls on that tty, tcgetattr and tcsetattr, counted together from 1
// (an open makes three: the settings as found, the change, the read-back): the one
// numbered fake_failing_settings_call fails with EIO.
extern int fake_failing_settings_call;
extern int settings_calls;

// While scripted_fd is the port's descriptor, each read, write and poll of it takes the
// next step of its script, the last step again once the script has run out; an empty
// script leaves the call to the kernel. A step's result is the call's, with errno set to
// the step's error unless that is 0 (a call that succeeds leaves errno as an earlier
// call left it); a read of n bytes delivers n times 'K', a poll's result is the events it
// reports; a write of n bytes takes that many of what it is given, and write_taken
// collects them.
struct call_step {
    long result;
    int error;
};

struct call_script {
    std::vector<call_step> steps;
    std::size_t next = 0;

    bool active() const {
        return !steps.empty();
    }
    call_step take() {
        const call_step step = steps[std::min(next, steps.size() - 1)];
        ++next;
        if (step.error != 0) {
            errno = step.error;
        }
        return step;
    }
};

extern int scripted_fd;
extern call_script read_script;
extern call_script write_script;
extern call_script poll_script;
extern std::string write_taken;

} // namespace testing_support

#endif
