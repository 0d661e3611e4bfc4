// Placeholder until the termios port layer lands: opens the named device and reports
// a failure the way the real layer will.
#include "serial/port.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace flashline {

const char* port_name = "";

void report_system_error(const char* label) {
    const int code = errno;
    std::fprintf(stderr, "%s: error %d: %s\n", label, code, std::strerror(code));
}

serial_port open_port() {
    serial_port port;
    port.fd = ::open(port_name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port.fd < 0) {
        report_system_error(port_name);
        std::exit(1);
    }
    return port;
}

void set_port_timeouts(serial_port& port, unsigned read_constant) {
    port.read_constant = read_constant;
}

int read_port(serial_port&, void*, std::size_t) {
    return -1;
}

int write_port(serial_port&, const void*, std::size_t) {
    return -1;
}

void wait_for_input(serial_port&) {}

void close_port(serial_port& port) {
    ::close(port.fd);
    port.fd = -1;
}

} // namespace flashline
