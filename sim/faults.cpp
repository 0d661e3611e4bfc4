#include "sim/faults.hpp"

#include "sim/exchange.hpp"
#include "sim/salts.hpp"

#include <algorithm>

namespace flashline::sim {

namespace {

constexpr std::size_t OVERLONG_TEXT = 70;
constexpr std::size_t LATE_TAIL_TEXT = 64;

// The bytes in `pieces` runs of about the same size, `gap` before each but the first.
std::vector<emission> in_pieces(const std::string& bytes, unsigned pieces, milliseconds gap) {
    const std::size_t count = std::clamp<std::size_t>(pieces, 1, bytes.size());
    std::vector<emission> out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t from = i * bytes.size() / count;
        const std::size_t to = (i + 1) * bytes.size() / count;
        out.push_back(
            {.gap = i == 0 ? milliseconds{0} : gap, .bytes = bytes.substr(from, to - from)});
    }
    return out;
}

} // namespace

line_faults::line_faults(fault_options options, std::uint64_t seed)
    : options_(std::move(options)), seed_(seed) {}

void line_faults::new_record(unsigned index) {
    index_ = index;
    refusals_ = 0;
    answered_ = false;
}

// Hang-up: the device goes away as the record arrives, or at the flash request, and
// answers nothing.
bool line_faults::hangs_up_at(unsigned records) const {
    return options_.hangup_after == records;
}

bool line_faults::loses() {
    return once(options_.lose, lose_salt);
}

bool line_faults::refuse(response& r, const std::string& ok) {
    // Refusal: "ERRF", as often as --refuse-times asks, before the record is taken.
    if (hits(options_.refuse, refuse_salt) && refusals_ < options_.refuse_times) {
        ++refusals_;
        r.answer.push_back(
            {.gap = milliseconds{0},
             .bytes = std::string("ERR") + static_cast<char>(refusal::injected) + "\r\n"});
        return true;
    }
    // Garbled: the OK with its letter O damaged into a digit on the way.
    if (once(options_.garble, garble_salt)) {
        std::string garbled = ok;
        garbled[0] = '0';
        r.answer.push_back({.gap = milliseconds{0}, .bytes = garbled});
        return true;
    }
    // Overlong: a run of text with no line feed, longer than any answer.
    if (once(options_.overlong, overlong_salt)) {
        r.answer.push_back({.gap = milliseconds{0}, .bytes = std::string(OVERLONG_TEXT, 'X')});
        return true;
    }
    // Long answer: a verbose refusal, ended by CR LF, perhaps in pieces.
    if (once(options_.long_answer, long_answer_salt)) {
        const std::string text = std::string(options_.long_length - 2, 'X') + "\r\n";
        for (emission& piece : in_pieces(text, options_.long_pieces, options_.split_gap)) {
            r.answer.push_back(std::move(piece));
        }
        return true;
    }
    return false;
}

void line_faults::answer(response& r, std::string ok, milliseconds gap) {
    const bool due = !answered_;
    answered_ = true;
    const auto hit = [&](const std::optional<record_selector>& selector, unsigned salt) {
        return due && hits(selector, salt);
    };
    // LF only: the CR before the line feed lost.
    if (hit(options_.lf_only, lf_only_salt)) {
        ok.erase(ok.size() - 2, 1);
    }
    // Stall: a silence of its own before the answer.
    if (hit(options_.stall, stall_salt)) {
        gap += options_.stall_time;
    }
    // Split: the answer a byte at a time, split_gap apart.
    if (hit(options_.split, split_salt)) {
        for (std::size_t i = 0; i < ok.size(); ++i) {
            r.answer.push_back(
                {.gap = i == 0 ? gap : options_.split_gap, .bytes = ok.substr(i, 1)});
        }
    } else {
        r.answer.push_back({.gap = gap, .bytes = ok});
    }
    // Doubled: the same answer once more, double_gap later.
    if (hit(options_.double_answer, double_salt)) {
        r.extra.push_back({.gap = options_.double_gap, .bytes = ok});
    }
}

void line_faults::add_stray_lines(response& r, const std::string& line) {
    if (r.kind != line_kind::record || r.answer.empty()) {
        return;
    }
    const stray_options& stray = options_.stray;
    // Echo: every line back to the flasher before its answer.
    if (stray.echo) {
        r.answer.insert(r.answer.begin(), {.gap = milliseconds{0}, .bytes = line});
    }
    // Banner: an application's greeting right after the end record's answer.
    if (r.ends_session && !stray.banner.empty()) {
        r.extra.push_back({.gap = milliseconds{0}, .bytes = stray.banner + "\r\n"});
    }
    if (r.index == stray_index_) {
        return;
    }
    const auto add = [&](std::string bytes, milliseconds gap) {
        r.extra.push_back({.gap = gap, .bytes = std::move(bytes)});
        stray_index_ = r.index;
    };
    // Blank line: a bare CR LF after the answer.
    if (hits(stray.blank, blank_salt)) {
        add("\r\n", stray.stray_gap);
    }
    // Chatter: a text line of the device's own after the answer.
    if (hits(stray.chatter, chatter_salt)) {
        add(CHATTER_LINE, stray.stray_gap);
    }
    // Late tail: the rest of a long text, its line end after a pause.
    if (hits(stray.late_tail, late_tail_salt)) {
        add(std::string(LATE_TAIL_TEXT, 'T'), stray.stray_gap);
        add("\r\n", stray.tail_gap);
    }
}

bool line_faults::hits(const std::optional<record_selector>& selector, unsigned salt) const {
    return selector && selector->matches(index_, seed_, salt);
}

bool line_faults::once(const std::optional<record_selector>& selector, unsigned salt) {
    if (answered_ || !hits(selector, salt)) {
        return false;
    }
    answered_ = true;
    return true;
}

} // namespace flashline::sim
