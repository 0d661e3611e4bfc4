// The handshake and the answer exchange against the strict device.
#include "fuzz_port.hpp"
#include "protocol/protocol.hpp"

#include <cstdint>
#include <cstring>
#include <string>

using namespace flashline;

namespace {

const char* const RECORDS[] = {":10000000000102030405060708090A0B0C0D0E0F78", ":00000001FF"};
// Enough exchanges to see answers run into each other; the input ends most runs first.
constexpr int MAX_EXCHANGES = 64;

// Whatever the device says, the tool writes nothing but whole copies of the line it
// was asked to send; nothing at all only when it found the answers out of step first.
void check_written(std::size_t from, const char* line, int at_most) {
    const std::string framed = std::string(line) + "\r\n";
    const std::string& written = fuzzing::device_received();
    const std::size_t size = written.size() - from;
    if ((size == 0 && !answers_out_of_step) || size % framed.size() != 0) {
        fuzzing::invariant_failed("written bytes are not whole lines");
    }
    if (at_most > 0 && size / framed.size() > static_cast<std::size_t>(at_most)) {
        fuzzing::invariant_failed("send_line wrote its line more than twice");
    }
    for (std::size_t at = from; at < written.size(); at += framed.size()) {
        if (written.compare(at, framed.size(), framed) != 0) {
            fuzzing::invariant_failed("written line differs from the line to send");
        }
    }
}

void check_answer(const char* answer) {
    const void* end = std::memchr(answer, '\0', ANSWER_LINE_MAX);
    if (end == nullptr) {
        fuzzing::invariant_failed("accepted answer is not NUL-terminated");
    }
    if (std::strncmp(answer, "OK", 2) != 0) {
        fuzzing::invariant_failed("accepted answer does not begin with OK");
    }
}

bool handshake(serial_port& port) {
    const flash_mode mode = enter_flash_mode(port);
    const std::string& written = fuzzing::device_received();
    if (written.empty() || written.find_first_not_of('$') != std::string::npos) {
        fuzzing::invariant_failed("handshake wrote something besides flash requests");
    }
    return mode == flash_mode::ready;
}

void exchange_line(serial_port& port, const char* line) {
    const std::size_t from = fuzzing::device_received().size();
    char answer[ANSWER_LINE_MAX];
    std::memset(answer, 0x55, sizeof answer);
    fuzzing::set_strict(false);
    if (send_line(port, line, answer) == 0) {
        check_answer(answer);
        // The answer taken is the device's answer to this very line, and an acceptance;
        // after a line too many that it has not seen yet, the tool cannot know whose.
        const std::string& given = fuzzing::last_answer();
        if (fuzzing::surplus_sent()) {
            check_written(from, line, 2);
            return;
        }
        if (!fuzzing::last_line_accepted() || fuzzing::last_line() != line ||
            given.compare(0, given.size() - 2, answer) != 0) {
            fuzzing::invariant_failed("send_line took an answer the device did not give this line");
        }
    }
    check_written(from, line, 2);
}

void exchange_record(serial_port& port, const char* line) {
    const std::size_t from = fuzzing::device_received().size();
    fuzzing::set_strict(true);
    if (send_record(port, line) == 0 && !fuzzing::surplus_sent() &&
        (!fuzzing::last_line_accepted() || fuzzing::last_line() != line)) {
        fuzzing::invariant_failed("send_record returned on a record the device did not take");
    }
    check_written(from, line, 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::silence_tool_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::start_device(data, size, fuzzing::device_phase::handshake);
    serial_port port;
    if (!handshake(port)) {
        return 0;
    }
    for (int i = 0; i < MAX_EXCHANGES && !fuzzing::device_done(); ++i) {
        const char* line = RECORDS[(i / 2) % 2];
        if (i % 2 == 0) {
            exchange_line(port, line);
        } else {
            exchange_record(port, line);
        }
    }
    return 0;
}
