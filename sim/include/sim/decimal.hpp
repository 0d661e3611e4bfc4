// Decimal numbers as the simulator's command line writes them, seconds and percents
// alike.
#pragma once

#include <optional>
#include <string_view>

namespace flashline::sim {

// A plain decimal such as "12" or "0.5"; nothing for signs, exponents or anything else.
std::optional<double> parse_decimal(std::string_view text);

} // namespace flashline::sim
