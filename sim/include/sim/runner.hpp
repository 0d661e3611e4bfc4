// flashline-sim on a real pseudo-terminal: the port, the event loop, the files, the run
// mode and the exit status.
#pragma once

#include "sim/options.hpp"

namespace flashline::sim {

// Runs until the device or the command is done or a signal ends it; returns the exit
// status.
int run_simulator(const run_options& options);

} // namespace flashline::sim
