// flashline-sim's run: the device's life on its line, from the files it starts from to
// the exit status it ends with.
#pragma once

#include "sim/options.hpp"

namespace flashline::sim {

// Runs until the device or the command is done or a signal ends it; returns the exit
// status.
int run_simulator(const run_options& options);

} // namespace flashline::sim
