// The soak: many flashings of random images, each against a fresh flashline-sim with a
// random mix of the line faults the protocol is built to survive, all drawn from one
// seed, run side by side. Exit status 1 when any flashing was not as it should be (see
// verdicts.hpp); every such flashing is printed with its case seed and the exact
// commands that repeat it, and its image is kept in the --keep folder.
//
//   flashline-soak --flashline P --sim P --scratch DIR [--seed S] [--flashings N]
//                  [--hangups H] [--jobs J] [--timeout SEC] [--keep DIR]
//                  [--slowest MS] [--replay CASE [--hangup]]
#include "cases.hpp"
#include "run_process.hpp"
#include "running.hpp"
#include "verdicts.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <numeric>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>
#ifdef __linux__
#include <sched.h>
#endif

using namespace soak;

namespace {

void usage() {
    std::fprintf(stderr, "usage: flashline-soak --flashline P --sim P --scratch DIR "
                         "[--seed S] [--flashings N] [--hangups H] [--jobs J] [--timeout SEC] "
                         "[--keep DIR] [--slowest MS] [--replay CASE [--hangup]]\n");
    std::exit(2);
}

settings parse(int argc, char** argv) {
    settings run;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
            }
            return argv[++i];
        };
        const auto number = [&]() {
            const std::string v = value();
            char* end = nullptr;
            const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0') {
                usage();
            }
            return n;
        };
        if (a == "--flashline") {
            run.flashline = value();
        } else if (a == "--sim") {
            run.sim = value();
        } else if (a == "--scratch") {
            run.scratch = value();
        } else if (a == "--keep") {
            run.keep = value();
        } else if (a == "--seed") {
            run.seed = number();
        } else if (a == "--flashings") {
            run.flashings = static_cast<unsigned>(number());
        } else if (a == "--hangups") {
            run.hangups = static_cast<unsigned>(number());
        } else if (a == "--jobs") {
            run.jobs = static_cast<unsigned>(number());
        } else if (a == "--timeout") {
            run.timeout = static_cast<double>(number());
        } else if (a == "--slowest") {
            run.slowest = static_cast<unsigned>(number());
            if (run.slowest < SLOW_MS) {
                usage();
            }
        } else if (a == "--replay") {
            run.replay = number();
        } else if (a == "--hangup") {
            run.replay_hangup = true;
        } else {
            usage();
        }
    }
    if (run.flashline.empty() || run.sim.empty() || run.scratch.empty()) {
        usage();
    }
    return run;
}

// Most of a faulty flashing is waiting (stalls, slow pages, gaps), so more flashings than
// cores keep the machine busy.
unsigned default_jobs() {
    unsigned cores = std::max(2u, std::thread::hardware_concurrency());
#ifdef __linux__
    // The cores this process may run on, where it is held to fewer (taskset, a container).
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
        cores = static_cast<unsigned>(CPU_COUNT(&cpus));
    }
#endif
    return std::clamp(4u * cores, 4u, 32u);
}

std::vector<test_case> cases_of(const settings& run) {
    std::vector<test_case> cases;
    if (run.replay) {
        cases.push_back(make_case(*run.replay, run.replay_hangup, run.slowest));
        return cases;
    }
    const unsigned hangups = run.hangups.value_or(run.flashings / 10);
    for (unsigned i = 0; i < run.flashings; ++i) {
        cases.push_back(
            make_case(case_seed(run.seed, i), i >= run.flashings - hangups, run.slowest));
    }
    return cases;
}

job first_stage(const settings& run, const test_case& c, unsigned number) {
    job j;
    j.number = number;
    j.c = c;
    j.hex_path = run.scratch + "/" + std::to_string(number) + ".hex";
    std::ofstream(j.hex_path, std::ios::binary) << j.c.hex;
    if (run.replay) {
        std::printf(
            "case seed %llu: %s image, %zu bytes of file\n  %s\n",
            static_cast<unsigned long long>(j.c.seed), j.c.kind.c_str(), j.c.hex.size(),
            command_line(sim_argv(run, j.c.mix.options(), kept_image(run, j.c), "", true)).c_str());
    }
    start(run, j);
    return j;
}

// Judges a stage whose process has ended; true when the flashing is done and counted,
// false when its retry has started.
bool finish(const settings& run, job& j, int status, bool killed, totals& sums) {
    const stage_result s = collect(j, status, killed);
    if (j.stage == 0) {
        count_faults(j.c, s, sums);
    }
    const verdict v = judge(j, s);
    if (v == verdict::going_on) {
        j.stage = 1;
        start(run, j);
        return false;
    }
    if (v != verdict::intact && v != verdict::recovered && v != verdict::reported) {
        tell(run, j, v, s);
    } else if (run.replay) {
        std::printf("%s\n", v == verdict::intact      ? "intact"
                            : v == verdict::recovered ? "lost and recovered"
                                                      : "out of step reported");
    }
    if (v == verdict::reported && wrote_wrong_page(s)) {
        ++sums.reported_over_wrong_page;
    }
    ++sums.flashings;
    ++sums.verdicts[v];
    return true;
}

// About how long the case keeps its device busy, in ms: a few ms a record on the line, a
// watch or a time-out for each answer a fault or a refusal strikes, the slow device's own
// time on top.
unsigned long cost(const test_case& c) {
    const fault_mix& m = c.mix;
    const unsigned long records = c.records;
    const unsigned long slowest = m.answer_ms + m.page_ms;
    const unsigned long struck = m.garble.size() + m.overlong.size() + m.lf_only.size() +
                                 m.split.size() + m.stall.size() + m.long_answer.size() +
                                 records * m.refuse_percent * m.refuse_times / 100 + m.handover;
    return records * (7 + m.answer_ms) + records / 8 * m.page_ms + struck * (150 + 2 * slowest) +
           (c.hangup ? records * 7 : 0);
}

// Keeps run.jobs flashings going until every case has been flashed. The longest go first:
// one of them started last would hold the whole run up alone.
void run_cases(const settings& run, const std::vector<test_case>& cases, totals& sums) {
    std::vector<std::size_t> order(cases.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return cost(cases[a]) > cost(cases[b]); });
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, nullptr);
    std::vector<job> running;
    std::size_t next = 0;
    while (next < cases.size() || !running.empty()) {
        while (next < cases.size() && running.size() < run.jobs) {
            running.push_back(
                first_stage(run, cases[order[next]], static_cast<unsigned>(order[next])));
            ++next;
        }
        timespec tick{0, 100'000'000};
        sigtimedwait(&child, nullptr, &tick);
        for (std::size_t i = 0; i < running.size();) {
            int status = 0;
            bool killed = false;
            if (testing_support::ended_by(running[i].pid, running[i].deadline, status, killed) &&
                finish(run, running[i], status, killed, sums)) {
                running.erase(running.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    settings run = parse(argc, argv);
    if (run.jobs == 0) {
        run.jobs = default_jobs();
    }
    const std::vector<test_case> cases = cases_of(run);
    totals sums;
    const auto began = std::chrono::steady_clock::now();
    run_cases(run, cases, sums);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    print_report(run, sums, wall);
    return failures(sums) == 0 ? 0 : 1;
}
