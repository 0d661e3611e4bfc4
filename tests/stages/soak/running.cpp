#include "running.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace soak {

namespace {

// Runs the command after the report file's name and writes its exit status into that
// file (128 + the signal when a signal ended it).
const char* const RECORD_STATUS =
    "report=$1; shift; \"$@\"; status=$?; echo \"$status\" >\"$report\"; exit \"$status\"";

std::string quoted(const std::string& s) {
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_-+=/.,:") == std::string::npos) {
        return s;
    }
    std::string q = "'";
    for (char ch : s) {
        q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    }
    return q + "'";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so a flashing that outlives every bound goes with all it started.
    // The child starts with no signal blocked: this program blocks SIGCHLD for itself.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        std::fprintf(stderr, "flashline-soak: cannot run %s: %s\n", args[0], std::strerror(error));
        std::exit(2);
    }
    return pid;
}

} // namespace

std::vector<std::string> sim_argv(const settings& run, const std::vector<std::string>& faults,
                                  const std::string& hex, const std::string& report,
                                  bool for_user) {
    std::vector<std::string> argv = {run.sim, "--once", "--timeout",
                                     std::to_string(static_cast<int>(run.timeout))};
    argv.insert(argv.end(), faults.begin(), faults.end());
    argv.insert(argv.end(), {"--expect", hex, "--"});
    if (!for_user) {
        argv.insert(argv.end(), {"/bin/sh", "-c", RECORD_STATUS, "sh", report});
    }
    argv.insert(argv.end(), {run.flashline, "{port}", hex});
    return argv;
}

std::string command_line(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) {
        s += (s.empty() ? "" : " ") + quoted(a);
    }
    return s;
}

void start(const settings& run, job& j) {
    j.base = run.scratch + "/" + std::to_string(j.number) + "." + std::to_string(j.stage);
    const std::vector<std::string> none;
    j.pid = spawn(sim_argv(run, j.stage == 0 ? j.c.mix.options() : none, j.hex_path,
                           j.base + ".status", false),
                  j.base + ".out", j.base + ".err");
    // The simulator bounds the flashing itself; this is for a simulator that does not end.
    j.deadline = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(static_cast<long>(run.timeout * 1000) + 15000);
}

stage_result collect(const job& j, int wait_status, bool killed) {
    stage_result s;
    s.killed = killed;
    s.sim_status = !killed && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    s.out = read_file(j.base + ".out");
    s.err = read_file(j.base + ".err");
    int status = 0;
    if (std::FILE* f = std::fopen((j.base + ".status").c_str(), "r")) {
        if (std::fscanf(f, "%d", &status) == 1) {
            s.flasher_status = status;
        }
        std::fclose(f);
    }
    return s;
}

} // namespace soak
