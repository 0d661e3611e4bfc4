#include "sim/decimal.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace flashline::sim {

// strtod rather than from_chars: not every standard library in use parses doubles there.
std::optional<double> parse_decimal(std::string_view text) {
    const bool plain = !text.empty() && text.front() != '.' &&
                       std::count(text.begin(), text.end(), '.') <= 1 &&
                       std::all_of(text.begin(), text.end(),
                                   [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
    if (!plain) {
        return std::nullopt;
    }
    return std::strtod(std::string(text).c_str(), nullptr);
}

} // namespace flashline::sim
