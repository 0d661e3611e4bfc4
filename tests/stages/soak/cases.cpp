#include "cases.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace soak {

namespace {

// splitmix64: small, fast, and the same numbers on every machine and compiler, so a
// seed repeats a case anywhere.
struct random_source {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // lo..hi, both included.
    unsigned between(unsigned lo, unsigned hi) {
        return lo + static_cast<unsigned>(next() % (std::uint64_t{hi} - lo + 1));
    }
    bool chance(unsigned percent) {
        return between(1, 100) <= percent;
    }
    // Spread over orders of magnitude: small images are common, big ones still come.
    unsigned log_between(unsigned lo, unsigned hi) {
        const double x = static_cast<double>(next() >> 11) / 9007199254740992.0;
        const double v = lo * std::pow(static_cast<double>(hi) / lo, x);
        return std::clamp(static_cast<unsigned>(v), lo, hi);
    }
};

// One run of bytes of the file at consecutive addresses.
struct run {
    unsigned start;
    std::vector<std::uint8_t> bytes;
};

std::string hex_line(unsigned count, unsigned address, unsigned type, const std::uint8_t* data) {
    char text[64];
    int n = std::snprintf(text, sizeof text, ":%02X%04X%02X", count, address, type);
    unsigned sum = count + (address >> 8) + (address & 0xFF) + type;
    for (unsigned i = 0; i < count; ++i) {
        n += std::snprintf(text + n, sizeof text - n, "%02X", data[i]);
        sum += data[i];
    }
    std::snprintf(text + n, sizeof text - n, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return text;
}

// Runs of random bytes at the places the kind asks for, never overlapping, in address
// order; at least one byte always lies below the limit.
std::vector<run> make_runs(random_source& r, std::string& kind) {
    std::vector<std::pair<unsigned, unsigned>> spans; // start, length
    const unsigned pick = r.between(1, 100);
    if (pick <= 4) {
        kind = "full";
        spans.push_back({0, BOOT_START});
    } else if (pick <= 45) {
        kind = "span";
        const unsigned start = r.between(0, BOOT_START - 1);
        spans.push_back({start, r.log_between(1, BOOT_START - start)});
    } else if (pick <= 80) {
        kind = "sparse";
        const unsigned runs = r.between(2, 6);
        unsigned at = r.between(0, 2048);
        for (unsigned i = 0; i < runs && at < BOOT_START; ++i) {
            const unsigned length = r.log_between(1, 600);
            spans.push_back({at, std::min(length, BOOT_START - at)});
            at += length + r.log_between(1, 4096);
        }
    } else {
        kind = "across";
        if (r.chance(50)) {
            spans.push_back({r.between(0, 0x1000), r.log_between(1, 900)});
        }
        const unsigned length = r.log_between(2, 1024);
        const unsigned below = r.between(1, std::min(length - 1, BOOT_START - 0x1400));
        spans.push_back({BOOT_START - below, length});
    }
    // Now and then bytes that stay off the device altogether, up in the bootloader.
    if (r.chance(15) && spans.back().first + spans.back().second < FLASH_SIZE - 16) {
        const unsigned from = std::max(BOOT_START, spans.back().first + spans.back().second);
        spans.push_back({r.between(from, FLASH_SIZE - 16), r.between(1, 16)});
    }
    std::vector<run> runs;
    for (const auto& [start, length] : spans) {
        run x{start, std::vector<std::uint8_t>(length)};
        for (auto& b : x.bytes) {
            b = static_cast<std::uint8_t>(r.next() >> 56);
        }
        runs.push_back(std::move(x));
    }
    return runs;
}

// The smallest images that still show a slow device: bytes within one page, or a whole
// page and a record of the next, so that a page write comes before more records too. A
// device that answers slowly gets one page: each answer on the line costs its time.
std::vector<run> make_slow_runs(random_source& r, bool one_page, std::string& kind) {
    const unsigned page = r.between(0, BOOT_START / PAGE - 2) * PAGE;
    unsigned start = page;
    unsigned length = PAGE + r.between(1, 16);
    if (one_page || r.chance(50)) {
        start = page + r.between(0, PAGE - 1);
        length = r.between(1, page + PAGE - start);
        kind = "one-page";
    } else {
        kind = "page-and-record";
    }
    run x{start, std::vector<std::uint8_t>(length)};
    for (auto& b : x.bytes) {
        b = static_cast<std::uint8_t>(r.next() >> 56);
    }
    return {x};
}

// Distinct record indices from lo to hi, none of them in `taken`, which gets them too.
std::vector<unsigned> pick_indices(random_source& r, unsigned wanted, unsigned lo, unsigned hi,
                                   std::vector<unsigned>& taken) {
    std::vector<unsigned> picked;
    for (unsigned tries = 0; picked.size() < wanted && tries < 4 * wanted && lo <= hi; ++tries) {
        const unsigned i = r.between(lo, hi);
        if (std::find(taken.begin(), taken.end(), i) == taken.end()) {
            picked.push_back(i);
            taken.push_back(i);
        }
    }
    std::sort(picked.begin(), picked.end());
    return picked;
}

std::string joined(const std::vector<unsigned>& v) {
    std::string s;
    for (unsigned x : v) {
        s += (s.empty() ? "" : ",") + std::to_string(x);
    }
    return s;
}

} // namespace

std::uint64_t case_seed(std::uint64_t seed, unsigned number) {
    random_source r{seed * 0x100000001B3ull + number};
    return r.next();
}

std::vector<std::string> fault_mix::options() const {
    std::vector<std::string> o;
    const auto add = [&](const char* name, const std::string& value) {
        o.push_back(name);
        o.push_back(value);
    };
    if (refuse_percent > 0) {
        add("--refuse", "random:" + std::to_string(refuse_percent));
        add("--refuse-times", std::to_string(refuse_times));
        add("--seed", std::to_string(sim_seed));
    }
    const std::pair<const char*, const std::vector<unsigned>*> lists[] = {
        {"--garble", &garble}, {"--overlong", &overlong}, {"--lf-only", &lf_only},
        {"--split", &split},   {"--stall", &stall},       {"--long-answer", &long_answer}};
    for (const auto& [name, list] : lists) {
        if (!list->empty()) {
            add(name, joined(*list));
        }
    }
    if (!split.empty() || (!long_answer.empty() && long_pieces > 1)) {
        add("--split-ms", std::to_string(split_ms));
    }
    if (!long_answer.empty()) {
        add("--long-length", std::to_string(long_length));
        add("--long-pieces", std::to_string(long_pieces));
    }
    if (!stall.empty()) {
        add("--stall-ms", std::to_string(stall_ms));
    }
    if (handover > 0) {
        add("--handover", std::to_string(handover));
    }
    if (page_ms > 0) {
        add("--page-ms", std::to_string(page_ms));
    }
    if (answer_ms > 0) {
        add("--answer-ms", std::to_string(answer_ms));
    }
    if (hangup_after > 0) {
        add("--hangup-after", std::to_string(hangup_after));
    }
    const std::pair<const char*, const std::vector<unsigned>*> strays[] = {
        {"--double", &doubled},
        {"--blank-line", &blank},
        {"--chatter", &chatter},
        {"--late-tail", &late_tail}};
    for (const auto& [name, list] : strays) {
        if (!list->empty()) {
            add(name, joined(*list));
        }
    }
    if (!doubled.empty()) {
        add("--double-ms", std::to_string(double_ms));
    }
    if (!blank.empty() || !chatter.empty() || !late_tail.empty()) {
        add("--stray-ms", std::to_string(stray_ms));
    }
    if (!late_tail.empty()) {
        add("--tail-ms", std::to_string(tail_ms));
    }
    if (echo) {
        o.push_back("--echo");
    }
    if (has_stray_lines()) {
        o.push_back("--any-order");
    }
    return o;
}

test_case make_case(std::uint64_t seed, bool hangup, unsigned slowest) {
    random_source r{seed};
    test_case c;
    c.seed = seed;
    c.hangup = hangup;
    // Slow devices are drawn first, from numbers of their own, so that the other cases
    // keep their images and faults whatever the slow ones take.
    random_source slow{seed ^ 0x51015101510151ull};
    unsigned slow_page_ms = 0;
    unsigned answer_ms = 0;
    if (!hangup) {
        slow_page_ms = slow.chance(12) ? slow.log_between(SLOW_MS, slowest) : 0;
        answer_ms = slow.chance(12) ? slow.log_between(SLOW_MS, slowest) : 0;
    }
    const std::vector<run> runs = slow_page_ms > 0 || answer_ms > 0
                                      ? make_slow_runs(r, answer_ms > 0, c.kind)
                                      : make_runs(r, c.kind);

    // Records of 16 bytes as most tools write them, or of ragged lengths now and then.
    const bool ragged = r.chance(20);
    c.stored_lowest = BOOT_START;
    c.stored_highest = 0;
    for (const run& x : runs) {
        for (std::size_t at = 0; at < x.bytes.size();) {
            const unsigned n = std::min<unsigned>(ragged ? r.between(1, 16) : 16,
                                                  static_cast<unsigned>(x.bytes.size() - at));
            c.hex += hex_line(n, x.start + static_cast<unsigned>(at), 0, x.bytes.data() + at);
            at += n;
        }
        if (x.start < BOOT_START) {
            c.stored_lowest = std::min(c.stored_lowest, x.start);
            c.stored_highest =
                std::max(c.stored_highest,
                         std::min(x.start + static_cast<unsigned>(x.bytes.size()), BOOT_START) - 1);
        }
    }
    c.hex += ":00000001FF\r\n";

    c.records = (c.stored_highest / PAGE - c.stored_lowest / PAGE + 1) * 8 + 1;
    const unsigned records = c.records;
    fault_mix& m = c.mix;
    m.sim_seed = r.between(1, 1000000);
    if (r.chance(40)) {
        m.refuse_percent = r.between(1, 15);
        m.refuse_times = r.chance(60) || answer_ms > 0 ? 1 : r.between(2, 4);
    }
    // One fault of these strikes a record's answer at a time, so each record gets at most
    // one of them and every index listed is a fault that happens.
    std::vector<unsigned> taken;
    // A slow answer costs its time again on every record a fault makes go again: one
    // record a fault, and a record refused once, at most there.
    const auto maybe = [&](unsigned percent, unsigned most, unsigned hi) {
        return r.chance(percent)
                   ? pick_indices(r, answer_ms > 0 ? 1 : r.between(1, most), 1, hi, taken)
                   : std::vector<unsigned>{};
    };
    m.garble = maybe(35, 4, records);
    m.overlong = maybe(30, 3, records);
    m.lf_only = maybe(35, 4, records);
    m.split = maybe(30, 3, records);
    m.stall = maybe(25, 2, records);
    // A refusal around the answer's 64 bytes: 63 and 64 with the CR LF fit, 65 and more do
    // not; sent whole or in pieces.
    m.long_answer = maybe(30, 3, records);
    const unsigned length_pick = r.between(1, 100);
    m.long_length = length_pick <= 15   ? 63
                    : length_pick <= 30 ? 64
                    : length_pick <= 50 ? 65
                                        : r.log_between(66, 300);
    m.long_pieces = r.chance(50) ? 1 : r.between(2, 4);
    m.split_ms = r.between(1, 5);
    m.stall_ms = r.between(10, 150);
    m.handover = r.chance(30) ? r.between(1, 3) : 0;
    m.page_ms = r.chance(30) ? r.between(1, 8) : 0;
    if (hangup) {
        m.hangup_after = r.between(1, records);
        return c;
    }
    // Drawn last, so that the cases without them stay what they were.
    m.doubled = maybe(8, 2, records);
    m.blank = maybe(6, 2, records);
    m.chatter = maybe(6, 2, records);
    m.late_tail = maybe(4, 1, records);
    m.echo = r.chance(2);
    m.double_ms = r.between(0, 50);
    m.stray_ms = r.between(0, 50);
    m.tail_ms = r.between(110, 200);
    if (slow_page_ms > 0) {
        m.page_ms = slow_page_ms;
    }
    m.answer_ms = answer_ms;
    return c;
}

} // namespace soak
