#include "fuzz_port.hpp"

#include "port_forwarding.hpp"
#include "serial/port.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace fuzzing {

namespace {

// What the tool's next reads find: bytes (as many as a read asks for, the rest left for
// the next), a read that finds nothing, or a read that fails.
struct step {
    enum kind_t { bytes, gap, failure } kind;
    std::string text;
};

struct device_state {
    const std::uint8_t* next = nullptr;
    const std::uint8_t* end = nullptr;
    device_phase phase = device_phase::lines;
    bool gone = false; // the input ran out: every read fails
    int reads = 0;
    unsigned read_constant = 0;
    std::deque<step> arriving;
    std::string received;
    std::string pending; // bytes of a line not yet ended
    std::string line;
    std::string answer;
    bool accepted = false;
    bool strict = false;
    bool refused = false;
    // A surplus line held back until the next line arrives, and whether one was sent.
    std::string late_line;
    bool surplus_sent = false;
    std::array<std::uint8_t, DEVICE_FLASH_SIZE> flash{};
    std::array<bool, DEVICE_FLASH_SIZE> written{};
};

device_state device;
std::FILE* report_stream = stderr;

bool take_input(std::uint8_t& byte) {
    if (device.next == device.end) {
        device.gone = true;
        return false;
    }
    byte = *device.next++;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The byte at text[at], at+1 in hex; -1 when they are not two uppercase digits.
int hex_byte(const std::string& text, std::size_t at) {
    const int high = hex_digit(text[at]);
    const int low = hex_digit(text[at + 1]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The device's own reading of a record: 16 data bytes at an address with a right
// checksum, or the end record. Anything else is no record the device could take.
bool store_record(const std::string& record) {
    if (record == ":00000001FF") {
        return true;
    }
    if (record.size() != 43 || record.compare(0, 3, ":10") != 0 ||
        record.compare(7, 2, "00") != 0) {
        return false;
    }
    std::uint8_t data[16];
    unsigned sum = 0;
    for (std::size_t i = 0; i < 21; ++i) {
        const int byte = hex_byte(record, 1 + 2 * i);
        if (byte < 0) {
            return false;
        }
        sum += static_cast<unsigned>(byte);
        if (i >= 4 && i < 20) {
            data[i - 4] = static_cast<std::uint8_t>(byte);
        }
    }
    const std::size_t address = static_cast<std::size_t>(hex_byte(record, 3)) * 256 +
                                static_cast<std::size_t>(hex_byte(record, 5));
    if ((sum & 0xFF) != 0 || address + 16 > DEVICE_FLASH_SIZE) {
        return false;
    }
    std::memcpy(device.flash.data() + address, data, sizeof data);
    std::fill_n(device.written.begin() + static_cast<std::ptrdiff_t>(address), 16, true);
    return true;
}

// The tool's side of the contract: at most 64 bytes, "OK" first, CR LF last, and the
// one line feed there.
bool answer_accepts(const std::string& a) {
    return a.size() >= 4 && a.size() <= 64 && a.compare(0, 2, "OK") == 0 &&
           a.compare(a.size() - 2, 2, "\r\n") == 0 && a.find('\n') == a.size() - 1;
}

std::string long_text(bool ok_first, std::size_t length, const char* end) {
    std::string text(length - std::strlen(end), 'X');
    if (ok_first) {
        text.replace(0, 2, "OK");
    }
    return text + end;
}

// The answer's bytes, or nothing for a silent device (whose line then fails once).
std::string pick_answer(std::uint8_t form, std::uint8_t param, bool& silent) {
    // After a surplus line the device loses no answer, neither by keeping silent nor by
    // running one on with no line feed into what follows: one line too many and one too
    // few cancel out where no flasher can see it.
    if (device.surplus_sent && (form % 8 == 6 || (form % 8 == 7 && (form & 8) == 0))) {
        form = static_cast<std::uint8_t>((form & 8) | 5);
    }
    static const char* const statuses[] = {"1", "2", "3", "", "7"};
    static const char* const texts_crlf[] = {"ERR", "NO", "E", "ok1", "O", ""};
    static const char* const texts_lf[] = {"OK1", "OK", "NO", "OK3 "};
    const bool ok_first = (form & 8) != 0;
    silent = false;
    switch (form % 8) {
    case 3:
        return std::string(texts_crlf[param % 6]) + "\r\n";
    case 4:
        return std::string(texts_lf[param % 4]) + "\n";
    case 5:
        return long_text(ok_first, 60 + param % 72, "\r\n");
    case 6:
        return long_text(ok_first, 64 + param % 67, "");
    case 7:
        silent = !ok_first;
        return silent ? "" : "\n";
    default:
        return std::string("OK") + statuses[param % 5] + "\r\n";
    }
}

void queue_pieces(const std::string& answer, std::uint8_t split) {
    const std::size_t pieces = std::min<std::size_t>(1 + split % 4, answer.size());
    if ((split & 4) != 0) {
        device.arriving.push_back({step::gap, ""});
    }
    for (std::size_t i = 0; i < pieces; ++i) {
        if (i > 0 && (split & 8) != 0) {
            device.arriving.push_back({step::gap, ""});
        }
        const std::size_t from = i * answer.size() / pieces;
        const std::size_t to = (i + 1) * answer.size() / pieces;
        device.arriving.push_back({step::bytes, answer.substr(from, to - from)});
    }
}

// s & 16 sends one more line after the answer; s & 32 holds it back until the next line
// has arrived, as a line that is still on its way when the flasher writes; s >> 6 picks
// it: the answer again, a bare CR LF, a text of the device's own, an echo of the line.
void queue_surplus(const std::string& line, std::uint8_t split) {
    if ((split & 16) == 0) {
        return;
    }
    static const char* const own_texts[] = {"", "\r\n", "BOOT 1.0\r\n", ""};
    const unsigned kind = split >> 6;
    std::string surplus = own_texts[kind];
    if (kind == 0) {
        surplus = device.answer;
    } else if (kind == 3) {
        surplus = line + "\r\n";
    }
    device.surplus_sent = true;
    if ((split & 32) != 0) {
        device.late_line = surplus;
        return;
    }
    device.arriving.push_back({step::bytes, surplus});
}

void answer_line(std::string line) {
    if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
        invariant_failed("the device received a line that does not end in CR LF");
    }
    line.resize(line.size() - 2);
    if (!device.late_line.empty()) {
        device.arriving.push_back({step::bytes, device.late_line});
        device.late_line.clear();
    }
    // Once the device has sent a line too many, the flasher reads its answers one line
    // late and may go on past a refusal; what must still hold is that it never calls
    // such a transfer complete.
    if (device.strict && device.refused && !device.surplus_sent && line != device.line) {
        invariant_failed("a record the device refused was not sent again");
    }
    device.line = line;
    device.answer.clear();
    device.accepted = false;
    device.refused = true;
    std::uint8_t form = 0;
    std::uint8_t param = 0;
    std::uint8_t split = 0;
    if (!take_input(form) || !take_input(param) || !take_input(split)) {
        return;
    }
    bool silent = false;
    device.answer = pick_answer(form, param, silent);
    if (silent) {
        for (int i = 0; i < param % 8; ++i) {
            device.arriving.push_back({step::gap, ""});
        }
        device.arriving.push_back({step::failure, ""});
        return;
    }
    device.accepted = answer_accepts(device.answer);
    if (device.accepted) {
        if (!store_record(line)) {
            invariant_failed("the device received a line that is no record");
        }
        device.refused = false;
    }
    queue_pieces(device.answer, split);
    queue_surplus(line, split);
}

void answer_request() {
    std::uint8_t b = 0;
    if (!take_input(b)) {
        return;
    }
    switch (b % 4) {
    case 0:
        device.arriving.push_back({step::bytes, "$"});
        device.phase = device_phase::lines;
        break;
    case 1:
        device.arriving.push_back({step::bytes, "+"});
        break;
    case 2:
        break;
    default:
        device.arriving.push_back({step::bytes, std::string(1, static_cast<char>(b))});
        break;
    }
}

void device_takes(const char* data, std::size_t n) {
    device.received.append(data, n);
    device.pending.append(data, n);
    if (device.phase == device_phase::handshake) {
        for (const char c : device.pending) {
            if (c == '$') {
                answer_request();
            }
        }
        device.pending.clear();
        return;
    }
    for (std::size_t end = device.pending.find('\n'); end != std::string::npos;
         end = device.pending.find('\n')) {
        answer_line(device.pending.substr(0, end + 1));
        device.pending.erase(0, end + 1);
    }
}

int device_read(void* buffer, std::size_t n) {
    if (device.reads >= MAX_READS) {
        return -1;
    }
    ++device.reads;
    for (;;) {
        if (device.arriving.empty()) {
            return device.gone ? -1 : 0;
        }
        step& s = device.arriving.front();
        if (s.kind == step::failure) {
            device.arriving.pop_front();
            return -1;
        }
        if (s.kind == step::gap) {
            device.arriving.pop_front();
            // A read that may wait sits through a short pause; a polling one finds
            // nothing.
            if (device.read_constant == 0) {
                return 0;
            }
            continue;
        }
        const std::size_t count = std::min(n, s.text.size());
        std::memcpy(buffer, s.text.data(), count);
        s.text.erase(0, count);
        if (s.text.empty()) {
            device.arriving.pop_front();
        }
        return static_cast<int>(count);
    }
}

bool device_input_arrives(unsigned ms) {
    // A watch that may wait sits through pauses, as a read that may wait does, and sees
    // a line that was on its way arrive.
    if (ms > 0 && !device.late_line.empty()) {
        device.arriving.push_back({step::bytes, device.late_line});
        device.late_line.clear();
    }
    while (ms > 0 && !device.arriving.empty() && device.arriving.front().kind == step::gap) {
        device.arriving.pop_front();
    }
    return !device.arriving.empty() && device.arriving.front().kind == step::bytes;
}

void device_wait() {
    // Waiting lets a pause pass.
    if (!device.arriving.empty() && device.arriving.front().kind == step::gap) {
        device.arriving.pop_front();
    }
}

} // namespace

void start_device(const std::uint8_t* data, std::size_t size, device_phase phase) {
    // Cleared in place, so the buffers keep what they grew to: libFuzzer would take
    // memory that a run allocates and does not free for a possible leak, and run the
    // input again to check.
    flashline::port_name = "fuzz0";
    device.next = data;
    device.end = data + size;
    device.phase = phase;
    device.gone = false;
    device.reads = 0;
    device.read_constant = 0;
    device.arriving.clear();
    device.received.clear();
    device.received.reserve(static_cast<std::size_t>(MAX_READS) * 64);
    device.pending.clear();
    device.line.clear();
    device.answer.clear();
    device.accepted = false;
    device.strict = false;
    device.refused = false;
    device.late_line.clear();
    device.surplus_sent = false;
    device.flash.fill(0xA5);
    device.written.fill(false);
}

bool device_done() {
    return device.gone || device.next == device.end || device.reads >= MAX_READS;
}

const std::string& device_received() {
    return device.received;
}

const std::array<std::uint8_t, DEVICE_FLASH_SIZE>& device_flash() {
    return device.flash;
}

const std::array<bool, DEVICE_FLASH_SIZE>& device_flash_written() {
    return device.written;
}

const std::string& last_answer() {
    return device.answer;
}

bool last_line_accepted() {
    return device.accepted;
}

const std::string& last_line() {
    return device.line;
}

void set_strict(bool strict) {
    device.strict = strict;
    device.refused = false;
}

bool refusal_outstanding() {
    return device.refused;
}

bool surplus_sent() {
    return device.surplus_sent;
}

void silence_tool_output() {
    // libFuzzer prints through the FILE it took from stderr at start-up and the
    // sanitizers write to descriptor 2 itself, so pointing the stdio variables
    // elsewhere quiets only the tool's messages (glibc lets them be assigned).
    report_stream = stderr;
    if (std::getenv("FLASHLINE_FUZZ_SHOW_OUTPUT") != nullptr) {
        return;
    }
    std::FILE* null_stream = std::fopen("/dev/null", "w");
    if (null_stream == nullptr) {
        return;
    }
    stdout = null_stream;
    stderr = null_stream;
}

void invariant_failed(const char* what) {
    std::fprintf(report_stream, "\nfuzz invariant broken: %s\n", what);
    std::fflush(report_stream);
    std::abort();
}

} // namespace fuzzing

namespace forwarded_port {

void set_read_constant(unsigned read_constant) {
    fuzzing::device.read_constant = read_constant;
}

int read(void* buffer, std::size_t n) {
    return fuzzing::device_read(buffer, n);
}

int write(const void* data, std::size_t n) {
    fuzzing::device_takes(static_cast<const char*>(data), n);
    return static_cast<int>(n);
}

void wait_for_input() {
    fuzzing::device_wait();
}

bool input_arrives(unsigned ms) {
    return fuzzing::device_input_arrives(ms);
}

} // namespace forwarded_port
