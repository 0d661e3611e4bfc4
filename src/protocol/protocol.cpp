#include "protocol/protocol.hpp"

#include "image/hex_image.hpp"
#include "text/output.hpp"
#include "text/quote.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace flashline {

std::array<char, ANSWER_LINE_MAX + 1> line_buffer{};
bool answers_out_of_step = false;

namespace {

constexpr char FLASH_REQUEST = '$';
constexpr char REPLY_HANDOVER = '+';
constexpr unsigned REPLY_WAIT_MS = 1000;
constexpr unsigned POLLING = 0;
constexpr int REPLY_READS = 5;
// The rest of an answer that outgrew the buffer is taken for as long as its bytes keep
// coming at most this far apart.
constexpr unsigned QUIET_MS = 100;
const char* const END_RECORD = ":00000001FF";
// How long the line is watched for a line no record asked for before the end record
// goes out, and before a line that was not taken goes again. A device that keeps to one
// answer a line sends nothing after such an answer, so whatever comes is surplus; a
// device one answer behind sends the genuine answer about one record line's time later
// (47 ms at 9600 baud), plus its page write and an adapter's latency.
constexpr unsigned WATCH_MS = 100;

char progress_character(int result, const char* answer) {
    if (result != 0) {
        return '%';
    }
    switch (answer[2]) {
    case '1':
        return '.';
    case '2':
        return '-';
    case '3':
        return '+';
    default:
        return '?';
    }
}

void build_record_line(unsigned address, char* line) {
    int length =
        std::snprintf(line, RECORD_LINE_SIZE, ":%02X%04X%02X", RECORD_DATA_SIZE, address, 0);
    unsigned sum = RECORD_DATA_SIZE + (address >> 8) + (address & 0xFF);
    for (unsigned i = 0; i < RECORD_DATA_SIZE; ++i) {
        const unsigned byte = flash_image[address + i];
        length += std::snprintf(line + length, RECORD_LINE_SIZE - length, "%02X", byte);
        sum += byte;
    }
    std::snprintf(line + length, RECORD_LINE_SIZE - length, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
}

// Reads and drops the rest of an answer that outgrew the buffer, up to and including its
// line feed, byte by byte so that nothing after that line feed goes with it. A device that
// never sends the line feed ends it by falling quiet. Returns 0, or -1 when a read failed.
int drop_rest_of_answer(serial_port& port) {
    set_port_timeouts(port, QUIET_MS);
    int result = 0;
    for (;;) {
        char byte = 0;
        const int n = read_port(port, &byte, 1);
        if (n < 0) {
            result = -1;
            break;
        }
        if (n == 0 || byte == '\n') {
            break;
        }
    }
    set_port_timeouts(port, POLLING);
    return result;
}

bool outgrew_buffer(std::size_t collected) {
    return collected == ANSWER_LINE_MAX && line_buffer[collected - 1] != '\n';
}

// A line feed before the last byte: what was collected as one answer is two lines.
bool holds_two_lines(std::size_t collected) {
    return collected > 1 && std::memchr(line_buffer.data(), '\n', collected - 1) != nullptr;
}

// The line that showed the answers out of step, for the message.
std::array<char, ANSWER_LINE_MAX> unasked_line{};
std::size_t unasked_length = 0;

void keep_unasked_line(const char* bytes, std::size_t length) {
    unasked_length = std::min(length, unasked_line.size());
    std::memcpy(unasked_line.data(), bytes, unasked_length);
}

// Takes the line that arrived unasked, up to its line feed or until the line falls quiet,
// byte by byte so that the quote holds that one line. Nothing is sent after it, so
// nothing is lost by reading it.
void take_unasked_line(serial_port& port) {
    set_port_timeouts(port, QUIET_MS);
    unasked_length = 0;
    while (unasked_length < unasked_line.size()) {
        if (read_port(port, unasked_line.data() + unasked_length, 1) != 1) {
            break;
        }
        if (unasked_line[unasked_length++] == '\n') {
            break;
        }
    }
    set_port_timeouts(port, POLLING);
}

void report_out_of_step() {
    std::array<char, quoted_size(ANSWER_LINE_MAX)> quoted;
    std::fprintf(stderr,
                 "\nanswers from %s are out of step with the records: the device sent a line no "
                 "record asked for ('",
                 port_name);
    print_device_bytes(stderr, quote_bytes(unasked_line.data(), unasked_length, quoted.data()));
    std::fprintf(stderr, "'); it may not hold the image: flash it again\n");
}

} // namespace

signed char wait_reply_byte(serial_port& port) {
    set_port_timeouts(port, REPLY_WAIT_MS);
    signed char reply = REPLY_NONE;
    for (int i = 0; i < REPLY_READS; ++i) {
        unsigned char byte = 0;
        const int n = read_port(port, &byte, 1);
        if (n < 0) {
            reply = REPLY_READ_FAILED;
            break;
        }
        if (n == 1) {
            reply = static_cast<signed char>(byte);
            break;
        }
    }
    set_port_timeouts(port, POLLING);
    return reply;
}

flash_mode enter_flash_mode(serial_port& port) {
    std::printf("Entering flash mode ... ");
    flush_progress();
    for (;;) {
        // A request that did not go out shows up as no reply.
        write_port(port, &FLASH_REQUEST, 1);
        const signed char reply = wait_reply_byte(port);
        if (reply == REPLY_HANDOVER) {
            std::printf("flashing from application ... ");
            flush_progress();
            continue;
        }
        if (reply == FLASH_REQUEST) {
            return flash_mode::ready;
        }
        if (reply == REPLY_NONE) {
            std::fprintf(stderr, "Timeout reached. Exit\n");
            return flash_mode::no_reply;
        }
        std::printf("Read failed. Exit\n");
        flush_progress();
        return flash_mode::read_failure;
    }
}

int read_answer_line(serial_port& port) {
    std::size_t collected = 0;
    for (;;) {
        const int n = read_port(port, line_buffer.data() + collected, ANSWER_LINE_MAX - collected);
        if (n < 0) {
            return -1;
        }
        collected += static_cast<std::size_t>(n);
        if (collected > 0 && line_buffer[collected - 1] == '\n') {
            return static_cast<int>(collected);
        }
        // Left on the line, the rest would be read as the answer to the next line sent,
        // and every answer after it would belong to the line before.
        if (outgrew_buffer(collected)) {
            return drop_rest_of_answer(port) < 0 ? -1 : static_cast<int>(collected);
        }
        if (n == 0) {
            wait_for_input(port);
        }
    }
}

int read_answer(serial_port& port, int& received) {
    const int n = read_answer_line(port);
    if (n < 0) {
        std::fprintf(stderr, "read from %s failed. trying to reconnect...\n", port_name);
        return -1;
    }
    line_buffer[static_cast<std::size_t>(n)] = '\0';
    // An answer cut short is refused whatever it begins with: its end was never seen.
    received = n;
    if (!outgrew_buffer(static_cast<std::size_t>(n)) && line_buffer[0] == 'O' &&
        line_buffer[1] == 'K') {
        return 0;
    }
    std::array<char, quoted_size(ANSWER_LINE_MAX)> quoted;
    std::fprintf(stderr, "got invalid answer from %s '", port_name);
    print_device_bytes(stderr,
                       quote_bytes(line_buffer.data(), static_cast<std::size_t>(n), quoted.data()));
    std::fprintf(stderr, "'.\n");
    return 1;
}

int send_line(serial_port& port, const char* line, char* answer) {
    answers_out_of_step = false;
    bool refusal_held_two_lines = false;
    int result = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Nothing has been written that these bytes could answer. Read as this line's
        // answer they would put every later answer one record late, and a refusal would
        // be taken for the next record's answer. Before a line goes again the line is
        // watched a while (here and in send_record): a refusal read one answer late is
        // where a record would be skipped.
        if (input_arrives(port, attempt > 0 ? WATCH_MS : 0)) {
            take_unasked_line(port);
            answers_out_of_step = true;
            return 1;
        }
        // snprintf counts what the whole line would take; never send past the buffer.
        const int length =
            std::min(std::snprintf(line_buffer.data(), line_buffer.size(), "%s\r\n", line),
                     static_cast<int>(line_buffer.size()) - 1);
        const int written = write_port(port, line_buffer.data(), static_cast<std::size_t>(length));
        if (written < 0) {
            std::fprintf(stderr, "write failed\n");
            return -1;
        }
        if (written < length) {
            std::fprintf(stderr, "write to %s failed.", port_name);
            return 1;
        }
        int received = 0;
        result = read_answer(port, received);
        if (result == 0) {
            const auto end = static_cast<std::size_t>(received);
            // Two lines read as one: the device answered more lines than it was sent. The
            // end record's answer alone may run on, into the greeting of an application
            // that the bootloader starts on it.
            if (holds_two_lines(end) && std::strcmp(line, END_RECORD) != 0) {
                keep_unasked_line(line_buffer.data(), end);
                answers_out_of_step = true;
                return 1;
            }
            if (received >= 2 && line_buffer[end - 2] == '\r' && line_buffer[end - 1] == '\n') {
                line_buffer[end - 2] = '\0';
                std::memcpy(answer, line_buffer.data(), end - 1);
                return 0;
            }
            std::array<char, quoted_size(ANSWER_LINE_MAX)> quoted;
            std::fprintf(stderr, "missing CRLF in answer from %s: '", port_name);
            print_device_bytes(stderr, quote_bytes(line_buffer.data(), end, quoted.data()));
            std::fprintf(stderr, "'.\n");
            return 1;
        }
        // Noise may turn one byte of a refusal into a line feed, but not in both
        // attempts: a device that echoes the line, say, sends its echo and its answer
        // together every time, and the record would go out for ever.
        if (result == 1 && holds_two_lines(static_cast<std::size_t>(received))) {
            if (attempt > 0 && refusal_held_two_lines) {
                keep_unasked_line(line_buffer.data(), static_cast<std::size_t>(received));
                answers_out_of_step = true;
                return 1;
            }
            refusal_held_two_lines = true;
        }
    }
    return result;
}

int send_record(serial_port& port, const char* line) {
    int failed_calls = 0;
    for (;;) {
        char answer[ANSWER_LINE_MAX] = {};
        const int result = send_line(port, line, answer);
        std::putchar(progress_character(result, answer));
        flush_progress();
        if (result == 0) {
            return 0;
        }
        if (!answers_out_of_step && input_arrives(port, WATCH_MS)) {
            take_unasked_line(port);
            answers_out_of_step = true;
        }
        if (answers_out_of_step) {
            report_out_of_step();
            return -1;
        }
        // Refusals are the device's word and are always answered by sending again; only
        // failed calls, over and over, mean the line itself is gone.
        failed_calls = result < 0 ? failed_calls + 1 : 0;
        if (failed_calls == LOST_PORT_ATTEMPTS) {
            std::fprintf(stderr, "\nlost %s: transfer aborted\n", port_name);
            return -1;
        }
    }
}

int transfer_image(serial_port& port) {
    std::printf("\nStarting Transfer - do not interrupt!\n");
    flush_progress();
    const unsigned first_page = lowest_address / PAGE_SIZE;
    const unsigned end_page = highest_address / PAGE_SIZE + 1;
    char line[RECORD_LINE_SIZE];
    for (unsigned page = first_page; page < end_page; ++page) {
        for (unsigned k = 0; k < RECORDS_PER_PAGE; ++k) {
            build_record_line(page * PAGE_SIZE + RECORD_DATA_SIZE * k, line);
            if (send_record(port, line) != 0) {
                return 1;
            }
        }
    }
    // A bootloader may start the application on the end record, so it must not go out
    // while the answers may belong to other records. Nothing is watched after it: the
    // application may greet at once.
    if (input_arrives(port, WATCH_MS)) {
        take_unasked_line(port);
        report_out_of_step();
        return 1;
    }
    if (send_record(port, END_RECORD) != 0) {
        return 1;
    }
    std::printf("\nTransfer complete\n");
    return 0;
}

} // namespace flashline
