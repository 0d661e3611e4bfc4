// flashline-sim's command line.
#pragma once

#include "sim/device.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace flashline::sim {

struct run_options {
    device_config device;
    std::optional<std::string> flash_file;
    std::optional<std::string> dump_file;
    std::optional<std::string> expect_file;
    std::optional<std::string> log_file;
    std::optional<std::string> timing_file;
    std::optional<std::string> link;
    std::optional<std::string> port; // an existing tty to be the device on
    std::string stale;               // waiting for the flasher on the line before it opens it
    bool pace = false;
    bool once = false;
    std::optional<double> timeout_seconds;
    std::vector<std::string> command; // after "--"; empty: no run mode
};

struct parsed_options {
    enum class outcome { run, help, version, error };
    outcome what = outcome::run;
    run_options options;
    std::string error; // the message for stderr, without a line end
};

// The arguments after the program name.
parsed_options parse_options(const std::vector<std::string>& args);

void print_help(std::FILE* to);

} // namespace flashline::sim
