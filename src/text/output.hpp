// The programs' standard streams: what a write that failed there makes of a run.
#pragma once

#include <cstdio>

namespace flashline {

// Flushes the standard output, as after every piece of progress. The stream keeps no
// reason for a failure, so the first one's is kept here for the end of the run.
void flush_progress();

// The end of a program's output: flushes out. When a write to out or err failed, says so
// on err as far as it still takes it ("PROGRAM: cannot write to standard output: TEXT")
// and returns 1 in place of a status of 0; otherwise returns status. With
// reader_may_leave, a reader that closed its pipe early is no failure: what it did not
// take was not wanted.
int finish_output(const char* program, std::FILE* out, std::FILE* err, int status,
                  bool reader_may_leave);

} // namespace flashline
