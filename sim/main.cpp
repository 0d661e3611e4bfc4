#include "sim/messages.hpp"
#include "sim/options.hpp"
#include "sim/runner.hpp"

#include <cstdio>
#ifdef __linux__
#include <sys/prctl.h>
#endif

int main(int argc, char** argv) {
    using namespace flashline::sim;
    const parsed_options parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.what) {
    case parsed_options::outcome::help:
        print_help(stdout);
        return finish_output(0);
    case parsed_options::outcome::version:
        std::printf("flashline-sim %s\n", FLASHLINE_VERSION);
        return finish_output(0);
    case parsed_options::outcome::error:
        std::fprintf(stderr, "%s\n", parsed.error.c_str());
        return 2;
    case parsed_options::outcome::run:
        break;
    }
#ifdef __linux__
    // By default the kernel may end a timed wait some 50 us late to batch wake-ups; paced
    // answers are due to the microsecond, so the device asks for the least slack there is.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    return finish_output(run_simulator(parsed.options));
}
