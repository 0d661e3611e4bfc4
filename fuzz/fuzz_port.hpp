// The device's side of a fuzz run, linked in place of the real port layer: a strict
// model of the bootloader that answers every line it receives exactly once, in a form
// and in pieces the fuzzer's bytes pick, now and then with a line too many after it,
// and stores a record only when its answer accepted it. What the tool writes is kept
// for checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzing {

// How the input drives the device. Each flash request ("$") written during the
// handshake takes one byte: b % 4 is 0 for "$" (ready), 1 for "+" (hand-over), 2 for
// no reply, 3 for the byte b itself. Each line received takes three bytes:
//   form:  f % 8 picks the answer: 0 to 2 "OK" and a status with CR LF; 3 a short text
//          with CR LF; 4 a short text with a line feed alone; 5 a long text of 60 to
//          131 bytes with CR LF; 6 a long text of 64 to 130 bytes and no line feed;
//          7 a line feed alone when f & 8, else nothing for a while and then a read
//          that fails. f & 8 starts the long texts with "OK".
//   param: which status or text, or the long text's length.
//   split: 1 + s % 4 pieces of about the same size; s & 4 a read that finds nothing
//          before the first, s & 8 one between the pieces; s & 16 one line more after
//          the answer (s & 32: only once the next line has arrived), picked by s >> 6:
//          the answer again, a bare CR LF, a text of the device's own, an echo. A line
//          held back arrives too when the tool watches the line with a time limit. After
//          such a line the device loses no answer: forms 6 and 7 without f & 8 become 5.
// When the input runs out the line is gone: every read from then on fails. After
// MAX_READS reads every read fails too, so no input can keep a run going.
constexpr int MAX_READS = 4096;
// The chip's, from its file in firmware/chips/.
constexpr std::size_t DEVICE_FLASH_SIZE = CHIP_FLASH_SIZE;

enum class device_phase { handshake, lines };

void start_device(const std::uint8_t* data, std::size_t size, device_phase phase);

// True once the device has no input left to answer with.
bool device_done();

// Everything the tool has written since start_device.
const std::string& device_received();

// The device's flash: 0xA5 where no accepted record wrote, and which bytes were.
const std::array<std::uint8_t, DEVICE_FLASH_SIZE>& device_flash();
const std::array<bool, DEVICE_FLASH_SIZE>& device_flash_written();

// The device's answer to the last line it received, and whether it accepted the line.
const std::string& last_answer();
bool last_line_accepted();
// The last line received, without its line end; empty before any.
const std::string& last_line();

// While strict, a line that follows a refused line must be that line again: a record
// the device refused is sent again before anything else. Turning it on forgets the
// refusals before.
void set_strict(bool strict);
// True when the last line received was refused (and so must still come again).
bool refusal_outstanding();
// True once the device has sent a line too many: from then on an answer the tool reads
// may be another line's.
bool surplus_sent();

// Points the tool's stdout and stderr at /dev/null, once, before the first run, unless
// FLASHLINE_FUZZ_SHOW_OUTPUT is set (for replaying one input).
void silence_tool_output();

// Ends the process with a message naming the broken invariant; libFuzzer keeps the
// input that got there.
[[noreturn]] void invariant_failed(const char* what);

} // namespace fuzzing
