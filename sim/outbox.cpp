/*
 * Queues a response's bytes with their due times and writes them to the line one item at a time.
 * add passes the answer and then the extra bytes through clock_, which spaces them. write_due
 * takes the front item without looking at its due time or for an empty queue, so the caller must
 * have checked both.
 */
#include "sim/outbox.hpp"

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace flashline::sim {

steady_clock::time_point outbox::add(const response& r, steady_clock::time_point arrival,
                                     const timing_row& row) {
    const auto enqueue = [this](std::vector<scheduled_bytes>& pieces) {
        for (scheduled_bytes& piece : pieces) {
            queue_.push_back({.due = piece.due, .bytes = std::move(piece.bytes)});
        }
    };
    std::vector<scheduled_bytes> pieces;
    const steady_clock::time_point answered = clock_.send(arrival, r.answer, pieces);
    enqueue(pieces);
    // The row rides on the answer's last piece, ahead of any extra bytes.
    queue_.back().row = row;
    pieces.clear();
    clock_.send(arrival, r.extra, pieces);
    enqueue(pieces);
    queue_.back().ends_session = r.ends_session;
    return answered;
}

outbox::sent outbox::write_due(int fd, outgoing& done) {
    outgoing& item = queue_.front();
    while (!item.bytes.empty()) {
        const ssize_t n = ::write(fd, item.bytes.data(), item.bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            line_full_ = true;
            return sent::line_full;
        }
        if (n < 0) {
            return sent::failed;
        }
        // Dropping what was written lets a later call resume after a full line: 3 of 5 bytes taken
        // leaves 2.
        item.bytes.erase(0, static_cast<std::size_t>(n));
    }
    done = std::move(item);
    queue_.pop_front();
    return sent::all;
}

} // namespace flashline::sim
