/*
 * Plays the serial port from one shared fake_device: a test fills its queues, the port functions
 * use them up from the front and log what was asked of them. Call reset_fake() between tests,
 * since script and logs otherwise carry over.
 */
#include "fake_port.hpp"

#include "port_forwarding.hpp"
#include "serial/port.hpp"

#include <algorithm>
#include <cstring>

namespace testing_support {

namespace {
fake_device device;
}

fake_device& fake() {
    return device;
}

void reset_fake() {
    device = fake_device{};
    flashline::port_name = "fake0";
}

} // namespace testing_support

namespace forwarded_port {

using testing_support::device;

void set_read_constant(unsigned read_constant) {
    device.read_constant = read_constant;
}

int read(void* buffer, std::size_t n) {
    device.read_constants.push_back(device.read_constant);
    // An exhausted script fails like a scripted failure, so a surplus read does not block.
    if (device.reads.empty() || device.reads.front().fails) {
        if (!device.reads.empty()) {
            device.reads.pop_front();
        }
        return -1;
    }
    // The step stays queued for a later read that waits.
    if (device.reads.front().on_its_way && device.read_constant == 0) {
        return 0;
    }
    std::string& bytes = device.reads.front().bytes;
    const std::size_t count = std::min(n, bytes.size());
    std::memcpy(buffer, bytes.data(), count);
    // A short read leaves the rest: 10 bytes read 4 at a time come as 4, 4 and 2.
    bytes.erase(0, count);
    if (bytes.empty()) {
        device.reads.pop_front();
    }
    return static_cast<int>(count);
}

int write(const void* data, std::size_t n) {
    int count = static_cast<int>(n);
    if (!device.write_results.empty()) {
        // A scripted -1 wins over any length and records nothing.
        count = std::min(count, device.write_results.front());
        device.write_results.pop_front();
    }
    if (count > 0) {
        device.written.append(static_cast<const char*>(data), static_cast<std::size_t>(count));
    }
    return count;
}

void wait_for_input() {
    ++device.waits;
}

bool input_arrives(unsigned ms) {
    device.watches.push_back(ms);
    if (device.arrivals.empty()) {
        // Only looks; the line stays for read().
        return !device.reads.empty() && device.reads.front().unasked;
    }
    const bool arrived = device.arrivals.front();
    device.arrivals.pop_front();
    return arrived;
}

} // namespace forwarded_port
