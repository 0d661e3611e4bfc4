// The machine's serial ports with what is known of each, as flashline-ports prints them
// and a failed open lists them.
#pragma once

#include <cstdio>

namespace flashline {

// What stands in place of the list on a machine without serial ports.
constexpr const char* NO_SERIAL_PORTS =
    "no serial ports found: check the cable and that the board is powered";

// Writes the serial ports to out, one a line; returns how many there are.
int list_serial_ports(std::FILE* out);

// Writes to out what a failed open of a port that is not there shows: the serial ports
// indented under "serial ports on this machine:", or NO_SERIAL_PORTS when there are none.
void explain_no_such_port(std::FILE* out);

} // namespace flashline
