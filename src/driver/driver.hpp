#pragma once

namespace flashline {

// One whole flashing from the command line; returns the exit status.
int run(int argc, char** argv);

} // namespace flashline
