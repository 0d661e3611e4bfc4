// line-probe: the small static helper of the driver tests, run inside the guest (and on
// the host for waiting on files). busybox has no way to read the modem lines, to run a
// program as another user, or to wait for a file to grow without sleeping in a loop.
//
//   line-probe modem PORT               prints the raised modem lines of PORT, e.g. "DTR RTS"
//   line-probe exclusive PORT           prints 1 when PORT's tty is claimed with TIOCEXCL, else 0
//   line-probe hold PORT                claims PORT with TIOCEXCL (no lock), as some terminal
//                                       programs do, prints "holding" and waits to be killed
//   line-probe run [UID:GID] -- CMD...  execs CMD with SIGINT at its default (a background
//                                       job of sh ignores it), as UID:GID when given
//   line-probe wait-size FILE N SEC     waits until FILE holds at least N bytes (status 1
//                                       when SEC seconds pass first)
//   line-probe wait-text FILE TEXT SEC  waits until FILE contains TEXT
//   line-probe wait-path PATH SEC [gone]  waits until PATH exists (or is gone)
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

int usage() {
    std::fprintf(stderr, "usage: line-probe modem PORT | exclusive PORT | hold PORT | "
                         "run [UID:GID] -- CMD... | "
                         "wait-size FILE N SEC | wait-text FILE TEXT SEC | "
                         "wait-path PATH SEC [gone]\n");
    return 2;
}

int modem(const char* port) {
    // O_NONBLOCK: a port without carrier must not keep the open waiting.
    const int fd = ::open(port, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    int lines = 0;
    if (fd < 0 || ::ioctl(fd, TIOCMGET, &lines) != 0) {
        std::fprintf(stderr, "line-probe: %s: %s\n", port, std::strerror(errno));
        return 1;
    }
    ::close(fd);
    const struct {
        int bit;
        const char* name;
    } names[] = {{TIOCM_DTR, "DTR"}, {TIOCM_RTS, "RTS"}, {TIOCM_CTS, "CTS"},
                 {TIOCM_DSR, "DSR"}, {TIOCM_CD, "CD"},   {TIOCM_RI, "RI"}};
    std::string raised;
    for (const auto& line : names) {
        if (lines & line.bit) {
            raised += raised.empty() ? line.name : std::string(" ") + line.name;
        }
    }
    std::printf("%s\n", raised.empty() ? "none" : raised.c_str());
    return 0;
}

int exclusive(const char* port) {
    const int fd = ::open(port, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    int claimed = 0;
    if (fd < 0 || ::ioctl(fd, TIOCGEXCL, &claimed) != 0) {
        std::fprintf(stderr, "line-probe: %s: %s\n", port, std::strerror(errno));
        return 1;
    }
    ::close(fd);
    std::printf("%d\n", claimed != 0 ? 1 : 0);
    return 0;
}

int hold(const char* port) {
    const int fd = ::open(port, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || ::ioctl(fd, TIOCEXCL) != 0) {
        std::fprintf(stderr, "line-probe: %s: %s\n", port, std::strerror(errno));
        return 1;
    }
    std::printf("holding\n");
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}

int run(int argc, char** argv) {
    int i = 0;
    if (i < argc && std::strcmp(argv[i], "--") != 0) {
        unsigned uid = 0;
        unsigned gid = 0;
        if (std::sscanf(argv[i], "%u:%u", &uid, &gid) != 2) {
            return usage();
        }
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            std::fprintf(stderr, "line-probe: cannot become %u:%u: %s\n", uid, gid,
                         std::strerror(errno));
            return 1;
        }
        ++i;
    }
    if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc) {
        return usage();
    }
    std::signal(SIGINT, SIG_DFL);
    ::execvp(argv[i + 1], argv + i + 1);
    std::fprintf(stderr, "line-probe: %s: %s\n", argv[i + 1], std::strerror(errno));
    return 127;
}

// Waits on inotify events of DIRECTORY until done() holds or the time is up.
template <typename Done> int wait_on(const std::string& watched, double seconds, Done done) {
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0 || ::inotify_add_watch(fd, watched.c_str(),
                                      IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO |
                                          IN_CLOSE_WRITE | IN_ATTRIB) < 0) {
        std::fprintf(stderr, "line-probe: cannot watch %s: %s\n", watched.c_str(),
                     std::strerror(errno));
        return 2;
    }
    const auto deadline = steady::now() + std::chrono::duration_cast<steady::duration>(
                                              std::chrono::duration<double>(seconds));
    // The condition is tested after the watch is in place, so no change slips between.
    while (!done()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
        if (left.count() <= 0) {
            return 1;
        }
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) > 0) {
            char events[4096];
            [[maybe_unused]] const ssize_t ignored = ::read(fd, events, sizeof events);
        }
    }
    return 0;
}

int wait_size(const char* file, long long size, double seconds) {
    return wait_on(file, seconds, [&] {
        struct stat info {};
        return ::stat(file, &info) == 0 && info.st_size >= size;
    });
}

int wait_text(const char* file, const std::string& text, double seconds) {
    return wait_on(file, seconds, [&] {
        std::ifstream in(file, std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(in), {}};
        return content.find(text) != std::string::npos;
    });
}

int wait_path(const std::string& path, double seconds, bool gone) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    return wait_on(directory, seconds, [&] {
        struct stat info {};
        return (::stat(path.c_str(), &info) == 0) != gone;
    });
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "modem" && argc == 3) {
        return modem(argv[2]);
    }
    if (command == "exclusive" && argc == 3) {
        return exclusive(argv[2]);
    }
    if (command == "hold" && argc == 3) {
        return hold(argv[2]);
    }
    if (command == "run") {
        return run(argc - 2, argv + 2);
    }
    if (command == "wait-size" && argc == 5) {
        return wait_size(argv[2], std::atoll(argv[3]), std::atof(argv[4]));
    }
    if (command == "wait-text" && argc == 5) {
        return wait_text(argv[2], argv[3], std::atof(argv[4]));
    }
    if (command == "wait-path" && (argc == 4 || (argc == 5 && std::strcmp(argv[4], "gone") == 0))) {
        return wait_path(argv[2], std::atof(argv[3]), argc == 5);
    }
    return usage();
}
