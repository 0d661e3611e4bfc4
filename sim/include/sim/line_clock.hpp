// The timing of the serial line the pty stands in for. A pty moves any number of bytes
// at once; paced, the line keeps to 9600 baud 8N1 in both directions instead.
#pragma once

#include "sim/exchange.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace flashline::sim {

// Ten bit times at 9600 baud.
inline constexpr std::chrono::nanoseconds BYTE_TIME{1'041'667};

struct scheduled_bytes {
    steady_clock::time_point due;
    std::string bytes;
};

class line_clock {
  public:
    explicit line_clock(bool paced) : paced_(paced) {}

    // When a byte read at read_at counts as arrived: at once, or paced, at the end of its
    // frame: one byte time after it was read or after the byte before it, whichever is
    // later.
    steady_clock::time_point arrive(steady_clock::time_point read_at);

    // Puts the pieces on the line after ready (the last byte of the line they answer),
    // behind anything still going out. Paced, each byte is due at the end of its own
    // frame, on deadlines counted from the start, so the rate never drifts. Returns when
    // the last byte is due.
    steady_clock::time_point send(steady_clock::time_point ready,
                                  const std::vector<emission>& pieces,
                                  std::vector<scheduled_bytes>& out);

  private:
    bool paced_;
    steady_clock::time_point last_arrival_{};
    steady_clock::time_point line_free_{};
};

} // namespace flashline::sim
