// The device's verdicts: the report of a session, and the exit status of a run, each a
// function of what is known when it is made.
#pragma once

#include "sim/exchange.hpp"
#include "sim/expected_image.hpp"

#include <optional>
#include <string>
#include <vector>

namespace flashline::sim {

struct session_outcome {
    session_stats stats{};
    bool complete = false; // ended by its end record
    // With --expect: the file, and where the flash differs from it (nothing: it matches).
    std::optional<std::string> expect_file{};
    std::optional<difference> mismatch{};
};

struct session_report {
    std::vector<std::string> lines; // without "flashline-sim: " and the line end
    bool good = false;              // complete, and matching where there was a file
};

session_report report_session(const session_outcome& outcome);

struct run_outcome {
    std::optional<bool> verdict{}; // of the last session reported; none for none
    bool timed_out = false;
    bool hung_up = false; // by --hangup-after
    bool failed = false;  // a read or write on the line, or a dump
    std::optional<int> command_status{};
    bool command_ended_by_us = false; // on a time-out or a signal, not on its own
};

// 0 for a good last session and nothing else wrong; a command's own failure passes its
// status on; anything else is 1.
int exit_status(const run_outcome& outcome);

} // namespace flashline::sim
