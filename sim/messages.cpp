/*
 * Sends the simulator's diagnostics to stderr, at once or collected until they are released, and
 * settles the exit status by whether the output got through. The first stdout flush that fails is
 * remembered in output_error, so finish_output can still report it at the end.
 */
#include "sim/messages.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace flashline::sim {

namespace {

// Disengaged, messages go straight out; engaged, even with an empty string, it collects them.
std::optional<std::string> held;
// errno of the first flush_output that failed; 0 while none has, -1 for no reason given.
int output_error = 0;

int error_of_failure() {
    return errno != 0 ? errno : -1;
}

} // namespace

void say(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (held) {
        *held += std::string("flashline-sim: ") + text;
    } else {
        std::fprintf(stderr, "flashline-sim: %s", text);
    }
}

void hold_messages() {
    held.emplace();
}

void release_messages() {
    if (held) {
        std::fputs(held->c_str(), stderr);
        held.reset();
    }
}

void flush_output() {
    // A failing fflush need not set errno, and a value left from earlier would then be reported as
    // the reason.
    errno = 0;
    if (std::fflush(stdout) != 0 && output_error == 0) {
        output_error = error_of_failure();
    }
}

int finish_output(int status) {
    flush_output();
    if (output_error == 0 && std::ferror(stdout)) {
        output_error = -1;
    }
    if (output_error != 0) {
        std::fprintf(stderr, "flashline-sim: cannot write to standard output: %s\n",
                     output_error > 0 ? std::strerror(output_error) : "write error");
    }
    const bool failed = output_error != 0 || std::fflush(stderr) != 0 || std::ferror(stderr);
    // A failed write turns status 0 into 1; a status that is already nonzero, such as 2, is kept.
    return failed && status == 0 ? 1 : status;
}

} // namespace flashline::sim
