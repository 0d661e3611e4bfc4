// The port layer on a pseudo-terminal pair: the test holds the master end, the port
// under test opens the slave end by name, as flashline opens a device.
#include "serial/port.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using namespace flashline;
using testing::ExitedWithCode;

namespace {

using steady = std::chrono::steady_clock;

class pty_pair {
  public:
    pty_pair() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        slave_name_ = ::ptsname(master_);
    }
    ~pty_pair() {
        close_master();
    }
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;

    int master() const {
        return master_;
    }
    const std::string& slave_name() const {
        return slave_name_;
    }
    // Hangs up the slave end, as a pulled USB adapter does.
    void close_master() {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }

  private:
    int master_ = -1;
    std::string slave_name_;
};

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

double ms_since(steady::time_point start) {
    return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

TEST(SerialPort, LineSettingsAfterOpen) {
    pty_pair pty;
    const int probe = open_probe(pty);
    // Start from a cooked line with flow control, parity, two stop bits and unusual
    // control characters: every setting has to change, and the characters must stay.
    termios before{};
    ASSERT_EQ(::tcgetattr(probe, &before), 0);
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
    ASSERT_EQ(::tcsetattr(probe, TCSANOW, &before), 0);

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

TEST(SerialPortDeathTest, PortInUseFailsAtTheOpenUntilClosed) {
    pty_pair pty;
    const int probe = open_probe(pty);
    serial_port port = open_slave(pty);
    // One line: the refusal ends the process there.
    EXPECT_EXIT(open_port(), ExitedWithCode(1),
                "^" + pty.slave_name() + ": error [0-9]+: [^\n]+\n$");
    close_port(port);
#ifdef TIOCGEXCL
    // The probe keeps the tty open, as the simulator does; root ignores the flag, so
    // look at it directly where the system allows.
    int exclusive = -1;
    ASSERT_EQ(::ioctl(probe, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
#endif
    EXPECT_EXIT(
        {
            open_port();
            std::exit(0);
        },
        ExitedWithCode(0), "^$");
    ::close(probe);
}

TEST(SerialPortDeathTest, SignalsReleaseThePortAndStillEndTheProcess) {
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        pty_pair pty;
        const int probe = open_probe(pty);
        port_name = pty.slave_name().c_str();
        EXPECT_EXIT(
            {
                open_port();
                ::raise(number);
            },
            testing::KilledBySignal(number), "")
            << number;
#ifdef TIOCGEXCL
        int exclusive = -1;
        ASSERT_EQ(::ioctl(probe, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 0) << number;
#endif
        ::close(probe);
    }
}

TEST(SerialPortDeathTest, SetupFailuresAreReportedAndEndTheProcess) {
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

} // namespace
