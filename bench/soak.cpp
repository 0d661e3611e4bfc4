// The soak: many flashings of random images, each against a fresh flashline-sim with a
// random mix of the line faults the protocol is built to survive, all drawn from one
// seed, run side by side. It reports; it is no test and no time of it fails anything.
//
//   bench-soak --flashline P --sim P --rusage P --scratch DIR [--seed S] [--flashings N]
//              [--hangups H] [--jobs J] [--timeout SEC] [--keep DIR] [--replay CASE [--hangup]]
//
// A flashing is intact when flashline ends with status 0 and "Transfer complete" and the
// device reports that its flash matches the image. A hang-up flashing adds --hangup-after
// at a random record: flashline must end with status 1 and the lost-line message, and
// flashing the same image onto a fresh device must then succeed and match. Corrupted: the
// device's flash differs from the image in a page it wrote. Hung: nothing ended within the
// time-out. Every flashing that is not as it should be prints its case seed and the exact
// commands that repeat it; its image is kept in the --keep folder.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <spawn.h>

extern char** environ;

namespace {

constexpr unsigned LIMIT = 0x3800; // the flasher never stores or sends from here up
constexpr unsigned FLASH_SIZE = 0x4000;
constexpr unsigned PAGE = 128;

// splitmix64: small, fast, and the same numbers on every machine and compiler, so a
// seed repeats a case anywhere.
struct random_source {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // lo..hi, both included.
    unsigned between(unsigned lo, unsigned hi) {
        return lo + static_cast<unsigned>(next() % (std::uint64_t{hi} - lo + 1));
    }
    bool chance(unsigned percent) {
        return between(1, 100) <= percent;
    }
    // Spread over orders of magnitude: small images are common, big ones still come.
    unsigned log_between(unsigned lo, unsigned hi) {
        const double x = static_cast<double>(next() >> 11) / 9007199254740992.0;
        const double v = lo * std::pow(static_cast<double>(hi) / lo, x);
        return std::clamp(static_cast<unsigned>(v), lo, hi);
    }
};

std::uint64_t case_seed(std::uint64_t seed, unsigned number) {
    random_source r{seed * 0x100000001B3ull + number};
    return r.next();
}

// One run of bytes of the file at consecutive addresses.
struct run {
    unsigned start;
    std::vector<std::uint8_t> bytes;
};

struct fault_mix {
    unsigned sim_seed = 1;
    unsigned refuse_percent = 0;
    unsigned refuse_times = 1;
    std::vector<unsigned> garble, overlong, lf_only, split, stall;
    unsigned split_ms = 0;
    unsigned stall_ms = 0;
    unsigned handover = 0;
    unsigned page_ms = 0;
    unsigned hangup_after = 0; // 0: no hang-up

    std::vector<std::string> options() const;
};

std::string joined(const std::vector<unsigned>& v) {
    std::string s;
    for (unsigned x : v) {
        s += (s.empty() ? "" : ",") + std::to_string(x);
    }
    return s;
}

std::vector<std::string> fault_mix::options() const {
    std::vector<std::string> o;
    const auto add = [&](const char* name, const std::string& value) {
        o.push_back(name);
        o.push_back(value);
    };
    if (refuse_percent > 0) {
        add("--refuse", "random:" + std::to_string(refuse_percent));
        add("--refuse-times", std::to_string(refuse_times));
        add("--seed", std::to_string(sim_seed));
    }
    const std::pair<const char*, const std::vector<unsigned>*> lists[] = {{"--garble", &garble},
                                                                          {"--overlong", &overlong},
                                                                          {"--lf-only", &lf_only},
                                                                          {"--split", &split},
                                                                          {"--stall", &stall}};
    for (const auto& [name, list] : lists) {
        if (!list->empty()) {
            add(name, joined(*list));
        }
    }
    if (!split.empty()) {
        add("--split-ms", std::to_string(split_ms));
    }
    if (!stall.empty()) {
        add("--stall-ms", std::to_string(stall_ms));
    }
    if (handover > 0) {
        add("--handover", std::to_string(handover));
    }
    if (page_ms > 0) {
        add("--page-ms", std::to_string(page_ms));
    }
    if (hangup_after > 0) {
        add("--hangup-after", std::to_string(hangup_after));
    }
    return o;
}

struct test_case {
    std::uint64_t seed = 0;
    bool hangup = false;
    std::string kind;
    std::string hex;
    unsigned stored_lowest = 0;
    unsigned stored_highest = 0;
    unsigned records = 0; // on the line: the pages of the stored bytes and the end record
    fault_mix mix;
};

std::string hex_line(unsigned count, unsigned address, unsigned type, const std::uint8_t* data) {
    char text[64];
    int n = std::snprintf(text, sizeof text, ":%02X%04X%02X", count, address, type);
    unsigned sum = count + (address >> 8) + (address & 0xFF) + type;
    for (unsigned i = 0; i < count; ++i) {
        n += std::snprintf(text + n, sizeof text - n, "%02X", data[i]);
        sum += data[i];
    }
    std::snprintf(text + n, sizeof text - n, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return text;
}

// Runs of random bytes at the places the kind asks for, never overlapping, in address
// order; at least one byte always lies below the limit.
std::vector<run> make_runs(random_source& r, std::string& kind) {
    std::vector<std::pair<unsigned, unsigned>> spans; // start, length
    const unsigned pick = r.between(1, 100);
    if (pick <= 4) {
        kind = "full";
        spans.push_back({0, LIMIT});
    } else if (pick <= 45) {
        kind = "span";
        const unsigned first = r.between(0, LIMIT - 1);
        spans.push_back({first, r.log_between(1, LIMIT - first)});
    } else if (pick <= 80) {
        kind = "sparse";
        const unsigned runs = r.between(2, 6);
        unsigned at = r.between(0, 2048);
        for (unsigned i = 0; i < runs && at < LIMIT; ++i) {
            const unsigned length = r.log_between(1, 600);
            spans.push_back({at, std::min(length, LIMIT - at)});
            at += length + r.log_between(1, 4096);
        }
    } else {
        kind = "across";
        if (r.chance(50)) {
            spans.push_back({r.between(0, 0x1000), r.log_between(1, 900)});
        }
        const unsigned length = r.log_between(2, 1024);
        const unsigned below = r.between(1, std::min(length - 1, LIMIT - 0x1400));
        spans.push_back({LIMIT - below, length});
    }
    // Now and then bytes that stay off the device altogether, up in the bootloader.
    if (r.chance(15) && spans.back().first + spans.back().second < FLASH_SIZE - 16) {
        const unsigned from = std::max(LIMIT, spans.back().first + spans.back().second);
        spans.push_back({r.between(from, FLASH_SIZE - 16), r.between(1, 16)});
    }
    std::vector<run> runs;
    for (const auto& [first, length] : spans) {
        run x{first, std::vector<std::uint8_t>(length)};
        for (auto& b : x.bytes) {
            b = static_cast<std::uint8_t>(r.next() >> 56);
        }
        runs.push_back(std::move(x));
    }
    return runs;
}

// Distinct record indices from lo to hi, none of them in `taken`, which gets them too.
std::vector<unsigned> pick_indices(random_source& r, unsigned wanted, unsigned lo, unsigned hi,
                                   std::vector<unsigned>& taken) {
    std::vector<unsigned> picked;
    for (unsigned tries = 0; picked.size() < wanted && tries < 4 * wanted && lo <= hi; ++tries) {
        const unsigned i = r.between(lo, hi);
        if (std::find(taken.begin(), taken.end(), i) == taken.end()) {
            picked.push_back(i);
            taken.push_back(i);
        }
    }
    std::sort(picked.begin(), picked.end());
    return picked;
}

test_case make_case(std::uint64_t seed, bool hangup) {
    random_source r{seed};
    test_case c;
    c.seed = seed;
    c.hangup = hangup;
    const std::vector<run> runs = make_runs(r, c.kind);

    // Records of 16 bytes as most tools write them, or of ragged lengths now and then.
    const bool ragged = r.chance(20);
    c.stored_lowest = LIMIT;
    c.stored_highest = 0;
    for (const run& x : runs) {
        for (std::size_t at = 0; at < x.bytes.size();) {
            const unsigned n = std::min<unsigned>(ragged ? r.between(1, 16) : 16,
                                                  static_cast<unsigned>(x.bytes.size() - at));
            c.hex += hex_line(n, x.start + static_cast<unsigned>(at), 0, x.bytes.data() + at);
            at += n;
        }
        if (x.start < LIMIT) {
            c.stored_lowest = std::min(c.stored_lowest, x.start);
            c.stored_highest =
                std::max(c.stored_highest,
                         std::min(x.start + static_cast<unsigned>(x.bytes.size()), LIMIT) - 1);
        }
    }
    c.hex += ":00000001FF\r\n";

    c.records = (c.stored_highest / PAGE - c.stored_lowest / PAGE + 1) * 8 + 1;
    const unsigned records = c.records;
    fault_mix& m = c.mix;
    m.sim_seed = r.between(1, 1000000);
    if (r.chance(40)) {
        m.refuse_percent = r.between(1, 15);
        m.refuse_times = r.chance(60) ? 1 : r.between(2, 4);
    }
    // One fault of these strikes a record's answer at a time, so each record gets at most
    // one of them and every index listed is a fault that happens.
    std::vector<unsigned> taken;
    const auto maybe = [&](unsigned percent, unsigned most, unsigned hi) {
        return r.chance(percent) ? pick_indices(r, r.between(1, most), 1, hi, taken)
                                 : std::vector<unsigned>{};
    };
    m.garble = maybe(35, 4, records);
    m.overlong = maybe(30, 3, records);
    m.lf_only = maybe(35, 4, records);
    m.split = maybe(30, 3, records);
    m.stall = maybe(25, 2, records);
    m.split_ms = r.between(1, 5);
    m.stall_ms = r.between(10, 150);
    m.handover = r.chance(30) ? r.between(1, 3) : 0;
    m.page_ms = r.chance(30) ? r.between(1, 8) : 0;
    if (hangup) {
        m.hangup_after = r.between(1, records);
    }
    return c;
}

// --- running ----------------------------------------------------------------------

struct settings {
    std::string flashline, sim, rusage, scratch, keep;
    std::uint64_t seed = 1;
    unsigned flashings = 200;
    std::optional<unsigned> hangups;
    unsigned jobs = 0;
    double timeout = 60;
    std::optional<std::uint64_t> replay;
    bool replay_hangup = false;
};

settings config;

std::string quoted(const std::string& s) {
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_-+=/.,:") == std::string::npos) {
        return s;
    }
    std::string q = "'";
    for (char ch : s) {
        q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    }
    return q + "'";
}

std::string command_line(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) {
        s += (s.empty() ? "" : " ") + quoted(a);
    }
    return s;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned occurrences(const std::string& text, const std::string& what) {
    unsigned n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The simulator with the case's faults (none for a retry) and flashline under
// bench-rusage, which records the flasher's own exit status.
std::vector<std::string> sim_argv(const std::vector<std::string>& faults, const std::string& hex,
                                  const std::string& report, bool for_user) {
    std::vector<std::string> argv = {config.sim, "--once", "--timeout",
                                     std::to_string(static_cast<int>(config.timeout))};
    argv.insert(argv.end(), faults.begin(), faults.end());
    argv.insert(argv.end(), {"--expect", hex, "--"});
    if (!for_user) {
        argv.insert(argv.end(), {config.rusage, report});
    }
    argv.insert(argv.end(), {config.flashline, "{port}", hex});
    return argv;
}

struct stage_result {
    bool killed = false; // past the outer bound
    int sim_status = -1;
    std::optional<int> flasher_status;
    std::string out, err;
};

struct job {
    unsigned number = 0;
    test_case c;
    std::string hex_path;
    int stage = 0; // 0: the faulty flashing; 1: the retry after a hang-up
    pid_t pid = -1;
    std::chrono::steady_clock::time_point deadline;
    std::string base; // scratch path of this stage's files
};

pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so a flashing that outlives every bound goes with all it started.
    // The child starts with no signal blocked: this program blocks SIGCHLD for itself.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        std::fprintf(stderr, "bench-soak: cannot run %s: %s\n", args[0], std::strerror(error));
        std::exit(2);
    }
    return pid;
}

void start(job& j) {
    j.base = config.scratch + "/" + std::to_string(j.number) + "." + std::to_string(j.stage);
    const std::vector<std::string> none;
    j.pid = spawn(
        sim_argv(j.stage == 0 ? j.c.mix.options() : none, j.hex_path, j.base + ".rusage", false),
        j.base + ".out", j.base + ".err");
    // The simulator bounds the flashing itself; this is for a simulator that does not end.
    j.deadline = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(static_cast<long>(config.timeout * 1000) + 15000);
}

stage_result collect(const job& j, int wait_status, bool killed) {
    stage_result s;
    s.killed = killed;
    s.sim_status = !killed && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    s.out = read_file(j.base + ".out");
    s.err = read_file(j.base + ".err");
    int status = 0;
    if (std::FILE* f = std::fopen((j.base + ".rusage").c_str(), "r")) {
        if (std::fscanf(f, "%d", &status) == 1) {
            s.flasher_status = status;
        }
        std::fclose(f);
    }
    return s;
}

// --- counting ---------------------------------------------------------------------

enum class verdict { intact, recovered, corrupted, hung, failed, going_on };

struct totals {
    unsigned flashings = 0;
    std::map<verdict, unsigned> verdicts;
    struct fault_count {
        unsigned long injected = 0;
        unsigned flashings = 0;   // that had it at least once
        unsigned long at_end = 0; // of the injected, on the end record
    };
    std::map<std::string, fault_count> faults;
    void add(const std::string& kind, unsigned long n, unsigned long at_end = 0) {
        if (n > 0) {
            faults[kind].injected += n;
            faults[kind].flashings += 1;
            faults[kind].at_end += at_end;
        }
    }
};

totals sums;

// P of the simulator's "session ended: P pages written, ...".
unsigned pages_written(const std::string& err) {
    const auto at = err.find("flashline-sim: session ");
    unsigned pages = 0;
    if (at != std::string::npos) {
        std::sscanf(err.c_str() + err.find(": ", at + 23) + 2, "%u pages written", &pages);
    }
    return pages;
}

// The faults that struck in a flashing: the listed ones before the hang-up, and the
// refusals and hand-overs the flasher saw.
void count_faults(const test_case& c, const stage_result& s) {
    const fault_mix& m = c.mix;
    const unsigned before = m.hangup_after ? m.hangup_after : ~0u;
    const auto listed = [&](const char* kind, const std::vector<unsigned>& v) {
        const auto n = std::count_if(v.begin(), v.end(), [&](unsigned i) { return i < before; });
        const bool end = c.records < before && std::find(v.begin(), v.end(), c.records) != v.end();
        sums.add(kind, static_cast<unsigned long>(n), end ? 1 : 0);
    };
    sums.add("refusal", occurrences(s.err, "'ERRF\r\n'."));
    listed("garbled answer", m.garble);
    listed("overlong answer", m.overlong);
    listed("LF-only answer", m.lf_only);
    listed("split answer", m.split);
    listed("stall", m.stall);
    sums.add("hand-over", occurrences(s.out, "flashing from application ... "));
    sums.add("slow page write", m.page_ms ? pages_written(s.err) : 0);
    sums.add("hang-up", m.hangup_after ? 1 : 0);
}

std::string port_of(const std::string& out) {
    const auto at = out.find("port: ");
    return at == std::string::npos ? "" : out.substr(at + 6, out.find('\n', at) - at - 6);
}

bool timed_out(const stage_result& s) {
    return s.killed || s.err.find(" did not end within ") != std::string::npos ||
           s.err.find("no session ended within") != std::string::npos;
}

// A page the device wrote that holds other bytes than the image.
bool wrote_wrong_bytes(const stage_result& s) {
    return s.err.find("flash differs") != std::string::npos &&
           s.err.find(": expected 0x") != std::string::npos;
}

bool intact(const stage_result& s) {
    return s.flasher_status == 0 && s.sim_status == 0 && s.out.size() >= 19 &&
           s.out.compare(s.out.size() - 19, 19, "\nTransfer complete\n") == 0 &&
           s.err.find("flashline-sim: session ended:") != std::string::npos &&
           s.err.find("flashline-sim: flash matches") != std::string::npos;
}

bool lost_as_it_should(const job& j, const stage_result& s) {
    const std::string lost = "\nlost " + port_of(s.out) + ": transfer aborted\n";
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

// The case's image where it outlives the run (without --keep, in the scratch folder), for
// the commands that repeat it.
std::string kept_image(const test_case& c) {
    const std::string folder = config.keep.empty() ? config.scratch : config.keep;
    ::mkdir(folder.c_str(), 0755);
    std::string kept = folder + "/case-" + std::to_string(c.seed) + ".hex";
    std::ofstream(kept, std::ios::binary) << c.hex;
    return kept;
}

void keep_and_tell(const job& j, verdict v, const stage_result& s) {
    const std::string kept = kept_image(j.c);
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
        if (line.rfind("flashline-sim: ", 0) == 0) {
            std::printf("  %s\n", line.c_str());
        }
    }
    std::printf(
        "  repeat: %s\n",
        command_line(sim_argv(j.stage == 0 ? j.c.mix.options() : none, kept, "", true)).c_str());
    std::printf("  or: bench/soak.sh --replay %llu%s\n", static_cast<unsigned long long>(j.c.seed),
                j.c.hangup ? " --hangup" : "");
    std::fflush(stdout);
}

// What a finished stage means; going_on when the retry comes next.
verdict judge(const job& j, const stage_result& s) {
    if (wrote_wrong_bytes(s)) {
        return verdict::corrupted;
    }
    if (timed_out(s)) {
        return verdict::hung;
    }
    if (!j.c.hangup || j.stage == 1) {
        return intact(s) ? (j.c.hangup ? verdict::recovered : verdict::intact) : verdict::failed;
    }
    return lost_as_it_should(j, s) ? verdict::going_on : verdict::failed;
}

void usage() {
    std::fprintf(stderr, "usage: bench-soak --flashline P --sim P --rusage P --scratch DIR "
                         "[--seed S] [--flashings N] [--hangups H] [--jobs J] [--timeout SEC] "
                         "[--keep DIR] [--replay CASE [--hangup]]\n");
    std::exit(2);
}

void parse(int argc, char** argv) {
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
            config.flashline = value();
        } else if (a == "--sim") {
            config.sim = value();
        } else if (a == "--rusage") {
            config.rusage = value();
        } else if (a == "--scratch") {
            config.scratch = value();
        } else if (a == "--keep") {
            config.keep = value();
        } else if (a == "--seed") {
            config.seed = number();
        } else if (a == "--flashings") {
            config.flashings = static_cast<unsigned>(number());
        } else if (a == "--hangups") {
            config.hangups = static_cast<unsigned>(number());
        } else if (a == "--jobs") {
            config.jobs = static_cast<unsigned>(number());
        } else if (a == "--timeout") {
            config.timeout = static_cast<double>(number());
        } else if (a == "--replay") {
            config.replay = number();
        } else if (a == "--hangup") {
            config.replay_hangup = true;
        } else {
            usage();
        }
    }
    if (config.flashline.empty() || config.sim.empty() || config.rusage.empty() ||
        config.scratch.empty()) {
        usage();
    }
}

} // namespace

int main(int argc, char** argv) {
    parse(argc, argv);
    if (config.jobs == 0) {
        // Most of a faulty flashing is waiting (stalls, slow pages, gaps), so more
        // flashings than cores keep the machine busy.
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
        config.jobs = std::clamp(4u * static_cast<unsigned>(cores), 4u, 32u);
    }
    std::vector<test_case> cases;
    if (config.replay) {
        cases.push_back(make_case(*config.replay, config.replay_hangup));
    } else {
        const unsigned hangups = config.hangups.value_or(config.flashings / 10);
        for (unsigned i = 0; i < config.flashings; ++i) {
            cases.push_back(make_case(case_seed(config.seed, i), i >= config.flashings - hangups));
        }
    }

    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, nullptr);

    const auto began = std::chrono::steady_clock::now();
    std::vector<job> running;
    std::size_t next = 0;
    while (next < cases.size() || !running.empty()) {
        while (next < cases.size() && running.size() < config.jobs) {
            job j;
            j.number = static_cast<unsigned>(next);
            j.c = cases[next];
            j.hex_path = config.scratch + "/" + std::to_string(next) + ".hex";
            std::ofstream(j.hex_path, std::ios::binary) << j.c.hex;
            if (config.replay) {
                std::printf(
                    "case seed %llu: %s image, %zu bytes of file\n  %s\n",
                    static_cast<unsigned long long>(j.c.seed), j.c.kind.c_str(), j.c.hex.size(),
                    command_line(sim_argv(j.c.mix.options(), kept_image(j.c), "", true)).c_str());
            }
            start(j);
            running.push_back(std::move(j));
            ++next;
        }
        timespec tick{0, 100'000'000};
        sigtimedwait(&child, nullptr, &tick);
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < running.size();) {
            job& j = running[i];
            int status = 0;
            bool killed = false;
            if (::waitpid(j.pid, &status, WNOHANG) != j.pid) {
                if (now < j.deadline) {
                    ++i;
                    continue;
                }
                ::kill(-j.pid, SIGKILL);
                ::waitpid(j.pid, &status, 0);
                killed = true;
            }
            const stage_result s = collect(j, status, killed);
            if (j.stage == 0) {
                count_faults(j.c, s);
            }
            const verdict v = judge(j, s);
            if (v == verdict::going_on) {
                j.stage = 1;
                start(j);
                ++i;
                continue;
            }
            if (v != verdict::intact && v != verdict::recovered) {
                keep_and_tell(j, v, s);
            } else if (config.replay) {
                std::printf("%s\n", v == verdict::intact ? "intact" : "lost and recovered");
            }
            ++sums.flashings;
            ++sums.verdicts[v];
            running.erase(running.begin() + static_cast<long>(i));
        }
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    std::printf("%-16s %12s %10s %14s\n", "fault", "injected", "flashings", "on end record");
    for (const char* kind : {"refusal", "garbled answer", "overlong answer", "LF-only answer",
                             "split answer", "stall", "hand-over", "slow page write", "hang-up"}) {
        const auto& f = sums.faults[kind];
        std::printf("%-16s %12lu %10u", kind, f.injected, f.flashings);
        if (std::string(kind).find("answer") != std::string::npos || kind == std::string("stall")) {
            std::printf(" %14lu", f.at_end);
        }
        std::printf("\n");
    }
    std::printf("flashings %u, intact %u, lost-and-recovered %u, corrupted %u, hung %u, "
                "failed %u; %s %llu, %u jobs, wall time %.1f s\n",
                sums.flashings, sums.verdicts[verdict::intact], sums.verdicts[verdict::recovered],
                sums.verdicts[verdict::corrupted], sums.verdicts[verdict::hung],
                sums.verdicts[verdict::failed], config.replay ? "case seed" : "seed",
                static_cast<unsigned long long>(config.replay.value_or(config.seed)), config.jobs,
                wall);
    const unsigned bad = sums.verdicts[verdict::corrupted] + sums.verdicts[verdict::hung] +
                         sums.verdicts[verdict::failed];
    std::printf("%u passed, %u failed\n", sums.flashings - bad, bad);
    return bad == 0 ? 0 : 1;
}
