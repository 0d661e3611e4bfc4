/*
 * Turns a session's outcome into the lines to print and a verdict, and a run's outcome into the
 * exit status. The two meet only in the verdict, which the caller carries from one to the other.
 */
#include "sim/report.hpp"

#include <cstdio>

namespace flashline::sim {

namespace {

// The file name is joined on outside the fixed buffer, so a long path is not cut short.
std::string difference_text(const std::string& file, const difference& diff) {
    char text[64];
    if (diff.page == page_fault::none) {
        std::snprintf(text, sizeof text, "0x%04X: expected 0x%02X, got 0x%02X", diff.address,
                      diff.expected, diff.got);
    } else {
        std::snprintf(text, sizeof text, "0x%04X: %s", diff.address,
                      diff.page == page_fault::missing ? "page not written"
                                                       : "page not in the image");
    }
    return "flash differs from " + file + " at " + text;
}

} // namespace

session_report report_session(const session_outcome& outcome) {
    const session_stats& s = outcome.stats;
    char counts[160];
    std::snprintf(counts, sizeof counts,
                  "session %s: %u pages written, %u records received, %u refused, %u sent again",
                  outcome.complete ? "ended" : "incomplete", s.pages_written, s.records_received,
                  s.refused, s.sent_again);
    // good starts as complete and can only be lowered: flash that matches does not make up for an
    // incomplete session.
    session_report report{.lines = {counts}, .good = outcome.complete};
    if (outcome.expect_file) {
        if (outcome.mismatch) {
            report.lines.push_back(difference_text(*outcome.expect_file, *outcome.mismatch));
            report.good = false;
        } else {
            report.lines.push_back("flash matches " + *outcome.expect_file);
        }
    }
    return report;
}

int exit_status(const run_outcome& outcome) {
    // The command's own failure wins: status 3 comes back as 3 even after a time-out, but the
    // status of a command we ended is passed over for 0 or 1.
    if (outcome.command_status.value_or(0) != 0 && !outcome.command_ended_by_us) {
        return *outcome.command_status;
    }
    // A run without a verdict counts as failed.
    const bool good = outcome.verdict.value_or(false) && !outcome.timed_out && !outcome.hung_up &&
                      !outcome.failed;
    return good ? 0 : 1;
}

} // namespace flashline::sim
