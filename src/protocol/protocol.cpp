#include "protocol/protocol.hpp"

#include "image/hex_image.hpp"
#include "text/output.hpp"
#include "text/quote.hpp"

#include <algorithm>
#include <chrono>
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

// A device one answer behind sends the genuine answer about one of its own exchanges
// after the one read in its place, so the line is watched for surplus lines twice as long
// as the slowest answer this device has given in the run (a page write, an adapter's
// latency), and never shorter than the floor, for a device that answers at once.
constexpr unsigned WATCH_FLOOR_MS = 100;
constexpr unsigned WATCH_MARGIN_MS = 50;
// A device that once kept silent for long (a stall, an adapter re-plugged under a running
// flasher) would otherwise leave every later watch looking like a hang.
constexpr unsigned WATCH_MOST_MS = 10000;
// Failed exchanges of one record (two sendings each) before the line is watched in full.
constexpr int FAILURES_UNWATCHED = 2;
constexpr unsigned QUICK_WATCH_MS = 10;
// A data record's line on the wire, with its CR LF.
constexpr std::size_t RECORD_LINE_BYTES = 45;
// 9600 baud, ten bits a byte.
constexpr unsigned BYTES_PER_SECOND = 960;

using steady = std::chrono::steady_clock;

// What the run has seen of this device: how long its answers took, from the end of the
// write of a line to the line feed of its answer.
struct device_timing {
    unsigned answers = 0;
    unsigned slowest_ms = 0;
    unsigned fastest_ms = 0;
};
device_timing timing;
// When the answer's first byte and its line feed came.
steady::time_point answer_start;
steady::time_point answer_end;

unsigned watch_ms() {
    const unsigned slowest = std::min(timing.slowest_ms, (WATCH_MOST_MS - WATCH_MARGIN_MS) / 2);
    return std::max(WATCH_FLOOR_MS, 2 * slowest + WATCH_MARGIN_MS);
}

unsigned wire_ms(std::size_t bytes) {
    return static_cast<unsigned>(bytes * 1000 / BYTES_PER_SECOND);
}

unsigned ms_between(steady::time_point from, steady::time_point to) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return ms < 0 ? 0 : static_cast<unsigned>(ms);
}

// Rounded up: a watch that has time left looks once more.
unsigned ms_left(steady::time_point end) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - steady::now()).count();
    return ms < 0 ? 0 : static_cast<unsigned>(ms);
}

// An answer far sooner than any this device has given on this line answers some other
// line: under half its fastest, when every answer took at least a quarter of the line's
// wire time (on a paced line none can come before its line has crossed the wire). A
// device that turns fast (a native-USB board past its first answers) is met once: from
// then on its fast answers are its own timing.
bool answered_early(unsigned took_ms, std::size_t line_length) {
    return timing.answers > 0 && took_ms * 2 < timing.fastest_ms &&
           timing.fastest_ms * 4 >= wire_ms(line_length);
}

// An answer whose first byte came under half its line's wire time after the write, from
// a device that has answered a few lines, each no sooner than three quarters of that
// time: a paced line, on which an answer cannot begin before its line is through. (A
// native-USB board slow in its first answer or two is not taken for one.)
constexpr unsigned PACED_ANSWERS = 3;

bool began_before_line_crossed(unsigned first_byte_ms, std::size_t line_length) {
    const unsigned wire = wire_ms(line_length);
    return timing.answers >= PACED_ANSWERS && timing.fastest_ms * 4 >= wire * 3 &&
           first_byte_ms * 2 < wire;
}

// How long the line is watched before a refused line goes again. Where every answer of
// this device took a good part of a record line's wire time, the refusal came as its own
// line's answer does, and the line goes again at once: a device one answer behind is
// caught before the end record. A device that answers at once shows nothing by its
// timing: the line is watched for two of its quickest answers (an adapter's latency in
// them) and 10 ms, in which the line's own answer would come after a refusal read in
// its place.
unsigned refusal_watch_ms() {
    if (timing.fastest_ms * 4 >= wire_ms(RECORD_LINE_BYTES)) {
        return 0;
    }
    return 2 * timing.fastest_ms + QUICK_WATCH_MS;
}

void note_answer(unsigned took_ms) {
    timing.fastest_ms = timing.answers == 0 ? took_ms : std::min(timing.fastest_ms, took_ms);
    timing.slowest_ms = std::max(timing.slowest_ms, took_ms);
    ++timing.answers;
}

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

// The bytes read ahead of any answer: a line no record asked for, for the message, or the
// start of the next answer, which the answer's read takes up.
std::array<char, ANSWER_LINE_MAX> unasked_line{};
std::size_t unasked_length = 0;
bool unasked_line_ended = false; // by a line feed, there or past the buffer
// An answer that outgrew the buffer ended in a silence instead of its line feed: bytes up
// to the next line feed, after a pause, are still its rest.
bool rest_of_answer_due = false;

bool unasked_bytes_are_line() {
    return unasked_length > 0 && unasked_line_ended;
}

// Bytes read ahead that leave no room for an answer after them: a line, or as many bytes
// as an answer may hold with no line feed among them.
bool unasked_bytes_are_surplus() {
    return unasked_bytes_are_line() || unasked_length == unasked_line.size();
}

// Set by drop_rest_of_answer when the rest ended in an answer line: a text with no line
// feed of its own, and then the answer to another line.
bool rest_held_answer = false;

// The last bytes read of a line, as many as an answer line has; the last is its line feed.
constexpr std::size_t ANSWER_BYTES = 5;

// Whether the last bytes of a line are a whole answer line: "OK", a status, CR LF.
bool ends_in_answer(const std::array<char, ANSWER_BYTES>& tail) {
    return tail[0] == 'O' && tail[1] == 'K' && tail[3] == '\r' && tail[4] == '\n';
}

void keep_unasked_line(const char* bytes, std::size_t length) {
    unasked_line_ended = length > 0 && bytes[length - 1] == '\n';
    unasked_length = std::min(length, unasked_line.size());
    std::memcpy(unasked_line.data(), bytes, unasked_length);
}

// Reads and drops the rest of an answer that outgrew the buffer, up to and including its
// line feed, byte by byte so that nothing after that line feed goes with it. A device that
// never sends the line feed ends it by falling quiet. A rest that ends in an answer line is
// no answer's rest: the text before it never had a line feed, and the line feed found
// ends an answer to some other line (rest_held_answer, the line kept for the message);
// the answer line may begin in the `length` bytes of the answer read before, at `read`.
// Returns 0, or -1 when a read failed.
int drop_rest_of_answer(serial_port& port, const char* read = nullptr, std::size_t length = 0) {
    set_port_timeouts(port, QUIET_MS);
    int result = 0;
    std::array<char, ANSWER_BYTES> tail{};
    const std::size_t kept = std::min(length, ANSWER_BYTES - 1);
    if (kept > 0) {
        std::memcpy(tail.data() + ANSWER_BYTES - kept, read + length - kept, kept);
    }
    rest_held_answer = false;
    for (;;) {
        char byte = 0;
        const int n = read_port(port, &byte, 1);
        if (n < 0) {
            result = -1;
            break;
        }
        if (n == 0) {
            rest_of_answer_due = true;
            break;
        }
        std::memmove(tail.data(), tail.data() + 1, ANSWER_BYTES - 1);
        tail[ANSWER_BYTES - 1] = byte;
        if (byte == '\n') {
            rest_of_answer_due = false;
            rest_held_answer = ends_in_answer(tail);
            if (rest_held_answer) {
                keep_unasked_line(tail.data(), ANSWER_BYTES);
            }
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

// Takes what waits in the input after the bytes already read ahead, up to a line feed or
// until the line falls quiet, byte by byte so that they hold at most one line. Nothing is
// sent meanwhile, so nothing is lost by reading them.
void take_unasked_bytes(serial_port& port) {
    set_port_timeouts(port, QUIET_MS);
    unasked_line_ended = false;
    while (unasked_length < unasked_line.size() && !unasked_line_ended) {
        if (read_port(port, unasked_line.data() + unasked_length, 1) != 1) {
            break;
        }
        unasked_line_ended = unasked_line[unasked_length++] == '\n';
    }
    set_port_timeouts(port, POLLING);
    // A line longer than the buffer goes on coming: up to its line feed it is still the
    // one line. Ended by a silence instead, it is still more than any answer that could
    // begin with it (the refusal of a line whose answer came twice, say).
    if (unasked_length == unasked_line.size() && !unasked_line_ended) {
        unasked_line_ended = drop_rest_of_answer(port) == 0 && !rest_of_answer_due;
        rest_of_answer_due = false;
    }
}

// Watches the line for up to ms (0: only looks) before a line is written: nothing written
// yet asks for what arrives. True when a whole line came, or a buffer's worth of bytes
// with no line feed (any bytes, with any_bytes): the device has sent more lines than it
// was sent. Fewer bytes that end in no line feed are the start of the next answer and
// stay for it; the rest of an answer cut off after a pause is dropped.
bool unasked_line_arrives(serial_port& port, unsigned ms, bool any_bytes = false) {
    const steady::time_point end = steady::now() + std::chrono::milliseconds(ms);
    while (input_arrives(port, ms)) {
        if (!rest_of_answer_due) {
            take_unasked_bytes(port);
            return any_bytes ? unasked_length > 0 : unasked_bytes_are_surplus();
        }
        // Dropping it may leave it due once more, should it fall quiet again; the line
        // is watched on for the time that is left.
        rest_of_answer_due = false;
        if (drop_rest_of_answer(port) < 0) {
            break;
        }
        if (rest_held_answer) {
            return true;
        }
        ms = ms_left(end);
    }
    rest_of_answer_due = false;
    return false;
}

// The out-of-step watch, before anything is written that could be answered: the line is
// watched for up to ms (0: only looked at), and a whole line that arrives (any bytes, with
// any_bytes) means the device has sent more lines than it was sent. Returns
// answers_out_of_step, set then.
bool watch_for_surplus(serial_port& port, unsigned ms, bool any_bytes = false) {
    if (unasked_line_arrives(port, ms, any_bytes)) {
        answers_out_of_step = true;
    }
    return answers_out_of_step;
}

// How long the line is watched before a refused line goes again: in full, or for as long
// as this device's timing leaves in doubt.
unsigned resend_watch_ms(bool in_full) {
    return in_full ? watch_ms() : refusal_watch_ms();
}

void report_out_of_step() {
    // CR and LF shown as the other control bytes are, so that the message is one line.
    std::array<char, quoted_size(ANSWER_LINE_MAX)> quoted;
    char* at = quoted.data();
    for (std::size_t i = 0; i < unasked_length; ++i) {
        const char byte = unasked_line[i];
        if (byte == '\r' || byte == '\n') {
            at += std::snprintf(at, 5, "\\x%02x", static_cast<unsigned>(byte));
        } else {
            at += std::strlen(quote_bytes(&byte, 1, at));
        }
    }
    *at = '\0';
    print_with_name(stderr, "\nanswers from %s are out of step with the records: ", port_name);
    std::fprintf(stderr, "the device sent %s no record asked for ('",
                 unasked_bytes_are_line() ? "a line" : "bytes");
    print_device_bytes(stderr, quoted.data());
    std::fprintf(stderr, "'); it may not hold the image: flash it again\n");
}

// The "OK" answer of `received` bytes in line_buffer, judged: 0 with its text in answer,
// or 1 (out of step, or without its CR LF, after saying so).
int take_answer(const char* line, std::size_t received, char* answer) {
    // Two lines read as one: the device answered more lines than it was sent. The end
    // record's answer alone may run on, into the greeting of an application that the
    // bootloader starts on it.
    if (holds_two_lines(received) && std::strcmp(line, END_RECORD) != 0) {
        keep_unasked_line(line_buffer.data(), received);
        answers_out_of_step = true;
        return 1;
    }
    if (received >= 2 && line_buffer[received - 2] == '\r' && line_buffer[received - 1] == '\n') {
        line_buffer[received - 2] = '\0';
        std::memcpy(answer, line_buffer.data(), received - 1);
        return 0;
    }
    std::array<char, quoted_size(ANSWER_LINE_MAX)> quoted;
    print_with_name(stderr, "missing CRLF in answer from %s: '", port_name);
    print_device_bytes(stderr, quote_bytes(line_buffer.data(), received, quoted.data()));
    std::fprintf(stderr, "'.\n");
    return 1;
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
    // Bytes read ahead, with no line feed, are where this answer begins.
    std::size_t collected = unasked_length;
    const bool begun_ahead = collected > 0;
    std::memcpy(line_buffer.data(), unasked_line.data(), collected);
    unasked_length = 0;
    rest_held_answer = false;
    answer_start = steady::now();
    for (;;) {
        // Left on the line, the rest would be read as the answer to the next line sent,
        // and every answer after it would belong to the line before. Behind bytes read
        // ahead, an answer line at the end of the rest is this line's own.
        if (outgrew_buffer(collected)) {
            answer_end = steady::now();
            const int dropped = drop_rest_of_answer(port, line_buffer.data(), collected);
            if (begun_ahead && rest_held_answer) {
                rest_held_answer = false;
                unasked_length = 0;
            }
            return dropped < 0 ? -1 : static_cast<int>(collected);
        }
        const int n = read_port(port, line_buffer.data() + collected, ANSWER_LINE_MAX - collected);
        if (n < 0) {
            return -1;
        }
        if (collected == 0 && n > 0) {
            answer_start = steady::now();
        }
        collected += static_cast<std::size_t>(n);
        if (collected > 0 && line_buffer[collected - 1] == '\n') {
            answer_end = steady::now();
            return static_cast<int>(collected);
        }
        if (n == 0) {
            wait_for_input(port);
        }
    }
}

int read_answer(serial_port& port, int& received) {
    const int n = read_answer_line(port);
    if (n < 0) {
        print_with_name(stderr, "read from %s failed. trying to reconnect...\n", port_name);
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
    print_with_name(stderr, "got invalid answer from %s '", port_name);
    print_device_bytes(stderr,
                       quote_bytes(line_buffer.data(), static_cast<std::size_t>(n), quoted.data()));
    std::fprintf(stderr, "'.\n");
    return 1;
}

int send_line(serial_port& port, const char* line, char* answer) {
    answers_out_of_step = false;
    // A line read ahead has had its say; only a few bytes with no line feed begin an
    // answer.
    if (unasked_bytes_are_surplus()) {
        unasked_length = 0;
    }
    bool refusal_held_two_lines = false;
    // Nothing after the end record shows a shift any more: it goes again only after a
    // watch, as early answers do.
    const bool end_record = std::strcmp(line, END_RECORD) == 0;
    unsigned watch = 0;
    int result = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Nothing has been written that a line waiting now could answer. Read as this
        // line's answer it would put every later answer one record late, and a refusal
        // would be taken for the next record's answer.
        if (watch_for_surplus(port, watch)) {
            return 1;
        }
        watch = 0;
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
            print_with_name(stderr, "write to %s failed.", port_name);
            return 1;
        }
        const steady::time_point sent = steady::now();
        int received = 0;
        result = read_answer(port, received);
        if (result < 0) {
            continue;
        }
        // A refusal whose rest ran on into an answer line: one of the two answers some
        // other line. So does a text longer than any answer that began before the line
        // could have crossed the wire: its rest may have taken this line's answer along.
        if (rest_held_answer) {
            answers_out_of_step = true;
            return 1;
        }
        if (outgrew_buffer(static_cast<std::size_t>(received)) &&
            began_before_line_crossed(ms_between(sent, answer_start),
                                      static_cast<std::size_t>(length))) {
            keep_unasked_line(line_buffer.data(), static_cast<std::size_t>(received));
            answers_out_of_step = true;
            return 1;
        }
        const unsigned took = ms_between(sent, answer_end);
        // An answer too soon to be this line's is watched for once: anything after it is
        // the line's own answer, and the one read a line too many. With nothing after it
        // the line goes again, in case its own answer was lost, and the device counts as
        // a quick one from then on. The end record is shorter than the records the
        // timing was seen on, and the line was watched before it went out.
        if (!end_record && answered_early(took, static_cast<std::size_t>(length))) {
            if (watch_for_surplus(port, watch_ms(), true)) {
                return 1;
            }
            note_answer(took);
            result = 1;
            continue;
        }
        note_answer(took);
        if (result == 0) {
            return take_answer(line, static_cast<std::size_t>(received), answer);
        }
        watch = resend_watch_ms(end_record);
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
        // The rest of a refusal cut off after a pause may come yet: it is awaited before
        // the line goes again rather than taken for a line of its own.
        if (rest_of_answer_due) {
            watch = std::max(watch, watch_ms());
        }
    }
    return result;
}

int send_record(serial_port& port, const char* line) {
    int failed_calls = 0;
    int failures_of_record = 0;
    for (;;) {
        char answer[ANSWER_LINE_MAX] = {};
        const int result = send_line(port, line, answer);
        std::putchar(progress_character(result, answer));
        flush_progress();
        if (result == 0) {
            return 0;
        }
        // A record that keeps failing is where a device one answer behind would go on
        // refusing for ever (one that takes records in order only): its answers to the
        // line's last sendings would still be coming. A noisy line that has a record
        // refused a few times over is spared the full watch; the end record never is.
        const bool watched =
            ++failures_of_record > FAILURES_UNWATCHED || std::strcmp(line, END_RECORD) == 0;
        const unsigned watch = resend_watch_ms(watched);
        if (answers_out_of_step || (watch > 0 && watch_for_surplus(port, watch))) {
            report_out_of_step();
            return -1;
        }
        // Refusals are the device's word and are always answered by sending again; only
        // failed calls, over and over, mean the line itself is gone.
        failed_calls = result < 0 ? failed_calls + 1 : 0;
        if (failed_calls == LOST_PORT_ATTEMPTS) {
            print_with_name(stderr, "\nlost %s: transfer aborted\n", port_name);
            return -1;
        }
    }
}

int transfer_image(serial_port& port) {
    std::printf("\nStarting Transfer - do not interrupt!\n");
    flush_progress();
    // A run starts with nothing read ahead and nothing due.
    timing = device_timing{};
    unasked_length = 0;
    rest_of_answer_due = false;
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
    // while the answers may belong to other records: the last data record completes a
    // page, so a device one answer behind sends its answer after the page write, the
    // slowest of its answers. Nothing is watched after it: the application may greet at
    // once.
    if (watch_for_surplus(port, watch_ms())) {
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
