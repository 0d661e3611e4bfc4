/*
 * Runs a command as a child process, with the port's name put in for "{port}", and turns its end
 * into one status number. start spawns it, reap polls for its exit without blocking, and end asks
 * it to stop with SIGTERM before it resorts to SIGKILL. They share pid_ and status_, and a child
 * still running at destruction is killed and waited for, so no zombie stays behind.
 */
#include "sim/command.hpp"

#include "sim/wait.hpp"

#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace flashline::sim {

namespace {

std::string replace_port(std::string arg, const std::string& port) {
    const std::string mark = "{port}";
    // The search resumes behind the inserted text, so a port that itself contains "{port}" cannot
    // loop forever.
    for (std::size_t at = arg.find(mark); at != std::string::npos;
         at = arg.find(mark, at + port.size())) {
        arg.replace(at, mark.size(), port);
    }
    return arg;
}

int status_of(int wait_status) {
    // As a shell reports it: exit(3) gives 3, death by SIGKILL (9) gives 137.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

} // namespace

child_command::~child_command() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<std::string> child_command::start(const std::vector<std::string>& args,
                                                const std::string& port) {
    std::vector<std::string> replaced;
    replaced.reserve(args.size());
    for (const std::string& arg : args) {
        replaced.push_back(replace_port(arg, port));
    }
    std::vector<char*> argv;
    argv.reserve(replaced.size() + 1);
    for (std::string& arg : replaced) {
        // These pointers lead into replaced, which must stay unchanged until the spawn returns.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const int error = ::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        pid_ = -1;
        return std::strerror(error);
    }
    return std::nullopt;
}

bool child_command::reap() {
    int wait_status = 0;
    if (!running() || ::waitpid(pid_, &wait_status, WNOHANG) != pid_) {
        return false;
    }
    status_ = status_of(wait_status);
    return true;
}

void child_command::end(std::chrono::milliseconds grace, int wake) {
    if (!running()) {
        return;
    }
    ended_by_us_ = true;
    ::kill(pid_, SIGTERM);
    const auto give_up = steady_clock::now() + grace;
    int wait_status = 0;
    while (::waitpid(pid_, &wait_status, WNOHANG) == 0) {
        if (steady_clock::now() >= give_up) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &wait_status, 0);
            break;
        }
        pollfd woken{.fd = wake, .events = POLLIN, .revents = 0};
        wait_for(&woken, 1, give_up);
        char drained[64];
        [[maybe_unused]] const ssize_t ignored = ::read(wake, drained, sizeof drained);
    }
    status_ = status_of(wait_status);
}

} // namespace flashline::sim
