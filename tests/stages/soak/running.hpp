// Running the flashings of the soak: each a flashline-sim with the case's faults and
// flashline under it, a process group of its own, with its output in scratch files.
#pragma once

#include "cases.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace soak {

// What the command line asks for.
struct settings {
    std::string flashline, sim, scratch, keep;
    std::uint64_t seed = 1;
    unsigned flashings = 200;
    std::optional<unsigned> hangups;
    unsigned jobs = 0;
    double timeout = 60;
    unsigned slowest = SLOWEST_MS;
    std::optional<std::uint64_t> replay;
    bool replay_hangup = false;
};

// What one stage of a flashing left behind.
struct stage_result {
    bool killed = false; // past the outer bound
    int sim_status = -1;
    std::optional<int> flasher_status;
    std::string out, err;
};

// One flashing as it runs: its case, and the stage under way.
struct job {
    unsigned number = 0;
    test_case c;
    std::string hex_path;
    int stage = 0; // 0: the faulty flashing; 1: the retry after a hang-up
    pid_t pid = -1;
    std::chrono::steady_clock::time_point deadline;
    std::string base; // scratch path of this stage's files
};

// The simulator with the given faults (none for a retry) and flashline under it. For the
// soak itself flashline runs under a shell that writes its exit status into `report`;
// for the user, who repeats a case, it runs alone.
std::vector<std::string> sim_argv(const settings& run, const std::vector<std::string>& faults,
                                  const std::string& hex, const std::string& report, bool for_user);
// The command as a shell takes it, each word quoted where it needs to be.
std::string command_line(const std::vector<std::string>& argv);

// Starts the job's current stage.
void start(const settings& run, job& j);
// What the stage left behind, once its process ended (or was killed past every bound).
stage_result collect(const job& j, int wait_status, bool killed);

} // namespace soak
