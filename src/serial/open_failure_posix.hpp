// What flashline adds on Linux and macOS after the system's line when a port will not
// open: the serial ports there are, who may open the port, who holds it.
#pragma once

#include <cstdio>
#include <string>

namespace flashline {

// Where the explanations look: "/sys", "/dev" and "/proc" unless a test points them at a
// tree of its own.
extern const char* sysfs_root;
extern const char* dev_root;
extern const char* proc_root;

// The other processes that have port open, as far as this user may see, a line
// "held by process PID (NAME)\n" each; empty when there are none. The holder of a pty's
// other end is the device's side and is left out. A program that took no lock would
// read the device's answers.
std::string holder_lines(const char* port);

// What a busy port (code EBUSY or EWOULDBLOCK) is told when no holder can be seen: another
// user's program, or a claim that a killed run left behind.
void explain_unseen_holder(std::FILE* out, int code);

// Writes to out, a line each, what helps with the failed open of port whose errno was
// code; writes nothing for an error it has nothing to say about.
void explain_open_failure(std::FILE* out, const char* port, int code);

} // namespace flashline
