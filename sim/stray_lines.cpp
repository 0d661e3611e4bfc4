/*
 * Adds to a record's answer the other text a device may put on the line: an echo ahead of it, and
 * a banner, blank line, chatter or late tail in extra.
 */
#include "sim/stray_lines.hpp"

#include "sim/device.hpp"

namespace flashline::sim {

namespace {

// Apart from the device's own fault salts, so that the same seed picks other records.
enum salt : unsigned { blank_salt = 101, chatter_salt, late_tail_salt };

constexpr std::size_t LATE_TAIL_TEXT = 64;

bool picks(const std::optional<record_selector>& selector, unsigned index, std::uint64_t seed,
           unsigned salt) {
    return selector && selector->matches(index, seed, salt);
}

} // namespace

void add_stray_lines(response& r, const stray_options& options, const std::string& line,
                     std::uint64_t seed, unsigned& last_index) {
    if (r.kind != line_kind::record || r.answer.empty()) {
        return;
    }
    if (options.echo) {
        r.answer.insert(r.answer.begin(), {.gap = milliseconds{0}, .bytes = line});
    }
    if (r.ends_session && !options.banner.empty()) {
        r.extra.push_back({.gap = milliseconds{0}, .bytes = options.banner + "\r\n"});
    }
    // A record answered again under the same index gets its echo and banner, but no second set of
    // stray lines. The test stands before the adds, which set last_index, so one answer can still
    // get several kinds.
    if (r.index == last_index) {
        return;
    }
    const auto add = [&](std::string bytes, milliseconds gap) {
        r.extra.push_back({.gap = gap, .bytes = std::move(bytes)});
        last_index = r.index;
    };
    if (picks(options.blank, r.index, seed, blank_salt)) {
        add("\r\n", options.stray_gap);
    }
    if (picks(options.chatter, r.index, seed, chatter_salt)) {
        add(CHATTER_LINE, options.stray_gap);
    }
    if (picks(options.late_tail, r.index, seed, late_tail_salt)) {
        // The text goes without its line end, which follows as a piece of its own with tail_gap.
        add(std::string(LATE_TAIL_TEXT, 'T'), options.stray_gap);
        add("\r\n", options.tail_gap);
    }
}

} // namespace flashline::sim
