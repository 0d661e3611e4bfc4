#pragma once

#include <cstdio>

namespace flashline {

// flashline-ports from its command line: the list on out, a word about a bad option or an
// empty list on err; returns the exit status.
int run_ports(int argc, char** argv, std::FILE* out, std::FILE* err);

} // namespace flashline
