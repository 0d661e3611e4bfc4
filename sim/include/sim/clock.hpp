// The simulator's time: one steady clock for its deadlines and the line's timing, and
// the durations its device counts in.
#pragma once

#include <chrono>

namespace flashline::sim {

using steady_clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

} // namespace flashline::sim
