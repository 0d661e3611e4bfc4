// One flashing of the soak: a random image and a random mix of the line faults the
// protocol is built to survive, all drawn from one case seed, so that a seed repeats the
// case on any machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

// The device's layout is the chip's, from its file in firmware/chips/ (the CHIP_*
// definitions): the flasher never stores or sends from the boot section up.
constexpr unsigned BOOT_START = CHIP_BOOT_START;
constexpr unsigned FLASH_SIZE = CHIP_FLASH_SIZE;
constexpr unsigned PAGE = CHIP_PAGE_SIZE;
// Page writes and answers from this long up are the slow devices' of the mix; the
// slowest they take is a setting of the run (--slowest), this by default.
constexpr unsigned SLOW_MS = 100;
constexpr unsigned SLOWEST_MS = 1000;

struct fault_mix {
    unsigned sim_seed = 1;
    unsigned refuse_percent = 0;
    unsigned refuse_times = 1;
    std::vector<unsigned> garble, overlong, lf_only, split, stall, long_answer;
    unsigned split_ms = 0;
    unsigned long_length = 100; // bytes of a long answer, CR LF included
    unsigned long_pieces = 1;
    unsigned stall_ms = 0;
    unsigned handover = 0;
    unsigned page_ms = 0;
    unsigned answer_ms = 0;    // before every answer, a page write's time on top
    unsigned hangup_after = 0; // 0: no hang-up
    // Lines the device sends beyond its answer: a second copy of it, a bare CR LF, a
    // text of its own, 64 bytes whose CR LF comes after a pause longer than the flasher
    // waits for the rest of a long answer; or an echo of every line. The device then
    // stores whatever record it accepts, in any order, so that a record skipped shows.
    std::vector<unsigned> doubled, blank, chatter, late_tail;
    unsigned double_ms = 0;
    unsigned stray_ms = 10;
    unsigned tail_ms = 150;
    bool echo = false;

    bool slow() const {
        return answer_ms > 0 || page_ms >= SLOW_MS;
    }
    bool has_stray_lines() const {
        return echo || !doubled.empty() || !blank.empty() || !chatter.empty() || !late_tail.empty();
    }

    std::vector<std::string> options() const;
};

struct test_case {
    std::uint64_t seed = 0;
    bool hangup = false;
    std::string kind;
    std::string hex;
    unsigned stored_lowest = 0;
    unsigned stored_highest = 0;
    unsigned records = 0; // on the line: the pages of the stored bytes and the end record
    fault_mix mix;
};

// The seed of case `number` of a run from `seed`.
std::uint64_t case_seed(std::uint64_t seed, unsigned number);
// The image and the faults of the case; a hang-up case hangs up at a random record too.
// A slow device's page writes and answers take from SLOW_MS to `slowest` ms.
test_case make_case(std::uint64_t seed, bool hangup, unsigned slowest = SLOWEST_MS);

} // namespace soak
