#include "sim/options.hpp"
#include "sim/runner.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    using namespace flashline::sim;
    const parsed_options parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.what) {
    case parsed_options::outcome::help:
        print_help(stdout);
        return 0;
    case parsed_options::outcome::version:
        std::printf("flashline-sim %s\n", FLASHLINE_VERSION);
        return 0;
    case parsed_options::outcome::error:
        std::fprintf(stderr, "%s\n", parsed.error.c_str());
        return 2;
    case parsed_options::outcome::run:
        break;
    }
    return run_simulator(parsed.options);
}
