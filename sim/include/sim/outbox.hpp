// What the runner has still to send: the device's answers, in order, each byte at its
// time on the line.
#pragma once

#include "sim/clock.hpp"
#include "sim/exchange.hpp"
#include "sim/line_clock.hpp"
#include "sim/recorders.hpp"

#include <deque>
#include <optional>
#include <string>

namespace flashline::sim {

// Bytes due on the line at a time, and what their going out completes.
struct outgoing {
    steady_clock::time_point due{};
    std::string bytes{};
    std::optional<timing_row> row{}; // written once these bytes are out
    bool ends_session = false;
    bool hangs_up = false; // no bytes: the device goes away
};

// The device's answers on their way out: each piece due at its time on the line clock, in
// order, held back while the line takes no more.
class outbox {
  public:
    enum class sent { all, line_full, failed };

    explicit outbox(bool paced) : clock_(paced) {}

    // Queues r's answer and what comes after it, from the arrival of the line they answer;
    // the row goes with the answer's last bytes and the session's end with the very last.
    // Returns when the answer is out.
    steady_clock::time_point add(const response& r, steady_clock::time_point arrival,
                                 const timing_row& row);
    void add_hang_up(steady_clock::time_point at, const timing_row& row) {
        queue_.push_back({.due = at, .row = row, .hangs_up = true});
    }

    // When the next bytes are due; nothing while the line is full or nothing waits.
    std::optional<steady_clock::time_point> next_due() const {
        if (queue_.empty() || line_full_) {
            return std::nullopt;
        }
        return queue_.front().due;
    }
    // The next bytes, when they are due by now and the line takes bytes.
    const outgoing* due(steady_clock::time_point now) const {
        const std::optional<steady_clock::time_point> at = next_due();
        return at && *at <= now ? &queue_.front() : nullptr;
    }
    bool line_full() const {
        return line_full_;
    }
    void line_takes_more() {
        line_full_ = false;
    }

    // Writes the bytes due() gave to fd, all of them unless the line fills up or fails
    // (errno says why); when all are out they leave the queue, returned in `done`.
    sent write_due(int fd, outgoing& done);
    void clear() {
        queue_.clear();
    }

  private:
    line_clock clock_;
    std::deque<outgoing> queue_;
    bool line_full_ = false;
};

} // namespace flashline::sim
