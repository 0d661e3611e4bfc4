#include "sim/messages.hpp"

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>

namespace flashline::sim {

namespace {

std::optional<std::string> held;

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

} // namespace flashline::sim
