// Lines a device sends beyond its one answer to a line: a blank line, a text of its own,
// the rest of a long text after a pause, an echo of every line, and an application's
// greeting right after the end record. Also a device that answers at the CR.
#pragma once

#include "sim/selector.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace flashline::sim {

struct response;

struct stray_options {
    std::optional<record_selector> blank;     // a bare CR LF after the answer
    std::optional<record_selector> chatter;   // a text line of the device's own after it
    std::optional<record_selector> late_tail; // 64 bytes of text, a pause, then CR LF
    std::chrono::milliseconds stray_gap{10};  // silence between the answer and the line
    std::chrono::milliseconds tail_gap{150};  // the pause inside a late tail
    bool echo = false;                        // every line sent back before its answer
    bool answer_at_cr = false;                // answer when the CR arrives, before the LF
    std::string banner;                       // sent at once after the end record's answer
};

// The device's own text line.
inline constexpr const char* CHATTER_LINE = "boot: record stored\r\n";

// Adds to r what the options ask for after the line received: the echo before the
// answer, the others after it. A selected record gets its line once, with its first
// answer: last_index is the index that had it last.
void add_stray_lines(response& r, const stray_options& options, const std::string& line,
                     std::uint64_t seed, unsigned& last_index);

} // namespace flashline::sim
