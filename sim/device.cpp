/*
 * Plays the bootloader's end of the line, one byte at a time, and returns a response when there is
 * something to report. A flash request opens or restarts a session; once that is ready, bytes
 * collect in session_.line until the line ends or grows too long. handle_line counts the record,
 * checks it, and refuses it or copies it to a page buffer, which reaches flash_ with the page's
 * last record. session_ carries the state from byte to byte, and faults_ can lose or refuse a
 * record or hang up along the way.
 */
#include "sim/device.hpp"

#include "sim/salts.hpp"

#include <algorithm>
#include <cctype>

namespace flashline::sim {

namespace {

// A record sent again may have been damaged on the way the first time, so two lines are
// the same record when they agree in everything but the checksum and the letter case.
std::string record_key(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    // 11 characters are the shortest full record: colon, count, address, type and checksum.
    // ":00000001FF" becomes ":00000001"; a shorter line has no checksum to cut and stays whole.
    if (text.size() >= 11) {
        text.resize(text.size() - 2);
    }
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

} // namespace

// faults_ reads config_, not the parameter that was moved from, so the class must declare config_
// before faults_.
device::device(device_config config, const flash_memory& flash)
    : config_(std::move(config)), flash_(flash), faults_(config_.faults, config_.seed) {}

std::vector<response> device::receive(std::string_view bytes, microseconds at) {
    std::vector<response> responses;
    for (char byte : bytes) {
        if (auto r = receive(byte, at)) {
            responses.push_back(std::move(*r));
        }
    }
    return responses;
}

std::optional<response> device::receive(char byte, microseconds at) {
    if (byte == FLASH_REQUEST) {
        // Never part of a record: in mid-session it is a flasher that starts over.
        return handle_request(at);
    }
    if (!session_.ready && session_.stats.ended) {
        return after_end(byte, at);
    }
    if (!session_.ready) {
        response r;
        r.first_byte = r.last_byte = at;
        r.ignored = std::string(1, byte);
        return r;
    }
    // The rest of a line that was too long is swallowed through its line feed, so it gets no
    // second answer.
    if (session_.discarding) {
        session_.discarding = byte != '\n';
        return std::nullopt;
    }
    // The line was answered at its CR, so a line feed right behind it is dropped. The flag lasts
    // for one byte: anything else already belongs to the next line.
    if (session_.line_answered_at_cr) {
        session_.line_answered_at_cr = false;
        if (byte == '\n') {
            return std::nullopt;
        }
    }
    if (session_.line.empty()) {
        session_.line_start = at;
    }
    session_.line += byte;
    // The line feed is added here so that check_record sees the usual CR LF although the real one
    // has not come yet.
    if (byte == '\r' && faults_.answers_at_cr()) {
        session_.line += '\n';
        session_.line_answered_at_cr = true;
    }
    if (session_.line.back() == '\n') {
        // Copied first, because handle_line empties session_.line and add_stray_lines still needs
        // the text.
        const std::string line = session_.line;
        response r = handle_line(at);
        // The answer time delays just the first piece; a lost record or a hang-up has no piece to
        // delay.
        if (r.kind == line_kind::record && !r.answer.empty()) {
            r.answer.front().gap += config_.answer_time;
        }
        faults_.add_stray_lines(r, line);
        return r;
    }
    // Tested after the line end, so a line whose line feed lands exactly on the limit is still
    // handled as a normal one.
    if (session_.line.size() >= LINE_LIMIT) {
        return handle_too_long(at);
    }
    return std::nullopt;
}

response device::handle_request(microseconds at) {
    response r;
    r.kind = line_kind::request;
    r.first_byte = r.last_byte = at;
    if (in_session() && session_.ready) {
        r.abandoned = session_.stats;
    }
    // A request to a ready session drops it for a fresh one, after its stats were saved in
    // abandoned. Requests before that point keep counting in the same session, which the hand-over
    // count below relies on.
    if (!in_session() || r.abandoned) {
        r.starts_session = true;
        started_ = true;
        session_ = session_state{};
    }
    ++session_.requests;
    if (faults_.hangs_up_at(0)) {
        r.hang_up = true;
        return r;
    }
    if (config_.silent) {
        return r;
    }
    // With a handover of 2, requests 1 and 2 get REPLY_HANDOVER, and the third makes the session
    // ready and gets the reply byte.
    const bool handing_over = session_.requests <= config_.handover;
    session_.ready = !handing_over;
    r.answer.push_back({.gap = config_.reply_delay,
                        .bytes = handing_over ? std::string(1, REPLY_HANDOVER)
                                              : config_.reply_byte + config_.after_reply});
    return r;
}

// The flasher sends the end record again when it did not take its answer (a line feed
// without CR, say), so after the end the device still listens for it and answers it as any
// record sent again; every other byte is ignored until the next flash request.
std::optional<response> device::after_end(char byte, microseconds at) {
    static const std::string end_line = ":00000001FF\r\n";
    if (session_.line.empty()) {
        session_.line_start = at;
    }
    session_.line += byte;
    // The whole prefix is compared again at each byte. The line cannot outgrow end_line, since it
    // is cleared on a mismatch and on completion.
    const bool on_track =
        std::equal(session_.line.begin(), session_.line.end(), end_line.begin(),
                   [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
    response r;
    r.first_byte = session_.line_start;
    r.last_byte = at;
    if (!on_track) {
        // The bytes held so far are reported together with the one that broke the match: ":00" and
        // then "X" gives ":00X".
        r.ignored = std::move(session_.line);
        session_.line.clear();
        return r;
    }
    if (session_.line.size() < end_line.size()) {
        return std::nullopt;
    }
    session_.line.clear();
    ++session_.stats.sent_again;
    r.kind = line_kind::record;
    // The index does not move, so ok_answer picks its status for the same record number as before.
    r.index = session_.index;
    r.answer.push_back({.gap = milliseconds{0}, .bytes = ok_answer()});
    return r;
}

void device::count_record(const std::string& key) {
    // Only a repeat of the record just before keeps its number: A, A, B counts as 1, 1, 2. Index 0
    // means that nothing has been counted yet.
    if (session_.index != 0 && key == session_.index_key) {
        return;
    }
    ++session_.index;
    ++session_.stats.records_received;
    session_.index_key = key;
    faults_.new_record(session_.index);
}

response device::handle_too_long(microseconds at) {
    response r;
    r.kind = line_kind::record;
    r.first_byte = session_.line_start;
    r.last_byte = at;
    // Must come before the line is cleared, as the key is made from the part received so far.
    count_record(record_key(session_.line));
    r.index = session_.index;
    session_.line.clear();
    session_.discarding = true;
    return refused(std::move(r), refusal::too_long);
}

response device::handle_line(microseconds at) {
    response r;
    r.kind = line_kind::record;
    r.first_byte = session_.line_start;
    r.last_byte = at;
    const std::string text = std::move(session_.line);
    session_.line.clear();
    const std::string key = record_key(text);
    const unsigned before = session_.stats.records_received;
    count_record(key);
    r.index = session_.index;
    // A repeat leaves the count alone, so it cannot set off the same hang-up again.
    if (session_.stats.records_received > before &&
        faults_.hangs_up_at(session_.stats.records_received)) {
        r.hang_up = true;
        return r;
    }
    // A lost record has been counted but is neither checked nor stored, and last_accepted stays,
    // so sending it again takes the full path.
    if (faults_.loses()) {
        return r;
    }

    parsed_record record;
    std::optional<refusal> why = check_record(text, record);
    const bool end_record = !why && record.type == END_RECORD;
    // The flasher missed the answer to a record already taken. It gets OK without a second store,
    // and before check_order, which would refuse it because next_record has moved on. A damaged
    // copy does not get here, as check_record has set why.
    if (!why && session_.last_accepted == key) {
        ++session_.stats.sent_again;
        r.answer.push_back({.gap = milliseconds{0}, .bytes = ok_answer()});
        return r;
    }
    if (!why && !end_record && !config_.any_order) {
        why = check_order(record.address);
    }
    if (why) {
        return refused(std::move(r), *why);
    }
    if (faults_.refuse(r, ok_answer())) {
        ++session_.stats.refused;
        return r;
    }
    const bool page_done = !end_record && accept_data(record);
    session_.last_accepted = key;
    return accepted(std::move(r), page_done, end_record);
}

std::optional<refusal> device::check_record(const std::string& text, parsed_record& record) const {
    // The caller passes a line that ends in a line feed, so the byte before it must be the CR. The
    // size test keeps a lone "\n" from being indexed out of bounds.
    if (text.size() < 2 || text[text.size() - 2] != '\r') {
        return refusal::line_end;
    }
    auto parsed = parse_record(std::string_view(text).substr(0, text.size() - 2));
    if (const record_fault* fault = std::get_if<record_fault>(&parsed)) {
        switch (*fault) {
        case record_fault::start:
            return refusal::start;
        case record_fault::hex_digit:
            return refusal::hex_digit;
        case record_fault::length:
        case record_fault::count:
            return refusal::length;
        case record_fault::checksum:
            return refusal::checksum;
        }
    }
    record = std::move(std::get<parsed_record>(parsed));
    if (record.type == END_RECORD) {
        const bool exactly_the_end = record.data.empty() && record.address == 0;
        return exactly_the_end ? std::nullopt : std::optional(refusal::type);
    }
    if (record.type != DATA_RECORD) {
        return refusal::type;
    }
    if (record.data.size() != RECORD_SIZE) {
        return refusal::length;
    }
    if (record.address % RECORD_SIZE != 0) {
        return refusal::alignment;
    }
    // The sum is the address just past the record, so a record may end exactly at the limit.
    if (record.address + RECORD_SIZE > APPLICATION_LIMIT) {
        return refusal::range;
    }
    return std::nullopt;
}

std::optional<refusal> device::check_order(unsigned address) const {
    const int page = static_cast<int>(address / PAGE_SIZE);
    const unsigned record = address % PAGE_SIZE / RECORD_SIZE;
    // Inside an open page only its next record fits. Between pages it must be record 0 of a page
    // above the last one written, so pages may be skipped but not revisited: after page 4, page 7
    // may start and page 4 may not.
    const bool in_order = session_.page >= 0
                              ? page == session_.page && record == session_.next_record
                              : record == 0 && page > session_.last_written_page;
    return in_order ? std::nullopt : std::optional(refusal::order);
}

bool device::accept_data(const parsed_record& record) {
    const unsigned offset = record.address % PAGE_SIZE;
    std::copy(record.data.begin(), record.data.end(), session_.page_buffer.begin() + offset);
    session_.page = static_cast<int>(record.address / PAGE_SIZE);
    session_.next_record = offset / RECORD_SIZE + 1;
    // The record in the page's last slot triggers the write, not a count of records. With
    // check_order in force, the slots before it have been filled by then.
    if (session_.next_record < RECORDS_PER_PAGE) {
        return false;
    }
    std::copy(session_.page_buffer.begin(), session_.page_buffer.end(),
              flash_.begin() + session_.page * PAGE_SIZE);
    session_.stats.written.set(static_cast<std::size_t>(session_.page));
    ++session_.stats.pages_written;
    session_.last_written_page = session_.page;
    // -1 tells check_order that no page is open.
    session_.page = -1;
    session_.next_record = 0;
    return true;
}

response device::accepted(response r, bool page_done, bool end_record) {
    faults_.answer(r, ok_answer(), page_done ? config_.page_time : milliseconds{0});
    if (end_record) {
        // A page still being filled is dropped, as the flash never saw it.
        session_.page = -1;
        session_.next_record = 0;
        // Together these two send later bytes to after_end until a flash request replaces the
        // session.
        session_.ready = false;
        session_.stats.ended = true;
        r.ends_session = true;
    }
    return r;
}

std::string device::ok_answer() const {
    return std::string("OK") + status_for_index() + "\r\n";
}

response device::refused(response r, refusal why) {
    ++session_.stats.refused;
    // The refusal's own value is the character sent behind "ERR".
    r.answer.push_back(
        {.gap = milliseconds{0}, .bytes = std::string("ERR") + static_cast<char>(why) + "\r\n"});
    return r;
}

char device::status_for_index() const {
    unsigned salt = status_at_salt;
    for (const auto& [selector, status] : config_.status_at) {
        // The first match wins. The salt rises with each entry, so the third is tested with
        // status_at_salt + 2, and moving entries around can change which records they match.
        if (selector.matches(session_.index, config_.seed, salt++)) {
            return status;
        }
    }
    return config_.status;
}

} // namespace flashline::sim
