// The salt of every random record selection. A random selector's choice depends only on
// the seed, the salt and the record's index (sim/selector.hpp), so two selections that
// shared a salt would pick the same records whenever they asked for the same share. Each
// selection has a number of its own here, and nowhere else. The numbers stay as they
// are: a seed names the same records from one version to the next.
#pragma once

namespace flashline::sim {

enum selection_salt : unsigned {
    refuse_salt = 1,      // --refuse
    garble_salt = 2,      // --garble
    lf_only_salt = 3,     // --lf-only
    split_salt = 4,       // --split
    overlong_salt = 5,    // --overlong
    double_salt = 6,      // --double
    stall_salt = 7,       // --stall
    long_answer_salt = 9, // --long-answer
    blank_salt = 101,     // --blank-line
    chatter_salt = 102,   // --chatter
    late_tail_salt = 103, // --late-tail
    lose_salt = 104,      // --lose
    // The first --status-at; each later one takes the next number up, so this range
    // stays above every other salt.
    status_at_salt = 1000,
};

} // namespace flashline::sim
