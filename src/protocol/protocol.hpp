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

// Reply values of one wait for the device's byte.
constexpr signed char REPLY_NONE = -2;
constexpr signed char REPLY_READ_FAILED = -1;

// Holds the outgoing line with its CR LF, then, overwriting it, the answer.
extern std::array<char, ANSWER_LINE_MAX + 1> line_buffer;

enum class flash_mode { ready, no_reply, read_failure };

signed char wait_reply_byte(serial_port& port);
flash_mode enter_flash_mode(serial_port& port);

int read_answer_line(serial_port& port);
int read_answer(serial_port& port, int& received);
int send_line(serial_port& port, const char* line, char* answer);

// Sends one record until the device accepts it. Returns 0, or -1 once the device has
// gone away.
int send_record(serial_port& port, const char* line);
// Sends the pages of the flash image and the end record. Returns 0 when the transfer
// completed, 1 when the device went away.
int transfer_image(serial_port& port);

} // namespace flashline
