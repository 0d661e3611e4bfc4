// Everything said to the device's bootloader: the flash-mode handshake, the answer line
// exchange and the page transfer.
#pragma once

#include "serial/port.hpp"

#include <array>
#include <cstddef>

namespace flashline {

constexpr unsigned PAGE_SIZE = 128;
constexpr unsigned RECORD_DATA_SIZE = 16;
constexpr unsigned RECORDS_PER_PAGE = PAGE_SIZE / RECORD_DATA_SIZE;
constexpr std::size_t ANSWER_LINE_MAX = 64;
constexpr std::size_t RECORD_LINE_SIZE = 64;
// A failed read or write call this many times in a row for one record means the device
// has gone away.
constexpr int LOST_PORT_ATTEMPTS = 10;

// Reply values of one wait for the device's byte. They share the range of a received
// byte taken as signed: a device that sends 0xFE reads as no reply, one that sends 0xFF
// as a read failure.
constexpr signed char REPLY_NONE = -2;        // 0xFE: no byte in any of the reads
constexpr signed char REPLY_READ_FAILED = -1; // 0xFF: a read call failed

// Holds the outgoing line with its CR LF, then, overwriting it, the answer.
extern std::array<char, ANSWER_LINE_MAX + 1> line_buffer;

// Set by send_line and send_record when a line arrived that nothing written asked for:
// the device has sent more lines than it was sent and every answer read from here on
// may belong to another record.
extern bool answers_out_of_step;

enum class flash_mode { ready, no_reply, read_failure };

// One wait for the device's reply byte, up to five reads in the reply-wait profile; the
// port is left polling. Returns the byte received, REPLY_NONE or REPLY_READ_FAILED.
signed char wait_reply_byte(serial_port& port);
// Sends the flash request until the device stops answering '+'; prints the handshake's
// messages.
flash_mode enter_flash_mode(serial_port& port);

// Collects one answer into line_buffer until a line feed is the last byte read or
// ANSWER_LINE_MAX bytes have come, starting with the bytes with no line feed that waited
// before the line was written; of a longer answer the rest, up to its line feed or
// until the line has been quiet for about 100 ms, is read and dropped (and what comes
// of it after a longer pause is dropped before the next line goes out). Returns the
// number of bytes collected, or -1 when a read failed.
int read_answer_line(serial_port& port);
// Collects one answer and NUL-terminates it in line_buffer; received holds its length.
// Returns 0 when it begins with "OK" and was collected whole, 1 when it does not or
// was longer than ANSWER_LINE_MAX (after printing it), -1 when a read failed (after
// saying so).
int read_answer(serial_port& port, int& received);
// Writes the line with CR LF and takes the answer, once more when the answer was no
// "OK" or its read failed. Returns 0 when the device took the line (answer then holds
// its text without CR LF). Otherwise what the last attempt ended in: 1 for an answer
// that was no "OK" or lacked its CR LF, or a write that came up short (the line went
// wrong, the port works); -1 for a write or read call that failed (the port may be
// gone). Returns 1 and sets answers_out_of_step when what arrived shows that the device
// has sent more lines than it was sent: a line that nothing written asked for, or two
// answers read as one (flashline(1) tells the cases and the watches).
int send_line(serial_port& port, const char* line, char* answer);

// Sends one record until the device accepts it, one progress character per send_line.
// Returns 0, or -1 once send_line has returned -1 LOST_PORT_ATTEMPTS times in a row:
// the device has gone away. Any 1 (the device's word) starts the count again. Returns
// -1 at once, after saying so, when the answers are out of step, or when a line
// arrives while the line is watched after the record's third failed send_line and on.
int send_record(serial_port& port, const char* line);
// Sends the pages of the flash image and the end record, the line watched before the
// end record for twice the slowest answer of the run (100 ms at least). Returns 0 when
// the transfer completed, 1 when the device went away or the answers were found out of
// step; then the end record is not sent.
int transfer_image(serial_port& port);

} // namespace flashline
