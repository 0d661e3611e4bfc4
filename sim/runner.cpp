#include "sim/runner.hpp"

#include "sim/command.hpp"
#include "sim/expected_image.hpp"
#include "sim/flash_files.hpp"
#include "sim/line.hpp"
#include "sim/line_clock.hpp"
#include "sim/messages.hpp"
#include "sim/outbox.hpp"
#include "sim/recorders.hpp"
#include "sim/report.hpp"
#include "sim/signals.hpp"
#include "sim/wait.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace flashline::sim {

namespace {

// How long a finished --once device stays on the line after its last answer, for the
// flasher to collect it (closing our own pty throws away what the flasher has not read)
// and to send the end record again if it did not take the answer.
constexpr std::chrono::seconds LINGER{2};
// How long a command gets to end after SIGTERM before it is killed.
constexpr std::chrono::seconds COMMAND_GRACE{2};

std::string describe_bytes(const std::string& bytes) {
    std::string text;
    char field[8];
    for (std::size_t i = 0; i < bytes.size() && i < 16; ++i) {
        std::snprintf(field, sizeof field, " %02X", static_cast<unsigned char>(bytes[i]));
        text += field;
    }
    return bytes.size() > 16 ? text + " ..." : text;
}

class simulator {
  public:
    explicit simulator(const run_options& options)
        : options_(options), device_(options.device), arrivals_(options.pace),
          outbox_(options.pace) {}

    int run();

  private:
    // Settling: a --once device whose session has ended answers only its end record sent
    // again, until the flasher has closed the port, LINGER has passed, or the command has
    // ended.
    enum class phase { serving, settling, waiting_for_command, done };

    int take_files();
    int get_on_the_line();
    void live();
    std::optional<steady_clock::time_point> next_deadline() const;
    bool take_from_line();
    void take_what_is_left();
    void answer(const response& r, steady_clock::time_point arrival);
    void send_due();
    void end_session();
    void settle();
    void hang_up();
    void stop_serving();
    void on_signals();
    void check_timeout(steady_clock::time_point now);
    void report(const session_stats& stats, bool complete);
    void dump();
    std::optional<steady_clock::time_point> timeout_from(steady_clock::time_point start) const;
    microseconds device_time(steady_clock::time_point at) const {
        return std::chrono::duration_cast<microseconds>(at - epoch_);
    }

    const run_options& options_;
    const steady_clock::time_point epoch_ = steady_clock::now();
    device device_;
    line_clock arrivals_; // the timing of the bytes coming in; outbox_ keeps the outgoing
    std::optional<expected_image> expected_;

    device_line line_;
    port_link link_;
    signal_pipe signals_;
    child_command command_;
    wire_log wire_log_;
    timing_log timing_;

    phase phase_ = phase::serving;
    outbox outbox_;
    std::optional<steady_clock::time_point> timeout_at_;
    std::optional<steady_clock::time_point> settle_until_;
    bool reported_ = false; // the session of the moment
    // What --stale put on the line was there before the flasher opened the port: the first
    // session leaves it for the flasher to read or discard.
    bool keep_input_once_ = false;
    run_outcome outcome_;
};

int simulator::run() {
    if (const int status = take_files(); status != 0) {
        return status;
    }
    if (const auto reason = signals_.install()) {
        say("cannot set up the signals: %s\n", reason->c_str());
        return 1;
    }
    if (const int status = get_on_the_line(); status != 0) {
        return status;
    }
    if (!options_.command.empty()) {
        if (const auto reason = command_.start(options_.command, line_.name())) {
            say("cannot run %s: %s\n", options_.command.front().c_str(), reason->c_str());
            return 127;
        }
        hold_messages();
    }
    timeout_at_ = timeout_from(epoch_);
    live();
    command_.end(COMMAND_GRACE, signals_.fd());
    outcome_.command_status = command_.status();
    outcome_.command_ended_by_us = command_.ended_by_us();
    if (!reported_) {
        report(device_.session(), device_.session().ended);
    }
    release_messages();
    dump();
    line_.close();
    link_.remove();
    return exit_status(outcome_);
}

int simulator::take_files() {
    const auto refuse = [](const std::string& message) {
        say("%s\n", message.c_str());
        return 2;
    };
    if (options_.dump_file) {
        if (const auto error = check_dump_file(*options_.dump_file)) {
            return refuse(error->message);
        }
    }
    flash_memory flash = erased_flash();
    if (options_.flash_file) {
        if (const auto error = load_flash_file(*options_.flash_file, flash)) {
            return refuse(error->message);
        }
    }
    device_ = device(options_.device, flash);
    if (options_.expect_file) {
        expected_.emplace();
        if (const auto error = load_expected_image(*options_.expect_file, *expected_)) {
            return refuse(error->message);
        }
    }
    if (options_.log_file) {
        if (const auto reason = wire_log_.open(*options_.log_file)) {
            return refuse(*options_.log_file + ": " + *reason);
        }
    }
    if (options_.timing_file) {
        if (const auto reason = timing_.open(*options_.timing_file)) {
            return refuse(*options_.timing_file + ": " + *reason);
        }
    }
    return 0;
}

// The port line comes last: whoever reads it may use the port and the link at once.
int simulator::get_on_the_line() {
    const std::optional<line_failure> failure = options_.port
                                                    ? device_line::open_tty(*options_.port, line_)
                                                    : device_line::open_pseudo_terminal(line_);
    if (failure) {
        say("%s\n", failure->message.c_str());
        return failure->status;
    }
    if (options_.link) {
        if (const auto message = link_.make(*options_.link, line_.name())) {
            say("%s\n", message->c_str());
            return 1;
        }
    }
    if (!options_.stale.empty()) {
        if (::write(line_.fd(), options_.stale.data(), options_.stale.size()) !=
            static_cast<ssize_t>(options_.stale.size())) {
            say("cannot put the --stale text on %s: %s\n", line_.name().c_str(),
                std::strerror(errno));
            return 1;
        }
        keep_input_once_ = true;
    }
    std::printf("port: %s\n", line_.name().c_str());
    flush_output();
    return 0;
}

// The device's life on the line: its answers go out when they are due, what comes in is
// taken as it comes, signals and the command's end are heard, and the time-out and the
// settling after the last session are kept.
void simulator::live() {
    while (phase_ != phase::done) {
        send_due();
        if (phase_ == phase::done) {
            break;
        }
        const bool on_line = phase_ == phase::serving || phase_ == phase::settling;
        pollfd fds[2] = {
            {.fd = signals_.fd(), .events = POLLIN, .revents = 0},
            {.fd = on_line ? line_.fd() : -1,
             .events = static_cast<short>(POLLIN | (outbox_.line_full() ? POLLOUT : 0)),
             .revents = 0},
        };
        wait_for(fds, 2, next_deadline());
        const steady_clock::time_point now = steady_clock::now();
        if (fds[1].revents & POLLOUT) {
            outbox_.line_takes_more();
        }
        if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) {
            take_from_line();
        }
        if (fds[0].revents & POLLIN) {
            on_signals();
        }
        check_timeout(now);
        if (phase_ == phase::settling && settle_until_ && now >= *settle_until_) {
            phase_ = phase::done;
        }
    }
}

std::optional<steady_clock::time_point> simulator::next_deadline() const {
    std::optional<steady_clock::time_point> deadline = timeout_at_;
    const auto sooner = [&deadline](steady_clock::time_point at) {
        deadline = deadline ? std::min(*deadline, at) : at;
    };
    if (const auto due = outbox_.next_due()) {
        sooner(*due);
    }
    if (settle_until_) {
        sooner(*settle_until_);
    }
    return deadline;
}

// Reads what the line holds into the device; false when it held nothing.
bool simulator::take_from_line() {
    char chunk[4096];
    const ssize_t n = ::read(line_.fd(), chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return false;
    }
    if (n <= 0 && phase_ == phase::settling) {
        // The flasher has closed the port: no end record will come again.
        phase_ = command_.running() ? phase::waiting_for_command : phase::done;
        return false;
    }
    if (n <= 0) {
        say("reading %s failed: %s\n", line_.name().c_str(),
            n == 0 ? "end of file" : std::strerror(errno));
        outcome_.failed = true;
        stop_serving();
        return false;
    }
    const steady_clock::time_point read_at = steady_clock::now();
    wire_log_.record(chunk, static_cast<std::size_t>(n));
    std::string ignored;
    for (ssize_t i = 0; i < n; ++i) {
        const steady_clock::time_point arrival = arrivals_.arrive(read_at);
        if (options_.once && device_.session().ended && chunk[i] == FLASH_REQUEST) {
            continue; // a --once device serves no second session
        }
        const auto r = device_.receive(chunk[i], device_time(arrival));
        if (!r) {
            continue;
        }
        if (r->kind == line_kind::ignored) {
            ignored += r->ignored;
            continue;
        }
        answer(*r, arrival);
    }
    if (!ignored.empty()) {
        say("ignored %zu bytes while waiting for the flash request:%s\n", ignored.size(),
            describe_bytes(ignored).c_str());
    }
    return true;
}

// What the command wrote before it ended is on the line still; the device takes it, so
// that an end record sent just before the end counts whether or not its answer went out.
void simulator::take_what_is_left() {
    while ((phase_ == phase::serving || phase_ == phase::settling) && take_from_line()) {
    }
}

void simulator::answer(const response& r, steady_clock::time_point arrival) {
    if (r.abandoned) {
        say("flash request in mid-session: starting over\n");
        report(*r.abandoned, false);
    }
    if (r.starts_session) {
        reported_ = false;
        if (!keep_input_once_) {
            line_.drop_stale_input();
        }
        keep_input_once_ = false;
    }
    const timing_row row = timing_.row_of(r);
    if (r.hang_up) {
        outbox_.add_hang_up(arrival, row);
        return;
    }
    if (r.answer.empty()) {
        timing_.write(row, std::nullopt);
        return;
    }
    const steady_clock::time_point answered = outbox_.add(r, arrival, row);
    if (settle_until_) {
        settle_until_ = answered + LINGER;
    }
}

void simulator::send_due() {
    while (const outgoing* item = outbox_.due(steady_clock::now())) {
        if (item->hangs_up) {
            hang_up();
            return;
        }
        outgoing done;
        const outbox::sent sent = outbox_.write_due(line_.fd(), done);
        if (sent == outbox::sent::line_full) {
            return;
        }
        if (sent == outbox::sent::failed) {
            say("writing %s failed: %s\n", line_.name().c_str(), std::strerror(errno));
            outcome_.failed = true;
            outbox_.clear();
            stop_serving();
            return;
        }
        if (done.row) {
            timing_.write(*done.row, device_time(steady_clock::now()));
        }
        if (done.ends_session) {
            end_session();
        }
    }
}

void simulator::end_session() {
    timeout_at_ = timeout_from(steady_clock::now());
    if (options_.once) {
        settle(); // reported and dumped at exit, the end record's repeats counted
    } else {
        report(device_.session(), true);
        dump();
    }
}

// In run mode the command decides when it is done; alone, the device stays until the
// flasher has closed our own pty, or LINGER after its last answer. Closing our own pty
// throws away what the flasher has not read yet, and the last answer may still be on its
// way through it (an empty input queue on our side proves nothing). An existing tty keeps
// what it has sent; closing it waits until the answers are out.
void simulator::settle() {
    line_.release_far_end();
    phase_ = phase::settling;
    if (!command_.running()) {
        settle_until_ = steady_clock::now() + LINGER;
    }
}

void simulator::hang_up() {
    outbox_.clear();
    line_.close();
    outcome_.hung_up = true;
    const unsigned records = device_.session().records_received;
    if (records == 0) {
        say("hung up the line at the flash request\n");
    } else {
        say("hung up the line as record %u arrived\n", records);
    }
    report(device_.session(), false);
    stop_serving();
}

// A line that serves no more: in run mode the device waits for its command, alone it is
// done.
void simulator::stop_serving() {
    phase_ = command_.running() ? phase::waiting_for_command : phase::done;
}

void simulator::on_signals() {
    for (const int number : signals_.take()) {
        if (number == SIGCHLD) {
            if (command_.reap()) {
                take_what_is_left();
                phase_ = phase::done;
            }
            continue;
        }
        if (phase_ != phase::done) {
            say("stopped by %s\n", number == SIGINT ? "SIGINT" : "SIGTERM");
            phase_ = phase::done;
        }
    }
}

// A device settling alone has done its part; only a device still waiting for a session,
// or for its command, times out.
void simulator::check_timeout(steady_clock::time_point now) {
    const bool waiting = phase_ == phase::serving || phase_ == phase::waiting_for_command ||
                         (phase_ == phase::settling && command_.running());
    if (!waiting || !timeout_at_ || now < *timeout_at_) {
        return;
    }
    outcome_.timed_out = true;
    say(phase_ == phase::serving ? "no session ended within %g s\n"
                                 : "the command did not end within %g s\n",
        *options_.timeout_seconds);
    phase_ = phase::done;
}

void simulator::report(const session_stats& stats, bool complete) {
    session_outcome session{.stats = stats, .complete = complete};
    if (expected_) {
        session.expect_file = options_.expect_file;
        session.mismatch = first_difference(*expected_, device_.flash(), stats.written);
    }
    const session_report verdict = report_session(session);
    for (const std::string& line : verdict.lines) {
        say("%s\n", line.c_str());
    }
    outcome_.verdict = verdict.good;
    reported_ = true;
}

// A dump that fails fails the run, after a session as at exit: the flash it should show
// is not there.
void simulator::dump() {
    if (!options_.dump_file) {
        return;
    }
    if (const auto error = dump_flash_file(*options_.dump_file, device_.flash())) {
        say("%s\n", error->message.c_str());
        outcome_.failed = true;
    }
}

std::optional<steady_clock::time_point>
simulator::timeout_from(steady_clock::time_point start) const {
    if (!options_.timeout_seconds) {
        return std::nullopt;
    }
    return start + std::chrono::duration_cast<steady_clock::duration>(
                       std::chrono::duration<double>(*options_.timeout_seconds));
}

} // namespace

int run_simulator(const run_options& options) {
    simulator sim(options);
    return sim.run();
}

} // namespace flashline::sim
