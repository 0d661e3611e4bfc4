#include "sim/line_clock.hpp"

#include <algorithm>

namespace flashline::sim {

steady_clock::time_point line_clock::arrive(steady_clock::time_point read_at) {
    if (paced_) {
        // The pty hands over a byte the moment it is written; a line needs a whole frame
        // to carry it, the first byte of a line as much as the rest.
        last_arrival_ = std::max(read_at, last_arrival_) + BYTE_TIME;
    } else {
        last_arrival_ = read_at;
    }
    return last_arrival_;
}

steady_clock::time_point line_clock::send(steady_clock::time_point ready,
                                          const std::vector<emission>& pieces,
                                          std::vector<scheduled_bytes>& out) {
    steady_clock::time_point at = std::max(ready, line_free_);
    for (const emission& piece : pieces) {
        at += piece.gap;
        if (!paced_) {
            out.push_back(scheduled_bytes{.due = at, .bytes = piece.bytes});
            continue;
        }
        for (char byte : piece.bytes) {
            at += BYTE_TIME;
            out.push_back(scheduled_bytes{.due = at, .bytes = std::string(1, byte)});
        }
    }
    line_free_ = at;
    return at;
}

} // namespace flashline::sim
