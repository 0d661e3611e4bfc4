/*
 * Turns a case into a simulator command line, runs it as a child process and gathers what it left
 * behind. start() derives the output file names from the job's number and stage, and collect()
 * finds them again through j.base, so a stage must be collected before the next start() changes
 * that base. The simulator's exit status comes from the wait, the flasher's from the .status file
 * written by the shell wrapper.
 */
#include "running.hpp"

#include "run_process.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <sys/wait.h>

namespace soak {

namespace {

// Runs the command after the report file's name and writes its exit status into that
// file (128 + the signal when a signal ended it).
const char* const RECORD_STATUS =
    "report=$1; shift; \"$@\"; status=$?; echo \"$status\" >\"$report\"; exit \"$status\"";

// An empty string becomes '' so that it still counts as an argument; {port} is quoted too, as
// braces are not in the plain set.
std::string quoted(const std::string& s) {
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_-+=/.,:") == std::string::npos) {
        return s;
    }
    std::string q = "'";
    for (char ch : s) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds \' and
        // reopens it: it's becomes 'it'\''s'.
        q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    }
    return q + "'";
}

// A flashing that cannot start ends the soak with status 2, as a bad command line does.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
    try {
        return testing_support::spawn_to_files(argv, out, err);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "flashline-soak: %s\n", e.what());
        std::exit(2);
    }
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
        // The extra "sh" fills $0, which makes report $1; after the shift, "$@" is exactly the
        // flasher's command.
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
    // Only stage 0 gets the case's faults; a retry runs without them.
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
    // -1 marks a simulator that was killed or ended by a signal, where WEXITSTATUS has no meaning.
    s.sim_status = !killed && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    s.out = testing_support::read_file(j.base + ".out");
    s.err = testing_support::read_file(j.base + ".err");
    int status = 0;
    if (std::FILE* f = std::fopen((j.base + ".status").c_str(), "r")) {
        // A missing or empty file leaves flasher_status at its initial value.
        if (std::fscanf(f, "%d", &status) == 1) {
            s.flasher_status = status;
        }
        std::fclose(f);
    }
    return s;
}

} // namespace soak
