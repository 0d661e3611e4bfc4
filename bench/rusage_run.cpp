// Runs one command and reports what it cost on its own: wall time, user and system CPU
// time and peak memory of that one child, from wait4, so neither this program nor
// anything that started it is counted.
//
//   bench-rusage REPORT COMMAND ARGS...
//
// Appends "status wall_s user_s sys_s max_rss_kib" to REPORT and exits with the
// command's status (128 + signal when it was killed). The command's own output goes
// where this program's goes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace {

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double now() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s REPORT COMMAND ARGS...\n", argv[0]);
        return 2;
    }
    // Opened before the clock starts, so the report file costs the command nothing.
    std::FILE* report = std::fopen(argv[1], "a");
    if (report == nullptr) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], std::strerror(errno));
        return 2;
    }
    const double start = now();
    pid_t child = -1;
    const int error = ::posix_spawnp(&child, argv[2], nullptr, nullptr, argv + 2, environ);
    if (error != 0) {
        std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[2], std::strerror(error));
        std::fclose(report);
        return 127;
    }
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "%s: wait4: %s\n", argv[0], std::strerror(errno));
            std::fclose(report);
            return 2;
        }
    }
    const double wall = now() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::fprintf(report, "%d %.6f %.6f %.6f %ld\n", code, wall, seconds(usage.ru_utime),
                 seconds(usage.ru_stime), usage.ru_maxrss);
    std::fclose(report);
    return code;
}
