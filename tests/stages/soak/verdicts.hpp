// What a flashing of the soak came to, the counts of a run, and the report.
//
// A flashing is intact when flashline ends with status 0 and "Transfer complete" and the
// device reports that its flash matches the image. A hang-up flashing adds --hangup-after
// at a random record: flashline must end with status 1 and the lost-line message, and
// flashing the same image onto a fresh device must then succeed and match. Corrupted: the
// device's flash differs from the image in a page it wrote, or flashline reported success
// over a flash that is not the image, or a page written wrong in a flashing that ended
// without the out-of-step message. Hung: nothing ended within the time-out. Reported: the
// device sent a line too many, and flashline ended with status 1 and its out-of-step
// message; that is a failure told, not one hidden. A page written wrong before the shift
// showed is possible there (the flasher learns of the shift only from later answers) and
// is counted apart.
#pragma once

#include "cases.hpp"
#include "running.hpp"

#include <map>
#include <string>

namespace soak {

enum class verdict { intact, recovered, reported, corrupted, hung, failed, going_on };

struct totals {
    unsigned flashings = 0;
    std::map<verdict, unsigned> verdicts;
    struct fault_count {
        unsigned long injected = 0;
        unsigned flashings = 0;   // that had it at least once
        unsigned long at_end = 0; // of the injected, on the end record
    };
    std::map<std::string, fault_count> faults;
    unsigned success_over_wrong_image = 0; // status 0 while the flash is not the image
    unsigned success_without_end = 0;      // status 0 while the device never took the end
    unsigned reported_over_wrong_page = 0; // out of step reported, a page already wrong
    void add(const std::string& kind, unsigned long n, unsigned long at_end = 0) {
        if (n > 0) {
            faults[kind].injected += n;
            faults[kind].flashings += 1;
            faults[kind].at_end += at_end;
        }
    }
};

// Adds the faults that struck in the first stage of a flashing: the listed ones before
// the hang-up, and the refusals and hand-overs the flasher saw; and counts the stage when
// flashline claimed success over a flash that is not the image.
void count_faults(const test_case& c, const stage_result& s, totals& sums);
// The device wrote a page that holds other bytes than the image.
bool wrote_wrong_page(const stage_result& s);
// What a finished stage means; going_on when the retry comes next.
verdict judge(const job& j, const stage_result& s);
// The case's image where it outlives the run (without --keep, in the scratch folder), for
// the commands that repeat it.
std::string kept_image(const settings& run, const test_case& c);
// Prints a flashing that is not as it should be, with the commands that repeat it, and
// keeps its image.
void tell(const settings& run, const job& j, verdict v, const stage_result& s);
// The table of faults and the verdicts.
void print_report(const settings& run, const totals& sums, double wall_seconds);
// Flashings that were not as they should be.
unsigned failures(const totals& sums);

} // namespace soak
