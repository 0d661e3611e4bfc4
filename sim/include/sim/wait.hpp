// Waiting on descriptors until a deadline.
#pragma once

#include "sim/clock.hpp"

#include <optional>
#include <poll.h>

namespace flashline::sim {

// Waits until one of the descriptors has an event or the deadline (none: for ever) has
// come; with nanosecond precision where the system has ppoll, so a paced byte is not held
// back by a rounded-up millisecond.
void wait_for(pollfd* fds, nfds_t count, std::optional<steady_clock::time_point> deadline);

} // namespace flashline::sim
