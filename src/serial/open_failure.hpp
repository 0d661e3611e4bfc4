// What flashline adds after the system's line when a port will not open: the serial ports
// there are, who may open the port, who holds it.
#pragma once

#include <cstdio>
#ifndef _WIN32
#include <string>
#endif

namespace flashline {

// What a port that another program holds is told, on every system.
constexpr const char* PORT_HELD_ELSEWHERE =
    "another program has the port open: a terminal program, a serial monitor, an IDE; "
    "close it and run again";

// Writes to out, a line each, what helps with the failed open of port whose system error
// was code (errno; GetLastError() on Windows); writes nothing for an error it has nothing
// to say about.
void explain_open_failure(std::FILE* out, const char* port, unsigned long code);

#ifndef _WIN32
// The other processes that have port open, as far as this user may see, a line
// "held by process PID (NAME)\n" each; empty when there are none. The holder of a pty's
// other end is the device's side and is left out. A program that took no lock would
// read the device's answers.
std::string holder_lines(const char* port);

// What a busy port (code EBUSY or EWOULDBLOCK) is told when no holder can be seen: another
// user's program, or a claim that a killed run left behind.
void explain_unseen_holder(std::FILE* out, unsigned long code);
#endif

} // namespace flashline
