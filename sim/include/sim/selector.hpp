// Which records of a session a fault hits: by index, every k-th, or at random.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace flashline::sim {

class record_selector {
  public:
    // "N" or "N,M,...", "every:K", "random:P" (percent, 0 to 100); nothing when malformed.
    static std::optional<record_selector> parse(std::string_view text);

    // index counts the session's distinct records from 1. A random choice depends only on
    // the seed, the salt and the index, so a record sent again meets the same fate and two
    // faults with the same seed (but different salts) pick different records.
    bool matches(unsigned index, std::uint64_t seed, unsigned salt) const;

  private:
    enum class mode { list, every, random };
    mode mode_ = mode::list;
    std::vector<unsigned> indexes_;
    unsigned every_ = 0;
    double percent_ = 0;
};

} // namespace flashline::sim
