// The words of the device's exchange on its line: the lines it tells apart, its answers
// as pieces with the silence to keep before each, the letters of its refusals, and what
// a session counted. The device makes them (sim/device.hpp), the faults reshape the
// answers, the line clock times them, the recorders and the report read them.
#pragma once

#include "sim/clock.hpp"
#include "sim/flash.hpp"

#include <optional>
#include <string>
#include <vector>

namespace flashline::sim {

// The letter after "ERR" in a refusal.
enum class refusal : char {
    start = 'S',     // no ':' first
    line_end = 'E',  // not ended by CR LF
    hex_digit = 'H', // a character that is no hexadecimal digit
    length = 'L',    // length, or a count other than 16 in a data record
    checksum = 'C',
    type = 'T',      // neither a data record nor exactly the end record
    alignment = 'A', // address not a multiple of 16
    range = 'R',     // into the bootloader or past the flash
    order = 'O',     // not the next record of the page, or a page not above the last one
    too_long = 'X',  // LINE_LIMIT bytes without a line feed
    injected = 'F',  // --refuse
};

struct session_stats {
    unsigned pages_written = 0;
    unsigned records_received = 0; // distinct records, the end record included
    unsigned refused = 0;          // refusing answers sent: ERRx, garbled, overlong
    unsigned sent_again = 0;       // the last accepted record, received once more
    bool ended = false;            // by an accepted end record
    page_set written;
};

struct emission {
    milliseconds gap{0}; // silence on the line before these bytes
    std::string bytes;
};

enum class line_kind { request, record, ignored };

struct response {
    line_kind kind = line_kind::ignored;
    unsigned index = 0; // the record's index in the session; 0 for a request
    microseconds first_byte{0};
    microseconds last_byte{0};
    std::vector<emission> answer; // empty: not answered
    std::vector<emission> extra;  // more after the answer (a doubled answer)
    bool starts_session = false;
    bool ends_session = false; // the end record was accepted
    bool hang_up = false;
    std::optional<session_stats> abandoned; // a request in mid-session dropped this one
    std::string ignored;                    // the bytes an ignored response stands for
};

} // namespace flashline::sim
