// The floor under the wire figure: what this machine's kernel takes, with no flasher and
// no simulator logic in the way, for the two waits every paced exchange has.
//
//   bench-wakeup [ROUNDS]      (default 2000)
//
// timer: a sleep until an absolute time 1 ms ahead, as the paced simulator waits for an
//   answer byte's due time; reported is how late the sleeper runs again, once with the
//   timer slack the process was started with and once with the slack at 1 ns; and
//   the same with ppoll on a quiet descriptor and the time left as its time-out, the
//   way the simulator waits.
// pty round trip: one byte written to a pty's master, read by a second process asleep
//   in poll on the raw slave, written back, and read again from the master by the first,
//   also asleep in poll; 1 ms apart, so both sleep as the two programs do between
//   exchanges. The flasher's turnaround, as the simulator's --timing rows measure it,
//   holds one such round trip plus the flasher's own work.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

long long now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

timespec at_ns(long long ns) {
    return timespec{static_cast<time_t>(ns / 1'000'000'000LL),
                    static_cast<long>(ns % 1'000'000'000LL)};
}

void sleep_until(long long ns) {
#ifdef __linux__
    const timespec t = at_ns(ns);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
#else
    // No absolute sleep on the monotonic clock here: the time left, until it is gone.
    for (long long left = ns - now_ns(); left > 0; left = ns - now_ns()) {
        const timespec t = at_ns(left);
        ::nanosleep(&t, nullptr);
    }
#endif
}

void report(const char* what, std::vector<long long> ns) {
    std::sort(ns.begin(), ns.end());
    const auto at = [&](double p) {
        return ns[std::min(ns.size() - 1, static_cast<std::size_t>(p * ns.size()))] / 1000.0;
    };
    std::printf("%-36s median %6.1f us, p90 %6.1f us, p99 %6.1f us, max %7.1f us\n", what, at(0.5),
                at(0.9), at(0.99), ns.back() / 1000.0);
}

std::vector<long long> timer_lateness(int rounds) {
    std::vector<long long> late;
    for (int i = 0; i < rounds; ++i) {
        const long long due = now_ns() + 1'000'000;
        sleep_until(due);
        late.push_back(now_ns() - due);
    }
    return late;
}

// The same wait as the simulator makes it: ppoll on a descriptor that stays quiet, with
// the time left until the due time as its time-out.
std::vector<long long> ppoll_lateness(int rounds) {
    int quiet[2];
    if (::pipe(quiet) != 0) {
        return {};
    }
    std::vector<long long> late;
    for (int i = 0; i < rounds; ++i) {
        const long long due = now_ns() + 1'000'000;
        pollfd p{quiet[0], POLLIN, 0};
#ifdef __linux__
        const timespec left = at_ns(due - now_ns());
        ::ppoll(&p, 1, &left, nullptr);
#else
        // Where the simulator has no ppoll, it waits whole milliseconds, rounded up.
        ::poll(&p, 1, static_cast<int>((due - now_ns() + 999'999) / 1'000'000));
#endif
        late.push_back(now_ns() - due);
    }
    ::close(quiet[0]);
    ::close(quiet[1]);
    return late;
}

void die(const char* what) {
    std::fprintf(stderr, "bench-wakeup: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

std::vector<long long> pty_round_trips(int rounds) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        die("posix_openpt");
    }
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        die("open the pty's slave");
    }
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    const pid_t echo = ::fork();
    if (echo < 0) {
        die("fork");
    }
    if (echo == 0) {
        ::close(master);
        for (;;) {
            pollfd p{slave, POLLIN, 0};
            char byte = 0;
            if (::poll(&p, 1, -1) < 0 || ::read(slave, &byte, 1) != 1 ||
                ::write(slave, &byte, 1) != 1) {
                ::_exit(0);
            }
        }
    }
    std::vector<long long> trips;
    long long next = now_ns();
    for (int i = 0; i < rounds; ++i) {
        next += 1'000'000;
        sleep_until(next);
        const char byte = 'U';
        char back = 0;
        const long long start = now_ns();
        if (::write(master, &byte, 1) != 1) {
            die("write to the master");
        }
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 || ::read(master, &back, 1) != 1) {
            die("read from the master");
        }
        trips.push_back(now_ns() - start);
    }
    ::close(master);
    ::close(slave);
    ::waitpid(echo, nullptr, 0);
    return trips;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (rounds <= 0) {
        std::fprintf(stderr, "usage: %s [ROUNDS]\n", argv[0]);
        return 2;
    }
#ifdef __linux__
    const long slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    report(("timer late, slack " + std::to_string(slack) + " ns").c_str(), timer_lateness(rounds));
    ::prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
    report("timer late, slack 1 ns", timer_lateness(rounds));
    report("ppoll late, slack 1 ns", ppoll_lateness(rounds));
    report("pty round trip (slack 1 ns)", pty_round_trips(rounds));
#else
    // Timer slack is Linux's alone; elsewhere the system's own wake-ups are measured.
    report("timer late", timer_lateness(rounds));
    report("poll late", ppoll_lateness(rounds));
    report("pty round trip", pty_round_trips(rounds));
#endif
    return 0;
}
