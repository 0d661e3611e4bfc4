// The port layer of a program that links a fake device in its place (the protocol's tests,
// the fuzz targets): port_forwarding.cpp defines every function of serial/port.hpp once,
// those that have nothing to do with a device as no-ops, and hands the line's calls to
// these, which the fake defines.
#pragma once

#include <cstddef>

namespace forwarded_port {

// The read constant of the time-out profile set last (set_port_timeouts).
void set_read_constant(unsigned read_constant);
// read_port, write_port, wait_for_input and input_arrives, as serial/port.hpp describes
// them, on the fake's one port.
int read(void* buffer, std::size_t n);
int write(const void* data, std::size_t n);
void wait_for_input();
bool input_arrives(unsigned ms);

} // namespace forwarded_port
