// The simulated bootloader fed directly: what it refuses, when it writes a page, the
// flash request, and every fault it can be told to commit.
#include "hex_records.hpp"
#include "sim/device.hpp"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>

using namespace flashline::sim;
using testing_support::byte_run;
using testing_support::data_record;

namespace {

// The device takes a record only when it ends in CR LF, and a line feed alone earns ERRE. Rows
// about a wrong line ending therefore spell out their own bytes instead of calling this.
std::string line(const std::string& record) {
    return record + "\r\n";
}

// The data starts at the low byte of the address, so at a multiple of 16 each stored byte equals
// the low byte of its own address: a record at 144 carries 144 to 159. expect_page relies on this
// pattern, and changing one means changing the other.
std::string record_at(unsigned address) {
    return line(data_record(address, byte_run(16, static_cast<std::uint8_t>(address))));
}

// Joins the pieces and drops the gaps between them, so a split answer reads the same as a whole
// one. Tests about timing or splitting must look at the emissions themselves.
std::string text_of(const std::vector<emission>& pieces) {
    std::string text;
    for (const emission& piece : pieces) {
        text += piece.bytes;
    }
    return text;
}

// A device past its flash request, ready for records.
device ready_device(device_config config = {}) {
    // The request must be answered with exactly "$", so a configuration that changes the reply,
    // keeps the device silent or hands over first cannot come through here. Tests of those build
    // the device directly.
    device d(std::move(config));
    const auto replies = d.receive("$");
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_EQ(text_of(replies.at(0).answer), "$");
    return d;
}

// The one answer to one line.
response send(device& d, const std::string& text) {
    // The count is checked with EXPECT because gtest's ASSERT macros cannot be used in a function
    // that returns a value. With no response, an empty one goes back, and the caller's own
    // comparison then fails instead of reading past the end.
    auto responses = d.receive(text);
    EXPECT_EQ(responses.size(), 1u) << text;
    return responses.empty() ? response{} : responses.front();
}

// A mismatch stops the loop at its first wrong byte rather than reporting the whole page. ASSERT
// leaves only this helper, so the calling test runs on, already marked as failed.
void expect_page(const device& d, unsigned page) {
    for (unsigned i = 0; i < PAGE_SIZE; ++i) {
        const unsigned address = page * PAGE_SIZE + i;
        // Repeats what record_at sent: on page 1 with i = 17 the address is 145, its record starts
        // at 144, and 144 + 1 gives 145. The cast wraps from 256 on, so address 261 must hold 5.
        ASSERT_EQ(d.flash()[address], static_cast<std::uint8_t>((address & ~15u) + i % 16))
            << "address " << address;
    }
}

bool erased(const device& d) {
    return d.flash() == erased_flash();
}

// Each row is meant to meet one particular refusal, so its text has to get past the checks that
// give other codes. That is why the bad digit and the bad checksum start from a record that is
// otherwise good.
TEST(SimDevice, BadRecordsAreRefusedAndNotStored) {
    std::string good = data_record(0, byte_run(16));
    std::string bad_digit = good;
    // The mark, count, address and type fill positions 0 to 8, so position 12 is the second digit
    // of the second data byte. The length stays right and only the digit is at fault.
    bad_digit[12] = 'G';
    std::string bad_sum = good;
    // Swapping in '0' or '1', whichever differs from the present digit, always changes the
    // checksum and still leaves a hex digit, so the answer is ERRC and not ERRH.
    bad_sum.back() = bad_sum.back() == '0' ? '1' : '0';
    struct row {
        const char* name;
        std::string text;
        const char* answer;
    };
    // Two rows need arithmetic. ":10000000" promises 16 data bytes, but 30 digits carry 15, and
    // the final "00" stands where the checksum goes. In ":00001001EF" the bytes 10, 01 and EF add
    // up to 100 hex, so the checksum is right and the address 0010 is what gets it refused.
    const std::vector<row> rows = {
        {"no start mark", good.substr(1) + "\r\n", "ERRS\r\n"},
        {"empty line", "\r\n", "ERRS\r\n"},
        {"line feed alone", good + "\n", "ERRE\r\n"},
        {"not a hex digit", line(bad_digit), "ERRH\r\n"},
        {"too short", ":1000\r\n", "ERRL\r\n"},
        {"count of 8", line(data_record(0, byte_run(8))), "ERRL\r\n"},
        {"count above its bytes", line(":10000000" + good.substr(9, 30) + "00"), "ERRL\r\n"},
        {"checksum", line(bad_sum), "ERRC\r\n"},
        {"type 02", line(testing_support::hex_record(0x02, 0, byte_run(16))), "ERRT\r\n"},
        {"end record elsewhere", ":00001001EF\r\n", "ERRT\r\n"},
        {"unaligned", line(data_record(8, byte_run(16))), "ERRA\r\n"},
        {"into the bootloader", record_at(APPLICATION_LIMIT), "ERRR\r\n"},
        {"not the first of a page", record_at(16), "ERRO\r\n"},
        {"overlong line", std::string(LINE_LIMIT + 100, 'A') + "\r\n", "ERRX\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new device for each row keeps the refusal count at exactly one and the flash erased
        // beforehand.
        device d = ready_device();
        EXPECT_EQ(text_of(send(d, r.text).answer), r.answer);
        EXPECT_TRUE(erased(d));
        EXPECT_EQ(d.session().refused, 1u);
        // It is back in step: a whole page after the bad line is taken.
        for (unsigned k = 0; k < RECORDS_PER_PAGE; ++k) {
            EXPECT_EQ(text_of(send(d, record_at(k * 16)).answer), "OK1\r\n") << k;
        }
        // The contents matter as well as the answers: bytes left over from the refused line would
        // show up here as a shifted or spoiled page.
        expect_page(d, 0);
    }
}

// The data bytes run from 00 to 0F, so the record does contain letters for the lowering to change.
// The colon and the CR LF pass through it untouched.
TEST(SimDevice, LowercaseDigitsAreTaken) {
    device d = ready_device();
    std::string text = record_at(0);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(text_of(send(d, text).answer), "OK1\r\n");
}

// Records must fill a page from its start without a gap, and the page is written when its eighth
// record arrives. The next page must be a higher one but need not be the next: after page 2 (256
// to 368), address 640 opens page 5 and is taken.
TEST(SimDevice, PagesAreWrittenWholeAndAscending) {
    struct row {
        const char* name;
        std::vector<unsigned> addresses;
        std::string refused; // per line: '.' taken, 'O' refused for its order
        std::vector<unsigned> pages_written;
    };
    const std::vector<row> rows = {
        {"one page", {0, 16, 32, 48, 64, 80, 96, 112}, "........", {0}},
        {"seven records", {0, 16, 32, 48, 64, 80, 96}, ".......", {}},
        {"a record skipped", {0, 16, 32, 64}, "...O", {}},
        {"a gap between pages", {256, 272, 288, 304, 320, 336, 352, 368, 640}, ".........", {2}},
        {"a lower page next", {128, 144, 160, 176, 192, 208, 224, 240, 0}, "........O", {1}},
        {"the same page again", {0, 16, 32, 48, 64, 80, 96, 112, 0}, "........O", {0}},
        {"a new page before the last is full", {0, 16, 128}, "..O", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        device d = ready_device();
        std::string got;
        for (unsigned address : r.addresses) {
            const std::string answer = text_of(send(d, record_at(address)).answer);
            // Any answer other than these two becomes '?', which appears in no row, so an
            // unexpected code shows up in the comparison at the position of its record.
            got += answer == "OK1\r\n" ? '.' : answer == "ERRO\r\n" ? 'O' : '?';
        }
        EXPECT_EQ(got, r.refused);
        // The end record is accepted even with a page half filled, and that page is dropped, not
        // flushed: seven records followed by the end leave no page written.
        EXPECT_EQ(send(d, ":00000001FF\r\n").ends_session, true);
        EXPECT_EQ(d.session().pages_written, r.pages_written.size());
        flash_memory expected = erased_flash();
        for (unsigned page : r.pages_written) {
            EXPECT_TRUE(d.session().written[page]);
            expect_page(d, page);
            // The page has just been compared byte by byte, so it can be copied from the device
            // itself. The final comparison then speaks for everything outside the written pages.
            std::copy_n(d.flash().begin() + page * PAGE_SIZE, PAGE_SIZE,
                        expected.begin() + page * PAGE_SIZE);
        }
        EXPECT_EQ(d.flash(), expected) << "nothing but whole pages";
    }
}

// A flasher that missed an answer repeats its last record, so a repeat of the newest one has to be
// answered OK without being stored twice. Address 112 is the eighth record and has already
// completed page 0 when it comes again.
TEST(SimDevice, TheLastRecordSentAgainIsTakenOnce) {
    device d = ready_device();
    for (unsigned k = 0; k < RECORDS_PER_PAGE; ++k) {
        send(d, record_at(k * 16));
    }
    const response again = send(d, record_at(112));
    EXPECT_EQ(text_of(again.answer), "OK1\r\n");
    // A repeat keeps the number of the record it repeats; a ninth record would have been given 9.
    EXPECT_EQ(again.index, 8u);
    // An earlier one is out of order by now.
    EXPECT_EQ(text_of(send(d, record_at(96)).answer), "ERRO\r\n");
    const session_stats& s = d.session();
    EXPECT_EQ(s.pages_written, 1u);
    // The nine are the eight records of the page and the refused one at 96, which counts as a new
    // record. The repeat of 112 adds to sent_again only.
    EXPECT_EQ(s.records_received, 9u);
    EXPECT_EQ(s.sent_again, 1u);
    EXPECT_EQ(s.refused, 1u);
}

TEST(SimDevice, TheEndRecordSentAgainIsAnsweredAfterTheEnd) {
    // The flasher sends it once more when it did not take the answer; a device that
    // ignored it would leave both waiting for ever.
    device d = ready_device();
    for (unsigned k = 0; k < RECORDS_PER_PAGE; ++k) {
        send(d, record_at(k * 16));
    }
    EXPECT_TRUE(send(d, ":00000001FF\r\n").ends_session);
    // The second spelling has lowercase digits, so the repeat is recognised by what the record
    // says and not by comparing its text with the first.
    for (const char* again : {":00000001FF\r\n", ":00000001ff\r\n"}) {
        const response r = send(d, again);
        EXPECT_EQ(r.kind, line_kind::record);
        EXPECT_EQ(text_of(r.answer), "OK1\r\n");
        // The end of the session is reported once; a repeat is answered but must not announce the
        // end again.
        EXPECT_FALSE(r.ends_session);
    }
    // Anything else after the end is still ignored, byte for byte as it came.
    std::string ignored;
    // Calls receive directly because ignored bytes may come back in more than one response, while
    // send insists on exactly one. Joining the pieces checks that nothing is lost or reordered.
    for (const response& r : d.receive(":10000000\r\n")) {
        EXPECT_EQ(r.kind, line_kind::ignored);
        EXPECT_TRUE(r.answer.empty());
        ignored += r.ignored;
    }
    EXPECT_EQ(ignored, ":10000000\r\n");
    const session_stats& s = d.session();
    EXPECT_TRUE(s.ended);
    // Eight data records and the end record make nine; the two repeats of the end appear only in
    // sent_again.
    EXPECT_EQ(s.records_received, 9u);
    EXPECT_EQ(s.sent_again, 2u);
    EXPECT_EQ(s.pages_written, 1u);
    // This comes last because a request opens a new session, whose counts start from zero.
    EXPECT_TRUE(send(d, "$").starts_session);
}

TEST(SimDevice, FlashRequestsGetTheConfiguredReplies) {
    struct row {
        const char* name;
        // A plain function pointer is enough because the lambdas in the rows capture nothing; all
        // they need is the configuration passed in.
        void (*set)(device_config&);
        std::vector<std::string> replies; // to successive requests
    };
    // A handover of 2 means two requests get "+" and the third gets "$". In the last row the extra
    // NUL follows "$" but not the "+" before it, and the expected string states its length of 2
    // because a C string would stop at the NUL.
    const std::vector<row> rows = {
        {"ready at once", [](device_config&) {}, {"$"}},
        {"application hands over", [](device_config& c) { c.handover = 2; }, {"+", "+", "$"}},
        {"silent", [](device_config& c) { c.silent = true; }, {"", ""}},
        {"another reply byte", [](device_config& c) { c.reply_byte = '\xFE'; }, {"\xFE"}},
        {"a NUL after the reply",
         [](device_config& c) {
             c.handover = 1;
             c.after_reply = std::string(1, '\0');
         },
         {"+", std::string("$\0", 2)}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        device_config config;
        r.set(config);
        device d(config);
        for (const std::string& reply : r.replies) {
            EXPECT_EQ(text_of(send(d, "$").answer), reply);
        }
        // Holds for the silent device too: its empty answer hides the session from the other side
        // but does not prevent it.
        EXPECT_TRUE(d.in_session());
    }
}

TEST(SimDevice, OnlyTheRequestCountsBeforeIt) {
    device d;
    // A complete and valid record is among these bytes, so being well formed is not enough to be
    // taken before a request.
    const auto responses = d.receive("\r\nxy" + record_at(0));
    ASSERT_FALSE(responses.empty());
    for (const response& r : responses) {
        EXPECT_EQ(r.kind, line_kind::ignored);
        EXPECT_TRUE(r.answer.empty());
    }
    EXPECT_FALSE(d.in_session());
    EXPECT_TRUE(erased(d));
    // The request that comes next starts the first session, and its first record is the
    // one at 0, as if nothing had come before.
    const response request = send(d, "$");
    EXPECT_TRUE(request.starts_session);
    EXPECT_FALSE(request.abandoned);
    EXPECT_EQ(text_of(request.answer), "$");
    const response first = send(d, record_at(0));
    // The record ignored earlier was not counted, otherwise this one would be number 2.
    EXPECT_EQ(first.index, 1u);
    EXPECT_EQ(text_of(first.answer), "OK1\r\n");
}

// The request replaces the running session. The response carries the counts of the one cut short,
// while the device's own counts return to zero and address 0 is accepted as a first record again.
TEST(SimDevice, ARequestInMidSessionStartsOver) {
    device d = ready_device();
    send(d, record_at(0));
    const response restart = send(d, "$");
    ASSERT_TRUE(restart.abandoned);
    EXPECT_EQ(restart.abandoned->records_received, 1u);
    EXPECT_TRUE(restart.starts_session);
    EXPECT_EQ(text_of(restart.answer), "$");
    EXPECT_EQ(d.session().records_received, 0u);
    EXPECT_EQ(text_of(send(d, record_at(0)).answer), "OK1\r\n");
}

// Runs with and without an answer time to show how the delays combine. The request waits for the
// reply delay alone, a record or a refusal for the answer time, and the record that fills a page
// for the page time and the answer time together: 30 + 20 = 50 ms in the second pass.
TEST(SimDevice, ReplyDelayAndPageWriteComeBeforeTheirAnswers) {
    for (const unsigned answer_ms : {0u, 20u}) {
        SCOPED_TRACE(answer_ms);
        device_config config;
        config.reply_delay = milliseconds{50};
        config.page_time = milliseconds{30};
        config.answer_time = milliseconds{answer_ms};
        device d(config);
        EXPECT_EQ(send(d, "$").answer.at(0).gap, milliseconds{50});
        // Address 16 cannot open a page, so this is refused for its order and leaves the page to
        // start at 0 in the loop below.
        EXPECT_EQ(send(d, record_at(16)).answer.at(0).gap, milliseconds{answer_ms}) << "a refusal";
        // Stops after seven records, because the eighth also pays for the page write and is
        // checked on its own.
        for (unsigned k = 0; k + 1 < RECORDS_PER_PAGE; ++k) {
            EXPECT_EQ(send(d, record_at(k * 16)).answer.at(0).gap, milliseconds{answer_ms});
        }
        EXPECT_EQ(send(d, record_at(112)).answer.at(0).gap, milliseconds{30 + answer_ms})
            << "the page write";
    }
}

void expect_pieces(const std::vector<emission>& got, const std::vector<emission>& want) {
    // The sizes must match before the loop, which indexes both lists by the length of the wanted
    // one.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].gap, want[i].gap) << i;
        EXPECT_EQ(got[i].bytes, want[i].bytes) << i;
    }
}

// The two counts tell what became of the record. Where refused is raised, the device did not take
// it and the next attempt is a fresh try; where sent_again is raised, it was taken and the next
// attempt is a repeat. A lost record raises neither.
TEST(SimDevice, FaultsStrikeTheFirstAnswerToTheirRecord) {
    // Record 2 is faulted; the test answers as the flasher would, sending it again until
    // an answer is "OK", a status and CR LF.
    struct row {
        const char* name;
        void (*set)(device_config&, const record_selector&);
        std::vector<std::string> answers; // to record 2, in turn
        std::vector<emission> first;      // the pieces of its first answer
        std::vector<emission> extra;      // and of what follows it
        unsigned refused;
        unsigned sent_again;
    };
    const std::string ok = "OK1\r\n";
    const std::vector<row> rows = {
        {"refused twice",
         [](device_config& c, const record_selector& sel) {
             c.faults.refuse = sel;
             c.faults.refuse_times = 2;
         },
         {"ERRF\r\n", "ERRF\r\n", ok},
         {{milliseconds{0}, "ERRF\r\n"}},
         {},
         2,
         0},
        {"garbled",
         [](device_config& c, const record_selector& sel) { c.faults.garble = sel; },
         {"0K1\r\n", ok},
         {{milliseconds{0}, "0K1\r\n"}},
         {},
         1,
         0},
        {"overlong",
         [](device_config& c, const record_selector& sel) { c.faults.overlong = sel; },
         {std::string(70, 'X'), ok},
         {{milliseconds{0}, std::string(70, 'X')}},
         {},
         1,
         0},
        {"long, in pieces",
         [](device_config& c, const record_selector& sel) {
             // The length of 70 includes the CR LF, which leaves 68 letters. Three pieces take 23,
             // 23 and the remaining 24 bytes, and the gap stands before the second and the third.
             c.faults.long_answer = sel;
             c.faults.long_length = 70;
             c.faults.long_pieces = 3;
             c.faults.split_gap = milliseconds{7};
         },
         {std::string(68, 'X') + "\r\n", ok},
         {{milliseconds{0}, std::string(23, 'X')},
          {milliseconds{7}, std::string(23, 'X')},
          {milliseconds{7}, std::string(22, 'X') + "\r\n"}},
         {},
         1,
         0},
        {"line feed only",
         [](device_config& c, const record_selector& sel) { c.faults.lf_only = sel; },
         {"OK1\n", ok},
         {{milliseconds{0}, "OK1\n"}},
         {},
         0,
         1},
        {"lost on the way",
         [](device_config& c, const record_selector& sel) { c.faults.lose = sel; },
         {"", ok},
         {},
         {},
         0,
         0},
        {"doubled",
         [](device_config& c, const record_selector& sel) {
             // The second copy is expected in extra and not in answer, so the answer still reads
             // as a single OK and the record is not sent again.
             c.faults.double_answer = sel;
             c.faults.double_gap = milliseconds{9};
         },
         {ok},
         {{milliseconds{0}, ok}},
         {{milliseconds{9}, ok}},
         0,
         0},
        {"a bare CR LF after the answer",
         [](device_config& c, const record_selector& sel) {
             c.faults.stray.blank = sel;
             c.faults.stray.stray_gap = milliseconds{4};
         },
         {ok},
         {{milliseconds{0}, ok}},
         {{milliseconds{4}, "\r\n"}},
         0,
         0},
        {"a line of its own after the answer",
         [](device_config& c, const record_selector& sel) { c.faults.stray.chatter = sel; },
         {ok},
         {{milliseconds{0}, ok}},
         {{milliseconds{10}, "boot: record stored\r\n"}},
         0,
         0},
        {"a late tail after the answer",
         [](device_config& c, const record_selector& sel) {
             // Only the gap before the closing CR LF is set here. The 10 ms before the 64 letters
             // is the default stray gap, the same one the row above gets without setting it.
             c.faults.stray.late_tail = sel;
             c.faults.stray.tail_gap = milliseconds{120};
         },
         {ok},
         {{milliseconds{0}, ok}},
         {{milliseconds{10}, std::string(64, 'T')}, {milliseconds{120}, "\r\n"}},
         0,
         0},
        {"split",
         [](device_config& c, const record_selector& sel) {
             // Each byte travels alone, so even the CR and the LF are parted by a gap; the first
             // byte has none before it.
             c.faults.split = sel;
             c.faults.split_gap = milliseconds{7};
         },
         {ok},
         {{milliseconds{0}, "O"},
          {milliseconds{7}, "K"},
          {milliseconds{7}, "1"},
          {milliseconds{7}, "\r"},
          {milliseconds{7}, "\n"}},
         {},
         0,
         0},
        {"stalled",
         [](device_config& c, const record_selector& sel) { c.faults.stall = sel; },
         {ok},
         {{milliseconds{2000}, ok}},
         {},
         0,
         0},
        {"another status",
         [](device_config& c, const record_selector& sel) { c.status_at.emplace_back(sel, '3'); },
         {"OK3\r\n"},
         {{milliseconds{0}, "OK3\r\n"}},
         {},
         0,
         0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        device_config config;
        r.set(config, *record_selector::parse("2"));
        device d = ready_device(config);
        EXPECT_EQ(text_of(send(d, record_at(0)).answer), ok);
        std::vector<std::string> answers;
        // The limit keeps a device that never gives a good answer from hanging the test. The
        // longest row needs three attempts.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const response got = send(d, record_at(16));
            // The number stays at 2 through all attempts; if a retry were counted as a new record,
            // the fault chosen for record 2 would miss it.
            EXPECT_EQ(got.index, 2u);
            if (attempt == 0) {
                expect_pieces(got.answer, r.first);
                expect_pieces(got.extra, r.extra);
            }
            answers.push_back(text_of(got.answer));
            const std::string& a = answers.back();
            // Any status character will do, so "OK3" ends the loop, while "OK1" with a line feed
            // alone is one character short and brings another attempt.
            if (a.size() == 5 && a.starts_with("OK") && a.ends_with("\r\n")) {
                break;
            }
        }
        EXPECT_EQ(answers, r.answers);
        // Records 3 to 8 must get plain answers, which shows that the fault stayed with its own
        // record and left the page able to complete.
        for (unsigned k = 2; k < RECORDS_PER_PAGE; ++k) {
            EXPECT_EQ(text_of(send(d, record_at(k * 16)).answer), ok) << "record " << k + 1;
        }
        expect_page(d, 0);
        EXPECT_EQ(d.session().records_received, 8u);
        EXPECT_EQ(d.session().refused, r.refused);
        EXPECT_EQ(d.session().sent_again, r.sent_again);
    }
}

// A selector for a --status-at ahead of the one a test is about: it strikes no record the
// test sends.
record_selector no_record() {
    return *record_selector::parse("1000000");
}

// One seed drives every random selection, yet no two of them may pick the same records:
// each selection, alone on a device, asks for half the records at random, and the records
// it strikes must differ from those of every other.
TEST(SimDevice, EveryRandomSelectionPicksRecordsOfItsOwn) {
    using setter = void (*)(device_config&, const record_selector&);
    const std::vector<std::pair<const char*, setter>> rows = {
        {"--refuse", [](device_config& c, const record_selector& s) { c.faults.refuse = s; }},
        {"--garble", [](device_config& c, const record_selector& s) { c.faults.garble = s; }},
        {"--lf-only", [](device_config& c, const record_selector& s) { c.faults.lf_only = s; }},
        {"--split", [](device_config& c, const record_selector& s) { c.faults.split = s; }},
        {"--overlong", [](device_config& c, const record_selector& s) { c.faults.overlong = s; }},
        {"--long-answer",
         [](device_config& c, const record_selector& s) { c.faults.long_answer = s; }},
        {"--lose", [](device_config& c, const record_selector& s) { c.faults.lose = s; }},
        {"--double",
         [](device_config& c, const record_selector& s) { c.faults.double_answer = s; }},
        {"--stall", [](device_config& c, const record_selector& s) { c.faults.stall = s; }},
        {"--blank-line",
         [](device_config& c, const record_selector& s) { c.faults.stray.blank = s; }},
        {"--chatter",
         [](device_config& c, const record_selector& s) { c.faults.stray.chatter = s; }},
        {"--late-tail",
         [](device_config& c, const record_selector& s) { c.faults.stray.late_tail = s; }},
        {"the first --status-at",
         [](device_config& c, const record_selector& s) { c.status_at.emplace_back(s, 'A'); }},
        {"the second --status-at",
         [](device_config& c, const record_selector& s) {
             // The selection under test is the same in all three status rows and only its place in
             // the list differs, so the place itself must change which records are picked.
             c.status_at.emplace_back(no_record(), 'A');
             c.status_at.emplace_back(s, 'B');
         }},
        {"the third --status-at",
         [](device_config& c, const record_selector& s) {
             c.status_at.emplace_back(no_record(), 'A');
             c.status_at.emplace_back(no_record(), 'B');
             c.status_at.emplace_back(s, 'C');
         }},
    };
    // Runs one selection on a new device and returns one character per record, 'x' where it struck
    // and '.' where it did not. Every row uses the same seed, so differing patterns can come only
    // from the selections themselves.
    const auto struck = [](setter set) {
        device_config config;
        config.seed = 5;
        set(config, *record_selector::parse("random:50"));
        device d = ready_device(config);
        std::string pattern;
        // 48 records of 16 bytes are 768 bytes, or six whole pages, which is the number checked
        // after the loop.
        for (unsigned k = 0; k < 48; ++k) {
            response r = send(d, record_at(k * 16));
            // All four conditions are needed because faults show in different places: a stall only
            // in the gap, a split only in the number of pieces, a doubled answer only in extra,
            // and another status only in the text.
            const bool plain = r.answer.size() == 1 && r.answer.front().gap == milliseconds{0} &&
                               r.answer.front().bytes == "OK1\r\n" && r.extra.empty();
            pattern += plain ? '.' : 'x';
            // Sent again, as the flasher would, until it is taken.
            for (int attempt = 0; attempt < 3; ++attempt) {
                const std::string answer = text_of(r.answer);
                if (answer.size() == 5 && answer.starts_with("OK") && answer.ends_with("\r\n")) {
                    break;
                }
                // The pattern was settled by the first answer. This only gets the record stored,
                // since the next address would otherwise be refused for its order.
                r = send(d, record_at(k * 16));
            }
        }
        EXPECT_EQ(d.session().pages_written, 6u);
        return pattern;
    };
    std::vector<std::string> patterns;
    for (const auto& [name, set] : rows) {
        patterns.push_back(struck(set));
        const std::string& pattern = patterns.back();
        // A lone row that struck nothing, or everything, would still differ from all the others
        // and pass the comparison of pairs, so both marks must be present in each pattern.
        EXPECT_NE(pattern.find('x'), std::string::npos) << name << " strikes no record";
        EXPECT_NE(pattern.find('.'), std::string::npos) << name << " strikes every record";
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Starting at i + 1 compares each pair once and never a pattern with itself.
        for (std::size_t j = i + 1; j < rows.size(); ++j) {
            EXPECT_NE(patterns[i], patterns[j])
                << rows[i].first << " and " << rows[j].first << " strike the same records";
        }
    }
}

// The device that echoes, the one that answers at the CR, the one whose application
// greets right after the end record, and the one that takes records in any order.
TEST(SimDevice, DevicesThatSayMoreOrListenOtherwise) {
    const std::string ok = "OK1\r\n";
    const std::string end = ":00000001FF\r\n";
    {
        device_config c;
        c.faults.stray.echo = true;
        device d = ready_device(c);
        EXPECT_EQ(text_of(send(d, record_at(0)).answer), record_at(0) + ok);
    }
    {
        device_config c;
        c.faults.stray.answer_at_cr = true;
        device d = ready_device(c);
        const std::string record = record_at(0);
        // Holds back the line feed, so the answer must come from the CR alone. The view points
        // into the named string, which outlives the call.
        const auto at_cr = d.receive(std::string_view(record).substr(0, record.size() - 1));
        ASSERT_EQ(at_cr.size(), 1u);
        EXPECT_EQ(text_of(at_cr.front().answer), ok);
        // The late line feed must be swallowed; read as a line of its own it would draw a refusal
        // and put the answers out of step.
        EXPECT_TRUE(d.receive("\n").empty());
        EXPECT_EQ(text_of(send(d, record_at(16)).answer), ok);
    }
    {
        device_config c;
        c.faults.stray.banner = "app 1.0";
        device d = ready_device(c);
        for (unsigned k = 0; k < RECORDS_PER_PAGE; ++k) {
            // The greeting has to wait for the end record, even when the eighth record completes a
            // page.
            EXPECT_TRUE(send(d, record_at(k * 16)).extra.empty());
        }
        const response r = send(d, end);
        EXPECT_TRUE(r.ends_session);
        EXPECT_EQ(text_of(r.answer), ok);
        EXPECT_EQ(text_of(r.extra), "app 1.0\r\n");
    }
    {
        device_config c;
        c.any_order = true;
        device d = ready_device(c);
        // Address 16 arrives before address 0, which a device with default settings refuses with
        // ERRO. Here the page is written once all eight records are in, and each one still lands
        // at its own address.
        for (const unsigned k : {1u, 0u, 2u, 3u, 4u, 5u, 6u, 7u}) {
            EXPECT_EQ(text_of(send(d, record_at(k * 16)).answer), ok) << k;
        }
        EXPECT_EQ(d.session().pages_written, 1u);
        expect_page(d, 0);
    }
}

// The number names the record whose arrival cuts the connection: with 2, the first is answered as
// usual and the second gets no answer at all.
TEST(SimDevice, HangsUpAsTheChosenRecordArrives) {
    device_config config;
    config.faults.hangup_after = 2;
    device d = ready_device(config);
    EXPECT_FALSE(send(d, record_at(0)).hang_up);
    const response r = send(d, record_at(16));
    EXPECT_TRUE(r.hang_up);
    EXPECT_TRUE(r.answer.empty());

    // Zero stands for the flash request itself. The device is built directly because ready_device
    // would expect a "$" that never comes.
    config.faults.hangup_after = 0;
    device at_request(config);
    EXPECT_TRUE(send(at_request, "$").hang_up);
}

TEST(SimDevice, RandomFaultsFollowTheSeed) {
    const auto faulted = [](std::uint64_t seed) {
        device_config config;
        config.seed = seed;
        config.faults.refuse = record_selector::parse("random:30");
        device d = ready_device(config);
        std::string pattern;
        for (unsigned k = 0; k < 64; ++k) {
            std::string answer = text_of(send(d, record_at(k * 16)).answer);
            if (answer != "OK1\r\n") {
                // The refusal strikes a record once by default, so a single repeat must be taken.
                // The check at the end of the loop covers both the first answer and this one.
                answer = text_of(send(d, record_at(k * 16)).answer);
                pattern += 'F';
            } else {
                pattern += '.';
            }
            EXPECT_EQ(answer, "OK1\r\n");
        }
        return pattern;
    };
    // Each call builds its own device, so equal patterns mean that the seed alone decides which
    // records are struck.
    EXPECT_EQ(faulted(7), faulted(7));
    EXPECT_NE(faulted(7), faulted(8));
    // Strikes under seed 8 alone would be enough to make the two patterns differ, so seed 7 must
    // be seen to strike as well.
    EXPECT_NE(faulted(7).find('F'), std::string::npos);
}

} // namespace
