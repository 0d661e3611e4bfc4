#include "run_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

// Both ends close on exec, so that children started at the same time from other threads
// do not inherit the pipe and hold it open. Where there is no pipe2 (macOS) the flag is
// set after the pipe is made, and a child started in between may inherit it.
bool open_cloexec_pipe(int (&fds)[2]) {
#ifdef __linux__
    return ::pipe2(fds, O_CLOEXEC) == 0;
#else
    if (::pipe(fds) != 0) {
        return false;
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
#endif
}

namespace {

void open_pipe(int (&fds)[2]) {
    if (!open_cloexec_pipe(fds)) {
        throw std::runtime_error("pipe failed");
    }
}

// A pipe each for the standard output and error of a child to come.
void open_output_pipes(int (&out)[2], int (&err)[2]) {
    open_pipe(out);
    try {
        open_pipe(err);
    } catch (...) {
        ::close(out[0]);
        ::close(out[1]);
        throw;
    }
}

// Reads what one pipe has; closes it at its end (its descriptor becomes -1).
void drain(int& fd, std::string& into) {
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
        into.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        fd = -1;
    }
}

// The argument vector of argv for exec, ending in the null pointer; it points into argv.
std::vector<char*> exec_arguments(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    return args;
}

// flashline or flashline-sim, as the build gave their paths.
bool built_here(const std::string& program) {
#ifdef FLASHLINE_SIM_PATH
    if (program == FLASHLINE_SIM_PATH) {
        return true;
    }
#endif
    return program == flashline_binary();
}

// The actions posix_spawn takes in the child, given back when the object goes.
class spawn_actions {
  public:
    spawn_actions() {
        posix_spawn_file_actions_init(&actions_);
    }
    ~spawn_actions() {
        posix_spawn_file_actions_destroy(&actions_);
    }
    spawn_actions(const spawn_actions&) = delete;
    spawn_actions& operator=(const spawn_actions&) = delete;
    posix_spawn_file_actions_t* get() {
        return &actions_;
    }

  private:
    posix_spawn_file_actions_t actions_;
};

// Starts argv through posix_spawn, the emulator of a cross build first where argv[0] is a
// program the build made. In a group of its own the child starts with no signal blocked:
// a caller that waits for its children with sigtimedwait blocks SIGCHLD.
pid_t spawn_command(const std::vector<std::string>& argv, spawn_actions& actions, bool own_group) {
    std::vector<std::string> command = argv;
    if (!emulator().empty() && built_here(argv.at(0))) {
        command.insert(command.begin(), emulator().begin(), emulator().end());
    }
    std::vector<char*> args = exec_arguments(command);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_group) {
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = -1;
    const int failed =
        ::posix_spawn(&pid, args[0], actions.get(), &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        throw std::runtime_error("cannot start " + command[0] + ": " + std::strerror(failed));
    }
    return pid;
}

} // namespace

bool collect_output(int& out_fd, std::string& out, int& err_fd, std::string& err,
                    std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if ((out_fd < 0 && err_fd < 0) || left.count() <= 0) {
        return false;
    }
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) {
        return errno == EINTR;
    }
    if (fds[0].revents != 0) {
        drain(out_fd, out);
    }
    if (fds[1].revents != 0) {
        drain(err_fd, err);
    }
    return true;
}

spawned_process spawn_piped(const std::vector<std::string>& argv) {
    int out_pipe[2];
    int err_pipe[2];
    open_output_pipes(out_pipe, err_pipe);
    spawn_actions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(actions.get(), err_pipe[1], 2);
    spawned_process child;
    try {
        child.pid = spawn_command(argv, actions, false);
    } catch (...) {
        for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            ::close(fd);
        }
        throw;
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    child.out = out_pipe[0];
    child.err = err_pipe[0];
    return child;
}

pid_t spawn_to_files(const std::vector<std::string>& argv, const std::string& out,
                     const std::string& err) {
    spawn_actions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(actions.get(), 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    return spawn_command(argv, actions, true);
}

bool ended_by(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status,
              bool& killed) {
    killed = false;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
        return true;
    }
    if (std::chrono::steady_clock::now() < deadline) {
        return false;
    }
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    killed = true;
    return true;
}

spawned_process spawn_as_user(const std::vector<std::string>& argv,
                              const std::optional<user_ids>& ids, const std::vector<int>& ignored) {
    // Everything the child needs is made before the fork: after it, the child only
    // makes the calls that are safe there.
    std::vector<char*> args = exec_arguments(argv);
    int out_pipe[2];
    int err_pipe[2];
    open_output_pipes(out_pipe, err_pipe);
    spawned_process child;
    child.pid = ::fork();
    if (child.pid == 0) {
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            ::signal(s, SIG_DFL);
        }
        for (const int s : ignored) {
            ::signal(s, SIG_IGN);
        }
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(null, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        if (ids && (::setgroups(0, nullptr) != 0 || ::setgid(ids->group) != 0 ||
                    ::setuid(ids->user) != 0)) {
            ::_exit(125);
        }
        ::execv(args[0], args.data());
        ::_exit(126);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (child.pid < 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        throw std::runtime_error("fork failed");
    }
    child.out = out_pipe[0];
    child.err = err_pipe[0];
    return child;
}

process_result run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    spawned_process child = spawn_piped(argv);

    process_result result;
    const auto deadline = start + limit;
    while (collect_output(child.out, result.out, child.err, result.err, deadline)) {
    }
    if (child.out >= 0 || child.err >= 0) {
        ::kill(child.pid, SIGKILL);
        result.timed_out = true;
        for (const int fd : {child.out, child.err}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    int wstatus = 0;
    while (::waitpid(child.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

std::string flashline_binary() {
#ifdef FLASHLINE_PATH
    return FLASHLINE_PATH;
#else
    throw std::runtime_error("this test was built without the path of flashline");
#endif
}

const std::vector<std::string>& emulator() {
    static const std::vector<std::string> command = {
#ifdef FLASHLINE_EMULATOR
        FLASHLINE_EMULATOR
#endif
    };
    return command;
}

std::vector<std::string> flashline_command() {
    std::vector<std::string> command = emulator();
    command.push_back(flashline_binary());
    return command;
}

double time_scale() {
#ifdef FLASHLINE_TIME_SCALE
    return FLASHLINE_TIME_SCALE;
#else
    return 1;
#endif
}

temp_file::temp_file(const std::string& contents, const std::string& name) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "flashline-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    folder_ = pattern;
    path_ = folder_ + "/" + name;
    std::ofstream(path_, std::ios::binary) << contents;
}

temp_file::~temp_file() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace testing_support
