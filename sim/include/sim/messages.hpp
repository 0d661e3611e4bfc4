// What the simulator says: lines on stderr, each after "flashline-sim: ". While a command
// runs on the port they are held until the command has ended, so that they do not land
// in the middle of the command's own output (a flasher's progress dots) and the device's
// verdict is the last line.
#pragma once

namespace flashline::sim {

[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);

// From now on, what is said waits for release_messages().
void hold_messages();
// Prints what was held, and speaks at once again.
void release_messages();

// Flushes the standard output (the port's line); the first failure's reason is kept for
// finish_output, as the stream keeps none.
void flush_output();
// At exit: a write to the standard output or error that failed is said on stderr, as far
// as it still takes it, and makes a status of 0 into 1.
int finish_output(int status);

} // namespace flashline::sim
