#include "fuzz_port.hpp"

#include "serial/port.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzzing {

namespace {

struct device_state {
    const std::uint8_t* next = nullptr;
    const std::uint8_t* end = nullptr;
    std::size_t arriving = 0; // bytes of the current chunk not yet read
    int reads = 0;
    std::string received;
};

device_state device;
std::FILE* report_stream = stderr;

int take_bytes(void* buffer, std::size_t n) {
    const std::size_t count = std::min(n, device.arriving);
    if (count == 0) {
        return 0;
    }
    std::memcpy(buffer, device.next, count);
    device.next += count;
    device.arriving -= count;
    return static_cast<int>(count);
}

int device_read(void* buffer, std::size_t n) {
    if (device.reads >= MAX_READS) {
        return -1;
    }
    ++device.reads;
    if (device.arriving > 0) {
        return take_bytes(buffer, n);
    }
    if (device.next == device.end) {
        return -1;
    }
    const std::uint8_t control = *device.next++;
    if (control == CONTROL_READ_FAILS) {
        return -1;
    }
    device.arriving = std::min<std::size_t>(control, device.end - device.next);
    return take_bytes(buffer, n);
}

void device_received_bytes(const void* data, std::size_t n) {
    device.received.append(static_cast<const char*>(data), n);
}

} // namespace

void start_device(const std::uint8_t* data, std::size_t size) {
    device.next = data;
    device.end = data + size;
    device.arriving = 0;
    device.reads = 0;
    device.received.clear();
    // Every write follows a read, so this holds all a run can write; the string never
    // grows during a run, which libFuzzer would otherwise take for a possible leak and
    // run the input again to check.
    device.received.reserve(static_cast<std::size_t>(MAX_READS) * 64);
}

bool device_done() {
    return (device.next == device.end && device.arriving == 0) || device.reads >= MAX_READS;
}

const std::string& device_received() {
    return device.received;
}

void silence_tool_output() {
    // libFuzzer prints through the FILE it took from stderr at start-up and the
    // sanitizers write to descriptor 2 itself, so pointing the stdio variables
    // elsewhere quiets only the tool's messages (glibc lets them be assigned).
    report_stream = stderr;
    if (std::getenv("FLASHLINE_FUZZ_SHOW_OUTPUT") != nullptr) {
        return;
    }
    std::FILE* null_stream = std::fopen("/dev/null", "w");
    if (null_stream == nullptr) {
        return;
    }
    stdout = null_stream;
    stderr = null_stream;
}

void invariant_failed(const char* what) {
    std::fprintf(report_stream, "\nfuzz invariant broken: %s\n", what);
    std::fflush(report_stream);
    std::abort();
}

} // namespace fuzzing

namespace flashline {

const char* port_name = "fuzz0";

serial_port open_port() {
    return serial_port{};
}

void set_port_timeouts(serial_port&, unsigned) {}

void report_system_error(const char* label) {
    std::fprintf(stderr, "%s: error 5: fuzz port\n", label);
}

int read_port(serial_port&, void* buffer, std::size_t n) {
    return fuzzing::device_read(buffer, n);
}

int write_port(serial_port&, const void* data, std::size_t n) {
    fuzzing::device_received_bytes(data, n);
    return static_cast<int>(n);
}

void wait_for_input(const serial_port&) {}

void close_port(serial_port&) {}

} // namespace flashline
