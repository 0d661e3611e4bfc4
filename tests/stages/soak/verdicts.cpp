/*
 * Turns the output and exit statuses that a finished flashing left behind into a verdict, adds up
 * the faults that struck, and prints the flashings that went wrong and the closing table. The
 * decisions rest on fixed phrases searched for in what flashline and flashline-sim printed, so
 * rewording a message in either program changes verdicts here. count_faults() adds to the fault
 * table and the two success counters; the verdict counts, the number of flashings and
 * reported_over_wrong_page are only read here, so the caller fills them before print_report().
 */
#include "verdicts.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace soak {

namespace {

unsigned occurrences(const std::string& text, const std::string& what) {
    unsigned n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// P and R of the simulator's "session ended: P pages written, R records received, ...".
std::pair<unsigned, unsigned> session_counts(const std::string& err) {
    // The 23 is the length of the phrase searched for. Looking for ": " from there passes over the
    // colon after the program name and finds the one before the counts, so "session ended: 12
    // pages written, 200 records received" gives {12, 200}. Without a session line both stay 0.
    const auto at = err.find("flashline-sim: session ");
    unsigned pages = 0;
    unsigned records = 0;
    if (at != std::string::npos) {
        std::sscanf(err.c_str() + err.find(": ", at + 23) + 2,
                    "%u pages written, %u records received", &pages, &records);
    }
    return {pages, records};
}

unsigned pages_written(const std::string& err) {
    return session_counts(err).first;
}

unsigned records_received(const std::string& err) {
    return session_counts(err).second;
}

std::string port_of(const std::string& out) {
    const auto at = out.find("port: ");
    // The 6 skips "port: ". When no line end follows, the length comes out larger than the text,
    // and substr stops at the end of it.
    return at == std::string::npos ? "" : out.substr(at + 6, out.find('\n', at) - at - 6);
}

// Either the stage was killed from outside, or one of the programs gave up by its own time limit
// and said so.
bool timed_out(const stage_result& s) {
    return s.killed || s.err.find(" did not end within ") != std::string::npos ||
           s.err.find("no session ended within") != std::string::npos;
}

bool flash_differs(const stage_result& s) {
    return s.err.find("flashline-sim: flash differs") != std::string::npos;
}

// flashline told the user the image is on the device.
bool claims_success(const stage_result& s) {
    // An absent status compares unequal to 0, so a flashline that left none claims nothing. The 19
    // characters, both line ends included, must be the very last of the output: text after them
    // voids the claim.
    return s.flasher_status == 0 && s.out.size() >= 19 &&
           s.out.compare(s.out.size() - 19, 19, "\nTransfer complete\n") == 0;
}

// Needs both sides to agree: flashline's claim alone does not count without the simulator's status
// 0, its ended session and its matching flash.
bool intact(const stage_result& s) {
    return claims_success(s) && s.sim_status == 0 &&
           s.err.find("flashline-sim: session ended:") != std::string::npos &&
           s.err.find("flashline-sim: flash matches") != std::string::npos;
}

// Accepts the message only in a case whose mix has stray lines; in any other case the same words
// excuse nothing. It must name this stage's port and start on a new line.
bool out_of_step_reported(const job& j, const stage_result& s) {
    const std::string said =
        "\nanswers from " + port_of(s.out) + " are out of step with the records: the device sent ";
    const std::size_t at = s.err.find(said);
    const auto came = [&](const std::string& what) {
        // Compares right behind the common beginning of the message, so the reason has to follow
        // it directly and not merely occur somewhere in the output.
        return at != std::string::npos && s.err.compare(at + said.size(), what.size(), what) == 0;
    };
    const bool what_came =
        came("a line no record asked for ('") || came("bytes no record asked for ('");
    return j.c.mix.has_stray_lines() && s.flasher_status == 1 && what_came &&
           s.err.find("; it may not hold the image: flash it again\n") != std::string::npos;
}

// A success reported over a flash that is not the image (a page missing, say), or a page
// written wrong in a flashing that ended without the out-of-step message.
bool corrupted(const job& j, const stage_result& s) {
    // A flash that only lacks pages is no corruption while flashline admits failure, which is the
    // usual end of a hang-up; a wrongly written page is, unless the out-of-step message came with
    // it.
    return (flash_differs(s) && claims_success(s)) ||
           (wrote_wrong_page(s) && !out_of_step_reported(j, s));
}

bool lost_as_it_should(const job& j, const stage_result& s) {
    const std::string lost = "\nlost " + port_of(s.out) + ": transfer aborted\n";
    // The record number ties the loss to the planned fault: with hangup_after 40 the simulator
    // must say that record 40 arrived.
    return s.flasher_status == 1 && s.err.find(lost) != std::string::npos &&
           s.err.find("flashline-sim: hung up the line as record " +
                      std::to_string(j.c.mix.hangup_after) + " arrived") != std::string::npos;
}

const char* verdict_name(verdict v) {
    switch (v) {
    case verdict::corrupted:
        return "CORRUPTED";
    case verdict::hung:
        return "HUNG";
    default:
        return "FAILED";
    }
}

} // namespace

bool wrote_wrong_page(const stage_result& s) {
    // The differing flash alone could mean missing pages; the ": expected 0x" detail is what marks
    // a page as written wrong.
    return flash_differs(s) && s.err.find(": expected 0x") != std::string::npos;
}

void count_faults(const test_case& c, const stage_result& s, totals& sums) {
    const fault_mix& m = c.mix;
    // Faults listed for the hang-up record or later are left out: with a hang-up at 40, record 39
    // counts and 40 does not. Without a hang-up, ~0u puts the bound above the listed records.
    const unsigned before = m.hangup_after ? m.hangup_after : ~0u;
    const auto listed = [&](const char* kind, const std::vector<unsigned>& v) {
        const auto n = std::count_if(v.begin(), v.end(), [&](unsigned i) { return i < before; });
        // c.records is taken as the number of the end record, which counts only if the line was
        // still up by then.
        const bool end = c.records < before && std::find(v.begin(), v.end(), c.records) != v.end();
        sums.add(kind, static_cast<unsigned long>(n), end ? 1 : 0);
    };
    // Refusals, like hand-overs below, are counted from what was printed, not from the planned
    // mix.
    sums.add("refusal", occurrences(s.err, "'ERRF\r\n'."));
    listed("garbled answer", m.garble);
    listed("overlong answer", m.overlong);
    listed("LF-only answer", m.lf_only);
    listed("split answer", m.split);
    listed("stall", m.stall);
    listed(m.long_length <= 64 ? "long answer, fits" : "long answer, 65+", m.long_answer);
    sums.add("hand-over", occurrences(s.out, "flashing from application ... "));
    // Each page written counts as one injected delay, in either the slow or the quick row, never
    // both. With page_ms 0 neither row gets anything.
    sums.add("slow page write", m.page_ms >= SLOW_MS ? pages_written(s.err) : 0);
    sums.add("quick page write", m.page_ms > 0 && m.page_ms < SLOW_MS ? pages_written(s.err) : 0);
    sums.add("slow answer", m.answer_ms > 0 ? records_received(s.err) : 0);
    sums.add("hang-up", m.hangup_after ? 1 : 0);
    listed("doubled answer", m.doubled);
    listed("bare CR LF", m.blank);
    listed("own text line", m.chatter);
    listed("late tail", m.late_tail);
    sums.add("echo", m.echo ? 1 : 0);
    // This counter and the next are independent, so one stage can raise both.
    if (claims_success(s) && flash_differs(s)) {
        ++sums.success_over_wrong_image;
    }
    if (claims_success(s) && s.err.find("flashline-sim: session ended:") == std::string::npos) {
        ++sums.success_without_end;
    }
}

verdict judge(const job& j, const stage_result& s) {
    // Corruption is tested first, so a flashing that wrote a wrong page and then hung is reported
    // as corrupted, the graver of the two.
    if (corrupted(j, s)) {
        return verdict::corrupted;
    }
    if (timed_out(s)) {
        return verdict::hung;
    }
    // This is the final stage: the only one without a hang-up, or the retry after it. The first
    // stage of a hang-up case falls through to the last line, where even a full success counts as
    // failed because the line should have been lost.
    if (!j.c.hangup || j.stage == 1) {
        if (intact(s)) {
            return j.c.hangup ? verdict::recovered : verdict::intact;
        }
        return out_of_step_reported(j, s) ? verdict::reported : verdict::failed;
    }
    return lost_as_it_should(j, s) ? verdict::going_on : verdict::failed;
}

std::string kept_image(const settings& run, const test_case& c) {
    const std::string folder = run.keep.empty() ? run.scratch : run.keep;
    ::mkdir(folder.c_str(), 0755);
    std::string kept = folder + "/case-" + std::to_string(c.seed) + ".hex";
    // Binary mode keeps the line ends of the image as generated. A second failure of the same seed
    // overwrites the same file.
    std::ofstream(kept, std::ios::binary) << c.hex;
    return kept;
}

void tell(const settings& run, const job& j, verdict v, const stage_result& s) {
    // The image is written first because the repeat command below names its path.
    const std::string kept = kept_image(run, j.c);
    const std::vector<std::string> none;
    std::printf("%s: case seed %llu (%s image, %s), flashing %u%s\n", verdict_name(v),
                static_cast<unsigned long long>(j.c.seed), j.c.kind.c_str(),
                j.c.hangup ? "hang-up" : "faults", j.number,
                j.stage == 1 ? ", on the retry after the hang-up" : "");
    std::printf("  flashline status %s, flashline-sim status %d%s\n",
                s.flasher_status ? std::to_string(*s.flasher_status).c_str() : "none", s.sim_status,
                s.killed ? ", killed past every bound" : "");
    std::istringstream lines(s.err);
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 tests for a prefix, so flashline's own messages are left out.
        if (line.rfind("flashline-sim: ", 0) == 0) {
            std::printf("  %s\n", line.c_str());
        }
    }
    // The retry ran without faults, so its command gets the empty list.
    std::printf("  repeat: %s\n",
                command_line(sim_argv(run, j.stage == 0 ? j.c.mix.options() : none, kept, "", true))
                    .c_str());
    // The threshold is printed only when it is not the default. The temporary string behind
    // c_str() lives until the printf call ends.
    std::printf("  or: tests/stages/soak/run.sh --replay %llu%s%s\n",
                static_cast<unsigned long long>(j.c.seed), j.c.hangup ? " --hangup" : "",
                run.slowest == SLOWEST_MS ? ""
                                          : (" --slowest " + std::to_string(run.slowest)).c_str());
    // Output to a pipe or file is buffered; flushing shows the failure before the run goes on.
    std::fflush(stdout);
}

void print_report(const settings& run, const totals& sums, double wall_seconds) {
    std::printf("%-18s %12s %10s %14s\n", "fault", "injected", "flashings", "on end record");
    // These names must match the ones count_faults() adds, letter for letter: a kind missing here
    // is not printed, and one that never struck shows zeros.
    for (const char* kind :
         {"refusal", "garbled answer", "overlong answer", "long answer, fits", "long answer, 65+",
          "LF-only answer", "split answer", "stall", "hand-over", "quick page write",
          "slow page write", "slow answer", "hang-up", "doubled answer", "bare CR LF",
          "own text line", "late tail", "echo"}) {
        const auto found = sums.faults.find(kind);
        const totals::fault_count f =
            found == sums.faults.end() ? totals::fault_count{} : found->second;
        std::printf("%-18s %12lu %10u", kind, f.injected, f.flashings);
        if (std::string(kind).find("answer") != std::string::npos || kind == std::string("stall") ||
            kind == std::string("bare CR LF") || kind == std::string("own text line") ||
            kind == std::string("late tail")) {
            std::printf(" %14lu", f.at_end);
        }
        std::printf("\n");
    }
    // Uses find because operator[] would insert an entry and cannot be called on const totals.
    const auto count = [&](verdict v) {
        const auto found = sums.verdicts.find(v);
        return found == sums.verdicts.end() ? 0u : found->second;
    };
    std::printf("flashings %u, intact %u, lost-and-recovered %u, out of step reported %u (a page "
                "written wrong before it in %u), corrupted %u (status 0 over a wrong image %u, "
                "status 0 with the end record not taken %u), hung %u, failed %u; %s %llu, "
                "%u jobs, wall time %.1f s\n",
                sums.flashings, count(verdict::intact), count(verdict::recovered),
                count(verdict::reported), sums.reported_over_wrong_page, count(verdict::corrupted),
                sums.success_over_wrong_image, sums.success_without_end, count(verdict::hung),
                count(verdict::failed), run.replay ? "case seed" : "seed",
                static_cast<unsigned long long>(run.replay.value_or(run.seed)), run.jobs,
                wall_seconds);
    // Everything outside failures() passes, out-of-step reports included: 200 flashings with 3 bad
    // ones print 197 passed.
    std::printf("%u passed, %u failed\n", sums.flashings - failures(sums), failures(sums));
}

unsigned failures(const totals& sums) {
    unsigned bad = 0;
    // A new verdict that means failure has to be added to this list, or it counts as passed.
    for (const verdict v : {verdict::corrupted, verdict::hung, verdict::failed}) {
        const auto found = sums.verdicts.find(v);
        bad += found == sums.verdicts.end() ? 0 : found->second;
    }
    return bad;
}

} // namespace soak
