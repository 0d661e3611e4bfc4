/*
 * Reads a text such as every:3, random:25 or 3,7 into a rule that picks records by index, then
 * tests indexes against it. Matching keeps no state, so the same index, seed and salt get the same
 * answer in whatever order they are asked.
 */
#include "sim/selector.hpp"

#include "sim/decimal.hpp"

#include <algorithm>
#include <charconv>

namespace flashline::sim {

namespace {

// Takes the whole text or nothing: empty text, a sign, trailing characters, overflow and 0 are
// refused. Refusing 0 also keeps the modulo in matches from dividing by zero.
std::optional<unsigned> parse_index(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

} // namespace

std::optional<record_selector> record_selector::parse(std::string_view text) {
    record_selector selector;
    if (text.starts_with("every:")) {
        const auto k = parse_index(text.substr(6));
        if (!k) {
            return std::nullopt;
        }
        selector.mode_ = mode::every;
        selector.every_ = *k;
        return selector;
    }
    if (text.starts_with("random:")) {
        // The percent is read as any other decimal of the command line.
        const auto percent = parse_decimal(text.substr(7));
        if (!percent || *percent > 100) {
            return std::nullopt;
        }
        selector.mode_ = mode::random;
        selector.percent_ = *percent;
        return selector;
    }
    // mode_ keeps its default here. "3,7" gives 3, then 7; "3," leaves an empty rest, which
    // parse_index refuses.
    while (true) {
        const std::size_t comma = text.find(',');
        const auto index = parse_index(text.substr(0, comma));
        if (!index) {
            return std::nullopt;
        }
        selector.indexes_.push_back(*index);
        if (comma == std::string_view::npos) {
            return selector;
        }
        text.remove_prefix(comma + 1);
    }
}

bool record_selector::matches(unsigned index, std::uint64_t seed, unsigned salt) const {
    switch (mode_) {
    case mode::every:
        return index % every_ == 0;
    case mode::random: {
        const std::uint64_t draw = mix(mix(seed ^ mix(salt)) ^ index);
        // The top 53 bits, as many as a double holds exactly, scale to a value from 0 to just
        // under 100, so 0 percent picks nothing and 100 picks every index.
        return static_cast<double>(draw >> 11) * 0x1.0p-53 * 100.0 < percent_;
    }
    case mode::list:
        break;
    }
    return std::find(indexes_.begin(), indexes_.end(), index) != indexes_.end();
}

} // namespace flashline::sim
