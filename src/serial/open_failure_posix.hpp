// What flashline adds on Linux and macOS after the system's line when a port will not
// open: the serial ports there are, who may open the port, who holds it.
#pragma once

#include <cstdio>

namespace flashline {

// Where the explanations look: "/sys", "/dev" and "/proc" unless a test points them at a
// tree of its own.
extern const char* sysfs_root;
extern const char* dev_root;
extern const char* proc_root;

// Whether another process has port open (as far as this user may see, and leaving out
// the holder of a pty's other end): a program that took no lock, and would read the
// device's answers.
bool held_by_another_process(const char* port);

// Writes to out, a line each, what helps with the failed open of port whose errno was
// code; writes nothing for an error it has nothing to say about.
void explain_open_failure(std::FILE* out, const char* port, int code);

} // namespace flashline
