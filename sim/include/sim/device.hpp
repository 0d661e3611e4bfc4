// The bootloader's side of the line, without the line: bytes go in with the time they
// arrived, answers come out as pieces with the silence to keep before each. The runner
// puts it on a pty or a tty; the tests drive it directly. The bootloader is strict; what
// its faults make of its answers is in sim/faults.hpp.
#pragma once

#include "sim/exchange.hpp"
#include "sim/faults.hpp"
#include "sim/flash.hpp"
#include "sim/record.hpp"
#include "sim/selector.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flashline::sim {

inline constexpr char FLASH_REQUEST = '$';
inline constexpr char REPLY_HANDOVER = '+';
// A line this long without its line feed is refused, and the rest of it up to the next
// line feed is dropped.
inline constexpr std::size_t LINE_LIMIT = 600;

struct device_config {
    unsigned handover = 0; // requests of a session answered "+" before the reply
    bool silent = false;
    char reply_byte = FLASH_REQUEST;
    milliseconds reply_delay{0};
    std::string after_reply; // sent right after the ready reply, as a noisy bootloader may
    char status = '1';
    std::vector<std::pair<record_selector, char>> status_at;
    milliseconds page_time{0};
    milliseconds answer_time{0}; // before every record's answer, a page write's on top
    // Takes data records in any order, as a bootloader that stores whatever record it
    // accepts; a page is written when its last record comes.
    bool any_order = false;
    fault_options faults;
    std::uint64_t seed = 1;
};

class device {
  public:
    explicit device(device_config config = {}, const flash_memory& flash = erased_flash());

    // One byte from the line, at the time it arrived. Something comes back when it
    // completes a request or a record line, or is ignored.
    std::optional<response> receive(char byte, microseconds at);

    // All bytes as if they arrived together; the responses in order.
    std::vector<response> receive(std::string_view bytes, microseconds at = microseconds{0});

    const flash_memory& flash() const {
        return flash_;
    }
    const session_stats& session() const {
        return session_.stats;
    }
    // A session started and not yet ended by its end record.
    bool in_session() const {
        return started_ && !session_.stats.ended;
    }

  private:
    response handle_request(microseconds at);
    std::optional<response> after_end(char byte, microseconds at);
    response handle_line(microseconds at);
    response handle_too_long(microseconds at);
    void count_record(const std::string& key);
    std::optional<refusal> check_record(const std::string& text, parsed_record& record) const;
    std::optional<refusal> check_order(unsigned address) const;
    bool accept_data(const parsed_record& record);
    response accepted(response r, bool page_done, bool end_record);
    response refused(response r, refusal why);
    std::string ok_answer() const;
    char status_for_index() const;

    // Everything one session knows, from its flash request to its end record; a new
    // session starts from a fresh one.
    struct session_state {
        bool ready = false; // the flash request was answered: records come next
        unsigned requests = 0;
        session_stats stats;

        std::string line;
        bool discarding = false;
        bool line_answered_at_cr = false; // its LF, still to come, ends nothing
        microseconds line_start{0};

        unsigned index = 0;
        std::string index_key;
        std::optional<std::string> last_accepted;

        std::array<std::uint8_t, PAGE_SIZE> page_buffer{};
        int page = -1; // the page being filled, -1 for none
        unsigned next_record = 0;
        int last_written_page = -1;
    };

    device_config config_;
    flash_memory flash_;
    bool started_ = false;
    session_state session_;
    line_faults faults_;
};

} // namespace flashline::sim
