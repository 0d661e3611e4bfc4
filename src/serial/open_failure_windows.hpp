// What flashline adds on Windows after the system's line when a port will not open.
#pragma once

namespace flashline {

// Writes to standard error, a line each, what helps with the failed open of name whose
// GetLastError() was code; writes nothing for an error it has nothing to say about.
void explain_open_failure(unsigned long code, const char* name);

} // namespace flashline
