// The records a run leaves besides the flash: every byte received (--log) and when each
// line arrived and was answered (--timing).
#pragma once

#include "sim/descriptor.hpp"
#include "sim/exchange.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace flashline::sim {

// --log: the bytes appended exactly as they came.
class wire_log {
  public:
    // The reason when the file cannot be opened for appending.
    std::optional<std::string> open(const std::string& path);
    void record(const char* bytes, std::size_t count);

  private:
    std::string path_;
    unique_fd fd_;
};

// One line of the --timing file, times from the session's first request.
struct timing_row {
    unsigned session = 0;
    line_kind kind = line_kind::record;
    unsigned index = 0;
    microseconds first{0};
    microseconds last{0};
};

// --timing: a header, then a row per request or record line. It numbers the sessions and
// counts their times whether or not there is a file.
class timing_log {
  public:
    // The reason when the file cannot be opened for writing.
    std::optional<std::string> open(const std::string& path);

    // The row of a response; a response that starts a session starts the count anew.
    timing_row row_of(const response& r);
    // answered: when the answer's last byte went out, in the device's time; none for a
    // line left unanswered.
    void write(const timing_row& row, std::optional<microseconds> answered);

  private:
    struct closer {
        void operator()(std::FILE* file) const {
            std::fclose(file);
        }
    };
    std::unique_ptr<std::FILE, closer> file_;
    unsigned session_ = 0;
    microseconds session_start_{0};
};

} // namespace flashline::sim
