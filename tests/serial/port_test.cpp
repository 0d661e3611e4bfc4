// The port layer on a pseudo-terminal pair: the test holds the master end, the port
// under test opens the slave end by name, as flashline opens a device.
#include "serial/port.hpp"

#include "serial/system_files_posix.hpp"

#include "libc_stand_ins.hpp"
#include "pty_pair.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef __linux__
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <linux/serial.h>
#endif

using namespace flashline;
using testing::ExitedWithCode;
using testing_support::pty_pair;

#ifdef __linux__
using testing_support::call_step;
using testing_support::fake_errno;
using testing_support::fake_failing_settings_call;
using testing_support::fake_partial_take;
using testing_support::fake_request;
using testing_support::fake_result;
using testing_support::fake_serial_flags;
using testing_support::fake_serial_tty;
using testing_support::poll_script;
using testing_support::raise_after;
using testing_support::raise_signal;
using testing_support::read_script;
using testing_support::scripted_fd;
using testing_support::settings_calls;
using testing_support::write_script;
using testing_support::write_taken;

// How often the process list under proc_root has been read: each time is one look
// through every process's descriptors for a holder of the port.
int proc_looks = 0;

extern "C" DIR* opendir(const char* name) {
    using call = DIR* (*)(const char*);
    static const auto system = reinterpret_cast<call>(::dlsym(RTLD_NEXT, "opendir"));
    if (std::strcmp(name, proc_root) == 0) {
        ++proc_looks;
    }
    return system(name);
}
#endif

namespace {

using steady = std::chrono::steady_clock;

serial_port open_slave(const pty_pair& pty) {
    port_name = pty.slave_name().c_str();
    return open_port();
}

// A second descriptor of the slave, for looking at the tty behind the port's back.
int open_probe(const pty_pair& pty) {
    const int fd = ::open(pty.slave_name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + pty.slave_name());
    }
    return fd;
}

#ifdef TIOCGEXCL
// Expects the tty's exclusive-use flag cleared. qemu-user passes no TIOCGEXCL on and
// answers ENOSYS, which the kernel itself never gives for an ioctl: there the flag
// cannot be read, and the release is shown natively.
void expect_not_exclusive(int fd) {
    int exclusive = -1;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0) {
        EXPECT_EQ(errno, ENOSYS) << "TIOCGEXCL failed";
        return;
    }
    EXPECT_EQ(exclusive, 0);
}
#endif

double ms_since(steady::time_point start) {
    return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

// Sets the tty to what a user may have left on it: a cooked line with flow control,
// parity, two stop bits at 115200 and unusual control characters. Returns the settings
// as the tty holds them (a pty keeps 8 bits without parity whatever it is told).
termios set_found_settings(int probe) {
    termios before{};
    if (::tcgetattr(probe, &before) != 0) {
        throw std::runtime_error("tcgetattr failed");
    }
    before.c_iflag |= ICRNL | INLCR | IXON | IXOFF | IXANY;
    before.c_oflag |= OPOST | ONLCR;
    before.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    before.c_cflag = (before.c_cflag & ~(CSIZE | CLOCAL | CREAD)) | CS7 | PARENB | CSTOPB | CRTSCTS;
    before.c_cc[VSTART] = 0x01;
    before.c_cc[VSTOP] = 0x02;
    before.c_cc[VINTR] = 0x05;
    // A read that waits a tenth of a second and may return nothing, as a program before
    // may have left it.
    before.c_cc[VMIN] = 0;
    before.c_cc[VTIME] = 1;
    ::cfsetispeed(&before, B115200);
    ::cfsetospeed(&before, B115200);
    termios held{};
    if (::tcsetattr(probe, TCSANOW, &before) != 0 || ::tcgetattr(probe, &held) != 0) {
        throw std::runtime_error("tcsetattr failed");
    }
    return held;
}

// The port given back as it was found: every flag word, both speeds, every character.
void expect_settings(int probe, const termios& want, const std::string& when) {
    termios got{};
    ASSERT_EQ(::tcgetattr(probe, &got), 0);
    EXPECT_EQ(got.c_iflag, want.c_iflag) << when;
    EXPECT_EQ(got.c_oflag, want.c_oflag) << when;
    EXPECT_EQ(got.c_lflag, want.c_lflag) << when;
    EXPECT_EQ(got.c_cflag, want.c_cflag) << when;
    EXPECT_EQ(::cfgetispeed(&got), ::cfgetispeed(&want)) << when;
    EXPECT_EQ(::cfgetospeed(&got), ::cfgetospeed(&want)) << when;
    EXPECT_EQ(std::string(got.c_cc, got.c_cc + NCCS), std::string(want.c_cc, want.c_cc + NCCS))
        << when;
}

#ifdef TIOCGEXCL
// The tty's exclusive flag, seen through another descriptor; root passes the flag at the
// open, so the tests look at it directly.
int exclusive_flag(int probe) {
    int exclusive = -1;
    return ::ioctl(probe, TIOCGEXCL, &exclusive) == 0 ? exclusive : -1;
}
#endif

TEST(SerialPort, LineSettingsAfterOpenAndGivenBackAtClose) {
    pty_pair pty;
    const int probe = open_probe(pty);
    // Every setting has to change, and the characters must stay.
    const termios before = set_found_settings(probe);

    serial_port port = open_slave(pty);
    termios after{};
    ASSERT_EQ(::tcgetattr(probe, &after), 0);
    struct row {
        const char* name;
        unsigned long got;
        unsigned long want;
    };
    const row rows[] = {
        {"canonical mode", after.c_lflag & ICANON, 0},
        {"echo", after.c_lflag & ECHO, 0},
        {"signal characters", after.c_lflag & ISIG, 0},
        {"extended input processing", after.c_lflag & IEXTEN, 0},
        {"CR/LF translation", after.c_iflag & (ICRNL | INLCR | IGNCR), 0},
        {"output processing", after.c_oflag & OPOST, 0},
        {"software flow control", after.c_iflag & (IXON | IXOFF | IXANY), 0},
        {"hardware flow control", after.c_cflag & CRTSCTS, 0},
        {"8 data bits", after.c_cflag & CSIZE, CS8},
        {"no parity", after.c_cflag & PARENB, 0},
        {"one stop bit", after.c_cflag & CSTOPB, 0},
        {"local line, receiver on", after.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD},
        {"input speed", ::cfgetispeed(&after), B9600},
        {"output speed", ::cfgetospeed(&after), B9600},
        {"a read waits for one byte", after.c_cc[VMIN], 1},
        {"with no time limit", after.c_cc[VTIME], 0},
        {"XON character kept", after.c_cc[VSTART], 0x01},
        {"XOFF character kept", after.c_cc[VSTOP], 0x02},
        {"interrupt character kept", after.c_cc[VINTR], 0x05},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.got, r.want) << r.name;
    }
    close_port(port);
    expect_settings(probe, before, "after close");
    ::close(probe);
}

TEST(SerialPort, OpenDiscardsWhatAnEarlierRunLeftWaiting) {
    // An answer to a record of an interrupted run, waiting on the line: read as the reply
    // to the flash request it would end the next run.
    pty_pair pty;
    const int probe = open_probe(pty);
    ASSERT_EQ(::write(pty.master(), "OK1\r\n", 5), 5);
    pollfd waiting{probe, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
    serial_port port = open_slave(pty);
    set_port_timeouts(port, 0);
    char got[8];
    EXPECT_EQ(read_port(port, got, sizeof got), 0);
    // What arrives after the open is the device's and stays.
    ASSERT_EQ(::write(pty.master(), "$", 1), 1);
    set_port_timeouts(port, 1000);
    EXPECT_EQ(read_port(port, got, sizeof got), 1);
    EXPECT_EQ(got[0], '$');
    close_port(port);
    ::close(probe);
}

// Another program holds the port: the open fails with the system's line, and the port is
// left as that program has it. Whoever the test runs as: root passes the exclusive flag
// at the open and fails at the lock or at the flag's look.
TEST(SerialPortDeathTest, PortHeldElsewhereFailsAtTheOpenAndIsLeftAlone) {
    const std::string busy = ::geteuid() == 0 ? "error 11: Resource temporarily unavailable"
                                              : "error 16: Device or resource busy";
    // The only holder, this test program, also holds the pty's master: it is the device's
    // side, which is not blamed.
    const std::string unseen = "another program has the port open: a terminal program, a "
                               "serial monitor, an IDE; close it and run again\n";
    const std::string left_claimed =
        "or a run that was killed \\(kill -9\\) left the port claimed: it stays so while the "
        "port's other end is open; restart the program there, or unplug the adapter and plug "
        "it in again\n";
    const std::string holder = unseen + (::geteuid() == 0 ? "" : left_claimed) + "$";
    {
        SCOPED_TRACE("another flashline");
        pty_pair pty;
        const int probe = open_probe(pty);
        serial_port port = open_slave(pty);
        EXPECT_EXIT(open_port(), ExitedWithCode(1),
                    "^" + pty.slave_name() + ": " + busy + "\n" + holder);
        close_port(port);
#ifdef TIOCGEXCL
        // The probe keeps the tty open, as the simulator does.
        expect_not_exclusive(probe);
#endif
        EXPECT_EXIT(
            {
                open_port();
                std::exit(0);
            },
            ExitedWithCode(0), "^$");
        ::close(probe);
    }
#ifdef TIOCGEXCL
    {
        SCOPED_TRACE("another program's exclusive use, without a lock");
        pty_pair pty;
        const int probe = open_probe(pty);
        const termios before = set_found_settings(probe);
        ASSERT_EQ(::ioctl(probe, TIOCEXCL), 0);
        // Root is refused only on what TIOCGEXCL shows, and qemu-user cannot pass that
        // call on: there only an ordinary user's open shows the refusal.
        if (::geteuid() == 0 && exclusive_flag(probe) < 0) {
            ::close(probe);
            return;
        }
        port_name = pty.slave_name().c_str();
        EXPECT_EXIT(open_port(), ExitedWithCode(1),
                    "^" + pty.slave_name() + ": error 16: Device or resource busy\n" + unseen +
                        left_claimed + "$");
        EXPECT_EQ(exclusive_flag(probe), 1);
        expect_settings(probe, before, "after the refused open");
        pollfd written{pty.master(), POLLIN, 0};
        EXPECT_EQ(::poll(&written, 1, 0), 0) << "nothing may be written";
        ::close(probe);
    }
#endif
}

// A run killed before it could give the port back leaves the tty's exclusive claim for as
// long as the tty stays open elsewhere (the simulator keeps its pty): the next run, root's
// too, is refused with no holder to be seen, and is told what may have happened.
TEST(SerialPortDeathTest, ClaimLeftByAKilledRunIsExplained) {
    pty_pair pty;
    const int probe = open_probe(pty);
    EXPECT_EXIT(
        {
            open_slave(pty);
            ::raise(SIGKILL);
        },
        testing::KilledBySignal(SIGKILL), "");
#ifdef TIOCGEXCL
    // Root is refused only on what TIOCGEXCL shows, which qemu-user cannot pass on.
    if (::geteuid() == 0 && exclusive_flag(probe) < 0) {
        ::close(probe);
        return;
    }
#endif
    EXPECT_EXIT(open_slave(pty), ExitedWithCode(1),
                "^" + pty.slave_name() +
                    ": error 16: Device or resource busy\n"
                    "another program has the port open: a terminal program, a serial monitor, "
                    "an IDE; close it and run again\n"
                    "or a run that was killed \\(kill -9\\) left the port claimed: it stays so "
                    "while the port's other end is open; restart the program there, or unplug "
                    "the adapter and plug it in again\n$");
    ::close(probe);
}

#ifdef __linux__
// One look through the processes a run, refused or not: a holder that left between two
// looks would be refused without its name. The processes are a fake /proc's, in which
// the holder's descriptor leads to the pty.
TEST(SerialPortDeathTest, OneLookForHoldersARun) {
    const std::string unseen = "another program has the port open: a terminal program, a "
                               "serial monitor, an IDE; close it and run again\n"
                               "or a run that was killed \\(kill -9\\) left the port "
                               "claimed: it stays so while the port's other end is open; "
                               "restart the program there, or unplug the adapter and plug it "
                               "in again\n";
    struct row {
        const char* name;
        bool holder;
        bool claimed; // the probe holds the exclusive claim, as a killed run leaves it
        int status;
        std::string err; // after the system's line, when the open fails
    };
    const row rows[] = {
        {"a holder to name", true, false, 1, "held by process 1234 \\(picocom\\)\n"},
        {"claimed, no holder to be seen", false, true, 1, unseen},
        {"a free port", false, false, 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        pty_pair pty;
        const int probe = open_probe(pty);
        testing_support::temp_file proc("");
        if (r.holder) {
            std::filesystem::create_directories(proc.folder() + "/1234/fd");
            std::ofstream(proc.folder() + "/1234/comm") << "picocom\n";
            std::filesystem::create_symlink(pty.slave_name(), proc.folder() + "/1234/fd/3");
        }
        if (r.claimed) {
            ASSERT_EQ(::ioctl(probe, TIOCEXCL), 0);
        }
        if (r.claimed && ::geteuid() == 0 && exclusive_flag(probe) < 0) {
            ::close(probe);
            continue;
        }
        const std::string failed =
            r.status == 0 ? "" : pty.slave_name() + ": error 16: Device or resource busy\n";
        EXPECT_EXIT(
            {
                proc_root = proc.folder().c_str();
                proc_looks = 0;
                std::atexit([] { std::fprintf(stderr, "looks %d\n", proc_looks); });
                open_slave(pty);
                std::exit(0);
            },
            ExitedWithCode(r.status), "^" + failed + r.err + "looks 1\n$");
        ::close(probe);
    }
}
#endif

// SIGQUIT's default action dumps core; the tests want none.
void without_core_dump() {
    const rlimit none{};
    ::setrlimit(RLIMIT_CORE, &none);
}

// Whether the signal, left to its default, ends a process here: qemu-user drops the last
// real-time signals, which it keeps for itself.
bool ends_a_process(int number) {
    const pid_t child = ::fork();
    if (child == 0) {
        without_core_dump();
        ::signal(number, SIG_DFL);
        // The child lives on where the signal is not delivered.
        ::_exit(::raise(number));
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
           WTERMSIG(status) == number;
}

// Every signal whose default action ends the process and that can come from outside it.
TEST(SerialPortDeathTest, SignalsGiveThePortBackAndStillEndTheProcess) {
    const int signals[] = {
        SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT,  SIGUSR1,      SIGUSR2,
        SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,  SIGXFSZ,      SIGPIPE,
#ifdef __linux__
        SIGPWR,  SIGSTKFLT, SIGIO,   SIGRTMIN, SIGRTMIN + 1, SIGRTMAX,
#endif
    };
    for (const int number : signals) {
        if (!ends_a_process(number)) {
            continue;
        }
        pty_pair pty;
        const int probe = open_probe(pty);
        const termios before = set_found_settings(probe);
        EXPECT_EXIT(
            {
                without_core_dump();
                open_slave(pty);
                ::raise(number);
            },
            testing::KilledBySignal(number), "")
            << number;
#ifdef TIOCGEXCL
        SCOPED_TRACE(number);
        expect_not_exclusive(probe);
#endif
        expect_settings(probe, before, "after signal " + std::to_string(number));
        ::close(probe);
    }
}

#ifdef __linux__
// The driver flags of a memory-mapped UART (the top bit set) and the exclusive flag put
// back at close and whenever SIGINT comes: right after the exclusive flag or low latency
// was set, too. The stand-in ioctl above plays the driver. A signal before the port is
// ours gives nothing back: not the port, and not the terminal on standard input, which
// another program holds for exclusive use here.
TEST(SerialPortDeathTest, DriverAndExclusiveFlagsGivenBackWheneverTheSignalComes) {
    constexpr int FOUND_FLAGS = static_cast<int>(0x80000000u);
    const std::string set_and_put_back = "^driver flags 0x80002000\ndriver flags 0x80000000\n$";
    struct row {
        const char* name;
        unsigned long signal_after; // 0: after the open, or after close_port
        bool close_first;
        const char* driver_flags;
    };
    const row rows[] = {
        {"close, then the signal", 0, true, set_and_put_back.c_str()},
        {"the signal after the open", 0, false, set_and_put_back.c_str()},
        {"the signal before the claim", TIOCGEXCL, false, "^$"},
        {"the signal once the exclusive flag is set", TIOCEXCL, false, "^$"},
        {"the signal once low latency is set", TIOCSSERIAL, false, set_and_put_back.c_str()},
    };
    for (const row& r : rows) {
        pty_pair pty;
        const int probe = open_probe(pty);
        const termios before = set_found_settings(probe);
        struct stat info {};
        ASSERT_EQ(::stat(pty.slave_name().c_str(), &info), 0);
        fake_serial_tty = info.st_rdev;
        fake_serial_flags = FOUND_FLAGS;
        port_name = pty.slave_name().c_str();
        pty_pair terminal;
        const int input = open_probe(terminal);
        ASSERT_EQ(::ioctl(input, TIOCEXCL), 0);
        EXPECT_EXIT(
            {
                ::dup2(input, 0);
                raise_after = r.signal_after;
                raise_signal = SIGINT;
                serial_port port = open_port();
                if (r.close_first) {
                    close_port(port);
                }
                ::raise(SIGINT);
            },
            testing::KilledBySignal(SIGINT), r.driver_flags)
            << r.name;
        fake_serial_tty = 0;
#ifdef TIOCGEXCL
        SCOPED_TRACE(r.name);
        expect_not_exclusive(probe);
        const int input_exclusive = exclusive_flag(input);
        EXPECT_TRUE(input_exclusive == 1 || input_exclusive < 0) << "the terminal's claim lifted";
#endif
        expect_settings(probe, before, r.name);
        ::ioctl(input, TIOCNXCL);
        ::close(input);
        ::close(probe);
    }
}
#endif

TEST(SerialPortDeathTest, SetupFailuresAreReportedAndEndTheProcess) {
    // A port that is not there: the system's line and the explanation, and nothing after
    // them (on a machine without serial ports, for a fixed explanation).
    port_name = "/nonexistent/ttyUSB0";
    EXPECT_EXIT(
        {
            sysfs_root = "/nonexistent";
            open_port();
        },
        ExitedWithCode(1),
        "^/nonexistent/ttyUSB0: error 2: No such file or directory\n"
        "no serial ports found: check the cable and that the board is powered\n$");

    port_name = "/dev/null";
    EXPECT_EXIT(open_port(), ExitedWithCode(1),
                "^SetCommState: error 25: Inappropriate ioctl for device\n$");

    serial_port stale;
    stale.fd = ::open("/dev/null", O_RDONLY);
    ::close(stale.fd);
    EXPECT_EXIT(set_port_timeouts(stale, 0), ExitedWithCode(1),
                "^SetCommTimeouts: error 9: Bad file descriptor\n$");
}

TEST(SerialPort, ReadProfiles) {
    struct row {
        const char* name;
        unsigned read_constant;
        bool byte_sent;
        int count;
        double min_ms;
        double max_ms;
    };
    const row rows[] = {
        {"reply wait, byte sent", 1000, true, 1, 0, 500},
        {"reply wait, silence", 1000, false, 0, 900, 3000},
        {"polling, byte received", 0, true, 1, 0, 200},
        {"polling, silence", 0, false, 0, 0, 200},
    };
    pty_pair pty;
    serial_port port = open_slave(pty);
    for (const row& r : rows) {
        set_port_timeouts(port, r.read_constant);
        if (r.byte_sent) {
            ASSERT_EQ(::write(pty.master(), "K", 1), 1);
            if (r.read_constant == 0) {
                wait_for_input(port);
            }
        }
        char got[4] = {};
        const auto start = steady::now();
        const int count = read_port(port, got, sizeof got);
        const double ms = ms_since(start);
        EXPECT_EQ(count, r.count) << r.name;
        EXPECT_GE(ms, r.min_ms) << r.name;
        EXPECT_LT(ms, r.max_ms) << r.name;
        if (r.count == 1) {
            EXPECT_EQ(got[0], 'K') << r.name;
        }
    }
    close_port(port);
}

TEST(SerialPort, WritesGoOutAndGiveUpAtTheDeadline) {
    pty_pair pty;
    serial_port port = open_slave(pty);
    set_port_timeouts(port, 0);
    ASSERT_EQ(write_port(port, "ab", 2), 2);
    pollfd incoming{pty.master(), POLLIN, 0};
    ASSERT_EQ(::poll(&incoming, 1, 5000), 1);
    char got[2] = {};
    ASSERT_EQ(::read(pty.master(), got, sizeof got), 2);
    EXPECT_EQ(std::string(got, 2), "ab");

    // Suspended output stands for a device that takes nothing more; a full pty buffer
    // would not do, since the kernel drains part of it later without waking writers.
    ASSERT_EQ(::tcflow(port.fd, TCOOFF), 0);
    const char fifty[50] = {};
    const auto start = steady::now();
    const int count = write_port(port, fifty, sizeof fifty);
    const double ms = ms_since(start);
    EXPECT_EQ(count, 0);
    EXPECT_GE(ms, 1450) << "10 ms per byte plus 1000 ms";
    EXPECT_LT(ms, 4000);

    // A device that takes bytes again within the deadline gets them all: output started
    // 200 ms into the write, well inside its 1500 ms.
    std::thread restart([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::tcflow(port.fd, TCOON);
    });
    const char ones[50] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                           1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                           1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(write_port(port, ones, sizeof ones), 50);
    restart.join();
    std::string arrived;
    while (arrived.size() < sizeof ones && ::poll(&incoming, 1, 5000) == 1) {
        char chunk[64];
        const ssize_t n = ::read(pty.master(), chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        arrived.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(arrived, std::string(ones, sizeof ones));
    close_port(port);
}

TEST(SerialPortDeathTest, HangUpFailsReadsAndWritesAndEndsTheWait) {
    pty_pair pty;
    serial_port port = open_slave(pty);
    set_port_timeouts(port, 1000);
    pty.close_master();
    EXPECT_EXIT(
        {
            ::alarm(10);
            wait_for_input(port);
            std::exit(0);
        },
        ExitedWithCode(0), "");
    char got[1];
    const auto start = steady::now();
    EXPECT_EQ(read_port(port, got, sizeof got), -1);
    EXPECT_LT(ms_since(start), 500) << "a hung-up line must not wait out the profile";
    EXPECT_EQ(write_port(port, "x", 1), -1);
    close_port(port);
}

#ifdef __linux__
// A build that waits with select, as macOS does, makes no poll for the stand-ins to answer.
#ifndef FLASHLINE_WAIT_WITH_SELECT
// The port's calls disagreeing with poll, as USB adapters and UARTs can and a pty never
// does, through the stand-ins above. A read waits for the reply profile of 1000 ms, or
// 100 ms where it must wait its deadline out.
TEST(SerialPort, CallsThatDisagreeWithPoll) {
    constexpr long gone = -1; // a step's result for a failed call
    struct row {
        const char* name;
        bool write;
        std::vector<call_step> polls;
        std::vector<call_step> calls; // the reads or the writes
        unsigned read_constant;
        int result;
        double min_ms;
    };
    const row rows[] = {
        {"readable, yet a read of 0: the adapter hung up (errno from an earlier read)",
         false,
         {{POLLIN, 0}},
         {{0, EAGAIN}},
         1000,
         -1,
         0},
        {"readable, nothing to read, then a byte",
         false,
         {{POLLIN, 0}},
         {{gone, EAGAIN}, {1, 0}},
         1000,
         1,
         0},
        {"readable, nothing to read until the deadline",
         false,
         {{POLLIN, 0}},
         {{gone, EAGAIN}},
         100,
         0,
         90},
        {"hang-up, nothing to read", false, {{POLLIN | POLLHUP, 0}}, {{gone, EAGAIN}}, 1000, -1, 0},
        {"error, nothing to read", false, {{POLLERR, 0}}, {{gone, EAGAIN}}, 1000, -1, 0},
        {"the wait for writing fails", true, {{gone, ENOMEM}}, {{gone, EAGAIN}}, 0, -1, 0},
        {"hang-up while waiting to write",
         true,
         {{POLLOUT | POLLHUP, 0}},
         {{gone, EAGAIN}},
         0,
         -1,
         0},
        {"error while waiting to write", true, {{POLLERR, 0}}, {{gone, EAGAIN}}, 0, -1, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        pty_pair pty;
        serial_port port = open_slave(pty);
        set_port_timeouts(port, r.read_constant);
        scripted_fd = port.fd;
        poll_script = {r.polls};
        (r.write ? write_script : read_script) = {r.calls};
        char got[4] = {};
        const auto start = steady::now();
        const int result =
            r.write ? write_port(port, "abcd", sizeof got) : read_port(port, got, sizeof got);
        const double ms = ms_since(start);
        scripted_fd = -1;
        poll_script = read_script = write_script = {};
        EXPECT_EQ(result, r.result);
        EXPECT_GE(ms, r.min_ms);
        EXPECT_LT(ms, 500) << "a line that failed must not wait out the profile";
        if (!r.write) {
            EXPECT_EQ(std::string(got, sizeof got), std::string(std::max(result, 0), 'K') +
                                                        std::string(4 - std::max(result, 0), '\0'));
        }
        close_port(port);
    }
}
#endif

// A driver that takes a line in parts, as a UART's small transmit buffer does: each write
// goes on where the last one stopped, and nothing after the line's end goes out.
TEST(SerialPort, LineTakenInPartsGoesOutOnce) {
    constexpr long all = 0x7FFF; // takes everything it is given
    struct row {
        const char* name;
        std::vector<call_step> writes;
        std::vector<call_step> polls;
    };
    const row rows[] = {
        {"three bytes, then the rest", {{3, 0}, {all, 0}}, {}},
        {"three bytes, a wait for room, then the rest",
         {{3, 0}, {-1, EAGAIN}, {all, 0}},
         {{POLLOUT, 0}}},
    };
    const std::string line = ":10000000000102030405060708090A0B0C0D0E0F78\r\n";
    const std::string memory = line + "what lies after the line";
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        pty_pair pty;
        serial_port port = open_slave(pty);
        set_port_timeouts(port, 0);
        scripted_fd = port.fd;
        write_script = {r.writes};
        poll_script = {r.polls};
        write_taken.clear();
        const int result = write_port(port, memory.data(), line.size());
        scripted_fd = -1;
        poll_script = write_script = {};
        EXPECT_EQ(result, static_cast<int>(line.size()));
        EXPECT_EQ(write_taken, line);
        close_port(port);
    }
}

// Only bytes waiting count as input: poll wakes for a line that hung up as well, and a
// wait that ran out says nothing of a byte that came after it.
TEST(SerialPort, InputArrivesOnlyWithBytesWaiting) {
    struct row {
        const char* name;
        std::string sent;             // by the device, before the look
        std::vector<call_step> polls; // empty: the kernel's poll
        bool hang_up;
        bool arrives;
    };
    const row rows[] = {
        {"nothing sent", "", {}, false, false},
        {"one byte", "K", {}, false, true},
        {"a line", "OK1\r\n", {}, false, true},
        {"the line hung up", "", {}, true, false},
        {"poll reports a hang-up, FIONREAD finds nothing queued", "", {{POLLHUP, 0}}, false, false},
        {"the wait ran out, a byte came after it", "K", {{0, 0}}, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
#ifdef FLASHLINE_WAIT_WITH_SELECT
        if (!r.polls.empty()) {
            continue; // a build that waits with select makes no poll to script
        }
#endif
        pty_pair pty;
        serial_port port = open_slave(pty);
        set_port_timeouts(port, 0);
        if (!r.sent.empty()) {
            ASSERT_EQ(::write(pty.master(), r.sent.data(), r.sent.size()),
                      static_cast<ssize_t>(r.sent.size()));
            // A pty hands a write on to the other side in one piece: once there is
            // input, all of it is queued.
            pollfd readable{port.fd, POLLIN, 0};
            ASSERT_EQ(::poll(&readable, 1, 10000), 1);
            int queued = 0;
            ASSERT_EQ(::ioctl(port.fd, FIONREAD, &queued), 0);
            ASSERT_EQ(queued, static_cast<int>(r.sent.size()));
        }
        if (r.hang_up) {
            pty.close_master();
        }
        scripted_fd = port.fd;
        poll_script = {r.polls};
        EXPECT_EQ(input_arrives(port, r.arrives || r.hang_up ? 5000 : 100), r.arrives);
        scripted_fd = -1;
        poll_script = {};
        close_port(port);
    }
}

// Setup on a UART, through the stand-ins: the modem lines and the exclusive flag
// answered as a driver may, and line settings that took only in part. Whatever the
// outcome, the port is given back as it was found.
TEST(SerialPortDeathTest, SetupAsAUartAnswers) {
    const std::string invalid = "SetCommState: error 22: Invalid argument\n$";
    const std::string failed_call = "SetCommState: error 5: Input/output error\n$";
    struct row {
        const char* name;
        unsigned long request; // answered with result and errno; 0: none
        int result;
        int error;
        void (*partial_take)(termios&);
        int failing_settings_call;
        int status;
        std::string err; // PORT: the port's name
    };
    const row rows[] = {
        {"modem lines raised, errno left from an earlier call", TIOCMBIS, 0, EIO, nullptr, 0, 0,
         "$"},
        {"modem lines unknown to the driver (EINVAL)", TIOCMBIS, -1, EINVAL, nullptr, 0, 0, "$"},
        {"modem lines refused", TIOCMBIS, -1, EIO, nullptr, 0, 1, failed_call},
        {"exclusive use unknown to the driver (EINVAL)", TIOCEXCL, -1, EINVAL, nullptr, 0, 0, "$"},
        {"exclusive use unknown to the driver (ENOTTY)", TIOCEXCL, -1, ENOTTY, nullptr, 0, 0, "$"},
        {"exclusive use refused", TIOCEXCL, -1, EIO, nullptr, 0, 1,
         "PORT: error 5: Input/output error\n$"},
        {"canonical mode still set", 0, 0, 0, [](termios& t) { t.c_lflag |= ICANON; }, 0, 1,
         invalid},
        {"VTIME not 0", 0, 0, 0, [](termios& t) { t.c_cc[VTIME] = 1; }, 0, 1, invalid},
        {"the change of the line settings fails", 0, 0, 0, nullptr, 2, 1, failed_call},
        {"their read-back fails", 0, 0, 0, nullptr, 3, 1, failed_call},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        pty_pair pty;
        const int probe = open_probe(pty);
        // Canonical mode and VTIME 1 already: what the partial takes keep is as found.
        const termios before = set_found_settings(probe);
        struct stat info {};
        ASSERT_EQ(::stat(pty.slave_name().c_str(), &info), 0);
        port_name = pty.slave_name().c_str();
        std::string err = r.err;
        if (err.rfind("PORT", 0) == 0) {
            err.replace(0, 4, pty.slave_name());
        }
        EXPECT_EXIT(
            {
                fake_serial_tty = info.st_rdev;
                // Low latency already on: the driver flags are left alone.
                fake_serial_flags = ASYNC_LOW_LATENCY;
                fake_request = r.request;
                fake_result = r.result;
                fake_errno = r.error;
                fake_partial_take = r.partial_take;
                fake_failing_settings_call = r.failing_settings_call;
                settings_calls = 0;
                serial_port port = open_port();
                close_port(port);
                std::exit(0);
            },
            ExitedWithCode(r.status), "^" + err);
#ifdef TIOCGEXCL
        expect_not_exclusive(probe);
#endif
        expect_settings(probe, before, r.name);
        ::close(probe);
    }
}
#endif

} // namespace
