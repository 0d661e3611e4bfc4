/*
 * Satisfies the port functions by dropping the serial_port they are given and passing the
 * remaining arguments on, so the line's state lives behind forwarded_port and not in the object a
 * caller holds.
 */
#include "port_forwarding.hpp"

#include "serial/port.hpp"

#include <cstdio>

namespace flashline {

// Hex files here are files.
bool names_serial_port(const char*) {
    return false;
}

bool has_port_form(const char*) {
    return false;
}

void prepare_for_interrupts() {}

serial_port open_port() {
    return serial_port{};
}

void set_port_timeouts(serial_port&, unsigned read_constant) {
    forwarded_port::set_read_constant(read_constant);
}

// The number is fixed and errno is not consulted, so the label "read" gives "read: error 5: fake
// port" on every run.
void report_system_error(const char* label) {
    std::fprintf(stderr, "%s: error 5: fake port\n", label);
}

void print_device_bytes(std::FILE* stream, const char* text) {
    std::fputs(text, stream);
}

int read_port(serial_port&, void* buffer, std::size_t n) {
    return forwarded_port::read(buffer, n);
}

int write_port(serial_port&, const void* data, std::size_t n) {
    return forwarded_port::write(data, n);
}

void wait_for_input(const serial_port&) {
    forwarded_port::wait_for_input();
}

bool input_arrives(const serial_port&, unsigned ms) {
    return forwarded_port::input_arrives(ms);
}

void close_port(serial_port&) {}

} // namespace flashline
