// The device's side of a fuzz run, linked in place of the real port layer: what the
// device sends comes from the fuzzer's bytes, what the tool writes is kept for checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzing {

// How the input reaches the tool's reads: each read that finds no bytes left over
// takes one control byte. CONTROL_READ_FAILS makes that read fail; any other value n
// lets the next n input bytes arrive, as many in this read as it asks for and the
// rest in the reads after it. n = 0 is a read that finds nothing. Once the input is
// used up, or after MAX_READS reads, every read fails, so no input can keep a run
// going.
constexpr std::uint8_t CONTROL_READ_FAILS = 0xFF;
constexpr int MAX_READS = 4096;

void start_device(const std::uint8_t* data, std::size_t size);

// True once the device has nothing more to send.
bool device_done();

// Everything the tool has written since start_device.
const std::string& device_received();

// Points the tool's stdout and stderr at /dev/null, once, before the first run, unless
// FLASHLINE_FUZZ_SHOW_OUTPUT is set (for replaying one input).
void silence_tool_output();

// Ends the process with a message naming the broken invariant; libFuzzer keeps the
// input that got there.
[[noreturn]] void invariant_failed(const char* what);

} // namespace fuzzing
