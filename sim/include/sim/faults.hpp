// The line faults: what each does to the answer of a record the strict bootloader would
// answer plainly. The device asks at each step of a record; the faults decide.
#pragma once

#include "sim/selector.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace flashline::sim {

struct response;

// Lines a device sends beyond its one answer to a line, and a device that answers at the
// CR.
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

struct fault_options {
    std::optional<record_selector> refuse;
    unsigned refuse_times = 1;
    std::optional<record_selector> garble;
    std::optional<record_selector> lf_only;
    std::optional<record_selector> split;
    std::chrono::milliseconds split_gap{20};
    std::optional<record_selector> overlong;
    // A refusal of long_length bytes, CR LF included, in long_pieces pieces split_gap
    // apart: a verbose bootloader's error text, around and past the flasher's 64 bytes.
    std::optional<record_selector> long_answer;
    unsigned long_length = 100;
    unsigned long_pieces = 1;
    std::optional<record_selector> lose; // the line lost on the way, once
    std::optional<record_selector> double_answer;
    std::chrono::milliseconds double_gap{0}; // silence between the two copies
    std::optional<record_selector> stall;
    std::chrono::milliseconds stall_time{2000};
    // The record with this index arrives and the device goes away without answering it;
    // 0 hangs up on the first flash request.
    std::optional<unsigned> hangup_after;
    stray_options stray;
};

// The device's own text line.
inline constexpr const char* CHATTER_LINE = "boot: record stored\r\n";

// The faults of one device. A selected record meets each fault once (a --refuse as often
// as --refuse-times), and has its stray line once.
class line_faults {
  public:
    explicit line_faults(fault_options options = {}, std::uint64_t seed = 1);

    // A record not seen before is on the line; index counts the session's records from 1.
    void new_record(unsigned index);

    // Whether the device goes away as `records` records have arrived (0: at the request).
    bool hangs_up_at(unsigned records) const;
    bool answers_at_cr() const {
        return options_.stray.answer_at_cr;
    }

    // Whether the record's line is lost on the way this time: never seen, never answered.
    bool loses();

    // A record the bootloader would take: true when a fault refuses it instead, its
    // answer in r. `ok` is the plain answer it would have had.
    bool refuse(response& r, const std::string& ok);

    // The answer of a record taken: `ok` after `gap` of silence, as the faults send it.
    void answer(response& r, std::string ok, std::chrono::milliseconds gap);

    // What goes around an answered record's answer: the echo of its line before, the
    // stray lines after.
    void add_stray_lines(response& r, const std::string& line);

  private:
    bool hits(const std::optional<record_selector>& selector, unsigned salt) const;
    bool once(const std::optional<record_selector>& selector, unsigned salt);

    fault_options options_;
    std::uint64_t seed_;
    unsigned index_ = 0;
    unsigned refusals_ = 0;    // of the record of the moment, by --refuse
    bool answered_ = false;    // the record of the moment had its faults
    unsigned stray_index_ = 0; // the record that had its stray line last
};

} // namespace flashline::sim
