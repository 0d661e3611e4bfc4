#include "sim/runner.hpp"

#include "sim/line.hpp"
#include "sim/line_clock.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace flashline::sim {

namespace {

using clock_type = std::chrono::steady_clock;

// How long a finished --once device stays on the line for the flasher to collect the
// last answer: closing the master flushes whatever the slave has not read yet.
constexpr std::chrono::seconds LINGER{2};
// How long a command gets to end after SIGTERM before it is killed.
constexpr std::chrono::seconds COMMAND_GRACE{2};

int signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t ignored = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

void set_flags(int fd, int fd_flags, int status_flags) {
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | fd_flags);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | status_flags);
}

bool install_signals() {
    if (::pipe(signal_pipe) != 0) {
        return false;
    }
    for (int fd : signal_pipe) {
        set_flags(fd, FD_CLOEXEC, O_NONBLOCK);
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NOCLDSTOP;
    for (int number : {SIGINT, SIGTERM, SIGCHLD}) {
        ::sigaction(number, &action, nullptr);
    }
    return true;
}

// Waits on the descriptors until the deadline; with nanosecond precision where the
// system has ppoll, so a paced byte is not held back by a rounded-up millisecond.
void wait_for(pollfd* fds, nfds_t count, std::optional<clock_type::time_point> deadline) {
    if (!deadline) {
        ::poll(fds, count, -1);
        return;
    }
    const auto left = std::max(clock_type::duration::zero(), *deadline - clock_type::now());
#ifdef __linux__
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait_span{static_cast<time_t>(ns / 1'000'000'000),
                             static_cast<long>(ns % 1'000'000'000)};
    ::ppoll(fds, count, &wait_span, nullptr);
#else
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    ::poll(fds, count, static_cast<int>(std::min<long long>(ms, 1'000'000'000)));
#endif
}

std::string describe_bytes(const std::string& bytes) {
    std::string text;
    char field[8];
    for (std::size_t i = 0; i < bytes.size() && i < 16; ++i) {
        std::snprintf(field, sizeof field, " %02X", static_cast<unsigned char>(bytes[i]));
        text += field;
    }
    return bytes.size() > 16 ? text + " ..." : text;
}

std::string replace_port(std::string arg, const std::string& port) {
    const std::string mark = "{port}";
    for (std::size_t at = arg.find(mark); at != std::string::npos;
         at = arg.find(mark, at + port.size())) {
        arg.replace(at, mark.size(), port);
    }
    return arg;
}

struct timing_row {
    unsigned session = 0;
    line_kind kind = line_kind::record;
    unsigned index = 0;
    microseconds first{0};
    microseconds last{0};
};

struct outgoing {
    clock_type::time_point due;
    std::string bytes;
    std::optional<timing_row> row; // completed when these bytes are out
    bool ends_session = false;
    bool hangs_up = false;
};

class simulator {
  public:
    explicit simulator(const run_options& options)
        : options_(options), device_(options.device), clock_(options.pace) {}

    ~simulator() {
        if (log_fd_ >= 0) {
            ::close(log_fd_);
        }
        if (timing_ != nullptr) {
            std::fclose(timing_);
        }
    }

    int run();

  private:
    enum class phase { serving, lingering, waiting_for_command, done };

    int prepare_files();
    bool open_line();
    bool make_link();
    void remove_link();
    bool start_command();
    void loop();
    void on_readable();
    void on_response(const response& r, clock_type::time_point arrival);
    void flush_due();
    void on_session_end();
    void on_hang_up();
    void stop_serving();
    void on_signals();
    void report_session(const session_stats& stats, bool complete);
    void write_timing(const timing_row& row, std::optional<clock_type::time_point> answered);
    void end_command();
    int exit_status();
    microseconds since_epoch(clock_type::time_point at) const {
        return std::chrono::duration_cast<microseconds>(at - epoch_);
    }

    const run_options& options_;
    device device_;
    line_clock clock_;
    std::optional<expected_image> expected_;
    clock_type::time_point epoch_ = clock_type::now();

    device_line line_;
    bool linked_ = false;
    int log_fd_ = -1;
    std::FILE* timing_ = nullptr;

    pid_t command_ = -1;
    std::optional<int> command_status_;

    phase phase_ = phase::serving;
    std::deque<outgoing> queue_;
    bool write_blocked_ = false;
    std::optional<clock_type::time_point> timeout_at_;
    std::optional<clock_type::time_point> linger_until_;

    unsigned session_number_ = 0;
    microseconds session_start_{0};
    bool current_reported_ = false;
    std::optional<bool> verdict_; // of the last session reported
    bool timed_out_ = false;
    bool hung_up_ = false;
    bool failed_ = false;
    int line_status_ = 1;
};

int simulator::prepare_files() {
    flash_memory flash = erased_flash();
    if (options_.flash_file) {
        if (auto error = load_flash_file(*options_.flash_file, flash)) {
            std::fprintf(stderr, "flashline-sim: %s\n", error->message.c_str());
            return 2;
        }
    }
    device_ = device(options_.device, flash);
    if (options_.expect_file) {
        expected_.emplace();
        if (auto error = load_expected_image(*options_.expect_file, *expected_)) {
            std::fprintf(stderr, "flashline-sim: %s\n", error->message.c_str());
            return 2;
        }
    }
    if (options_.log_file) {
        log_fd_ =
            ::open(options_.log_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log_fd_ < 0) {
            std::fprintf(stderr, "flashline-sim: %s: %s\n", options_.log_file->c_str(),
                         std::strerror(errno));
            return 2;
        }
    }
    if (options_.timing_file) {
        timing_ = std::fopen(options_.timing_file->c_str(), "w");
        if (timing_ == nullptr) {
            std::fprintf(stderr, "flashline-sim: %s: %s\n", options_.timing_file->c_str(),
                         std::strerror(errno));
            return 2;
        }
        std::fprintf(timing_, "# session kind index first_byte_us last_byte_us answer_end_us\n");
        std::fflush(timing_);
    }
    return 0;
}

bool simulator::open_line() {
    const std::optional<line_failure> failure = options_.port
                                                    ? device_line::open_tty(*options_.port, line_)
                                                    : device_line::open_pseudo_terminal(line_);
    if (failure) {
        std::fprintf(stderr, "flashline-sim: %s\n", failure->message.c_str());
        line_status_ = failure->status;
        return false;
    }
    return true;
}

bool simulator::make_link() {
    if (!options_.link) {
        return true;
    }
    const char* path = options_.link->c_str();
    struct stat info {};
    // A link left by an earlier run that was killed is ours to replace; anything else is not.
    if (::lstat(path, &info) == 0 && S_ISLNK(info.st_mode)) {
        ::unlink(path);
    }
    if (::symlink(line_.name().c_str(), path) != 0) {
        std::fprintf(stderr, "flashline-sim: cannot make the link %s: %s\n", path,
                     std::strerror(errno));
        return false;
    }
    linked_ = true;
    return true;
}

void simulator::remove_link() {
    if (!linked_) {
        return;
    }
    char target[256] = {};
    const ssize_t n = ::readlink(options_.link->c_str(), target, sizeof target - 1);
    if (n > 0 && line_.name() == std::string(target, static_cast<std::size_t>(n))) {
        ::unlink(options_.link->c_str());
    }
    linked_ = false;
}

bool simulator::start_command() {
    if (options_.command.empty()) {
        return true;
    }
    std::vector<std::string> args;
    for (const std::string& arg : options_.command) {
        args.push_back(replace_port(arg, line_.name()));
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const int error = ::posix_spawnp(&command_, argv[0], nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        std::fprintf(stderr, "flashline-sim: cannot run %s: %s\n", argv[0], std::strerror(error));
        command_ = -1;
        return false;
    }
    return true;
}

int simulator::run() {
    if (const int status = prepare_files(); status != 0) {
        return status;
    }
    if (!install_signals()) {
        return 1;
    }
    if (!open_line()) {
        return line_status_;
    }
    std::printf("port: %s\n", line_.name().c_str());
    std::fflush(stdout);
    if (!make_link()) {
        return 1;
    }
    if (!start_command()) {
        remove_link();
        return 127;
    }
    if (options_.timeout_seconds) {
        timeout_at_ = epoch_ + std::chrono::duration_cast<clock_type::duration>(
                                   std::chrono::duration<double>(*options_.timeout_seconds));
    }
    loop();
    end_command();
    if (!current_reported_ && (device_.in_session() || !device_.session_started())) {
        report_session(device_.session(), false);
    }
    if (options_.dump_file) {
        if (auto error = dump_flash_file(*options_.dump_file, device_.flash())) {
            std::fprintf(stderr, "flashline-sim: %s\n", error->message.c_str());
            failed_ = true;
        }
    }
    line_.close();
    remove_link();
    return exit_status();
}

void simulator::loop() {
    while (phase_ != phase::done) {
        flush_due();
        if (phase_ == phase::done) {
            break;
        }
        std::optional<clock_type::time_point> deadline = timeout_at_;
        const auto sooner = [&](clock_type::time_point at) {
            deadline = deadline ? std::min(*deadline, at) : at;
        };
        if (!queue_.empty() && !write_blocked_) {
            sooner(queue_.front().due);
        }
        if (linger_until_) {
            sooner(*linger_until_);
        }
        pollfd fds[2] = {{signal_pipe[0], POLLIN, 0}, {-1, 0, 0}};
        if (phase_ == phase::serving || phase_ == phase::lingering) {
            // Lingering asks for nothing: the flasher closing the port shows as POLLHUP.
            fds[1].fd = line_.fd();
            fds[1].events = static_cast<short>((phase_ == phase::serving ? POLLIN : 0) |
                                               (write_blocked_ ? POLLOUT : 0));
        }
        wait_for(fds, 2, deadline);
        const auto now = clock_type::now();
        if (fds[1].revents & POLLOUT) {
            write_blocked_ = false;
        }
        if (phase_ == phase::serving && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
            on_readable();
        } else if (phase_ == phase::lingering && (fds[1].revents & POLLHUP)) {
            phase_ = phase::done;
        }
        if (fds[0].revents & POLLIN) {
            on_signals();
        }
        // A finished device lingering for the flasher to read its last answer has done its
        // part; only a device still waiting for a session, or for its command, times out.
        if (timeout_at_ && now >= *timeout_at_ &&
            (phase_ == phase::serving || phase_ == phase::waiting_for_command)) {
            timed_out_ = true;
            std::fprintf(stderr,
                         phase_ == phase::waiting_for_command
                             ? "flashline-sim: the command did not end within %g s\n"
                             : "flashline-sim: no session ended within %g s\n",
                         *options_.timeout_seconds);
            phase_ = phase::done;
        }
        if (linger_until_ && now >= *linger_until_) {
            phase_ = phase::done;
        }
    }
}

void simulator::on_readable() {
    char chunk[4096];
    const ssize_t n = ::read(line_.fd(), chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    if (n <= 0) {
        std::fprintf(stderr, "flashline-sim: reading %s failed: %s\n", line_.name().c_str(),
                     n == 0 ? "end of file" : std::strerror(errno));
        failed_ = true;
        stop_serving();
        return;
    }
    const auto read_at = clock_type::now();
    if (log_fd_ >= 0 && ::write(log_fd_, chunk, static_cast<std::size_t>(n)) != n) {
        std::fprintf(stderr, "flashline-sim: writing %s failed\n", options_.log_file->c_str());
    }
    std::string ignored;
    for (ssize_t i = 0; i < n && phase_ == phase::serving; ++i) {
        const auto arrival = clock_.arrive(read_at);
        auto r = device_.receive(chunk[i], since_epoch(arrival));
        if (!r) {
            continue;
        }
        if (r->kind == line_kind::ignored) {
            ignored += chunk[i];
            continue;
        }
        on_response(*r, arrival);
        if (r->ends_session && options_.once) {
            break; // the rest of the chunk belongs to no session this run will serve
        }
    }
    if (!ignored.empty()) {
        std::fprintf(stderr,
                     "flashline-sim: ignored %zu bytes while waiting for the flash "
                     "request:%s\n",
                     ignored.size(), describe_bytes(ignored).c_str());
    }
}

void simulator::on_response(const response& r, clock_type::time_point arrival) {
    if (r.abandoned) {
        std::fprintf(stderr, "flashline-sim: flash request in mid-session: starting over\n");
        report_session(*r.abandoned, false);
    }
    if (r.starts_session) {
        ++session_number_;
        session_start_ = r.first_byte;
        current_reported_ = false;
        // A port closed on a real line drops what arrives after; here it would wait in
        // the slave for the next flasher, and a stale answer would greet it.
        line_.drop_stale_input();
    }
    const timing_row row{session_number_, r.kind, r.index, r.first_byte - session_start_,
                         r.last_byte - session_start_};
    if (r.hang_up) {
        queue_.push_back({arrival, "", row, false, true});
        return;
    }
    if (r.answer.empty()) {
        write_timing(row, std::nullopt);
        return;
    }
    std::vector<scheduled_bytes> answer;
    clock_.send(arrival, r.answer, answer);
    for (scheduled_bytes& piece : answer) {
        queue_.push_back({piece.due, std::move(piece.bytes), std::nullopt, false, false});
    }
    queue_.back().row = row;
    std::vector<scheduled_bytes> extra;
    clock_.send(arrival, r.extra, extra);
    for (scheduled_bytes& piece : extra) {
        queue_.push_back({piece.due, std::move(piece.bytes), std::nullopt, false, false});
    }
    queue_.back().ends_session = r.ends_session;
}

void simulator::flush_due() {
    while (!queue_.empty() && !write_blocked_ && queue_.front().due <= clock_type::now()) {
        outgoing& item = queue_.front();
        if (item.hangs_up) {
            on_hang_up();
            return;
        }
        while (!item.bytes.empty()) {
            const ssize_t n = ::write(line_.fd(), item.bytes.data(), item.bytes.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                write_blocked_ = true;
                return;
            }
            if (n < 0) {
                std::fprintf(stderr, "flashline-sim: writing %s failed: %s\n", line_.name().c_str(),
                             std::strerror(errno));
                failed_ = true;
                queue_.clear();
                stop_serving();
                return;
            }
            item.bytes.erase(0, static_cast<std::size_t>(n));
        }
        const std::optional<timing_row> row = item.row;
        const bool ends_session = item.ends_session;
        queue_.pop_front();
        if (row) {
            write_timing(*row, clock_type::now());
        }
        if (ends_session) {
            on_session_end();
        }
    }
}

void simulator::on_session_end() {
    report_session(device_.session(), true);
    if (options_.timeout_seconds) {
        timeout_at_ =
            clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                    std::chrono::duration<double>(*options_.timeout_seconds));
    }
    if (options_.once) {
        stop_serving();
    }
}

void simulator::on_hang_up() {
    queue_.clear();
    line_.close();
    hung_up_ = true;
    const unsigned records = device_.session().records_received;
    if (records == 0) {
        std::fprintf(stderr, "flashline-sim: hung up the line at the flash request\n");
    } else {
        std::fprintf(stderr, "flashline-sim: hung up the line as record %u arrived\n", records);
    }
    report_session(device_.session(), false);
    phase_ = command_ > 0 && !command_status_ ? phase::waiting_for_command : phase::done;
}

// In run mode the command still holds the port and decides when it is done; alone, the
// device stays until the flasher has closed the port or LINGER is over.
void simulator::stop_serving() {
    if (command_ > 0 && !command_status_) {
        phase_ = phase::waiting_for_command;
        return;
    }
    // Closing our own pty throws away what the flasher has not read yet, and the last
    // answer may still be on its way through it (an empty input queue on our side proves
    // nothing), so the device waits for the flasher to close the port. An existing tty
    // keeps what it has sent; closing it waits until the answers are out.
    if (!line_.release_far_end()) {
        phase_ = phase::done;
        return;
    }
    linger_until_ = clock_type::now() + LINGER;
    phase_ = phase::lingering;
}

void simulator::on_signals() {
    unsigned char numbers[64];
    const ssize_t n = ::read(signal_pipe[0], numbers, sizeof numbers);
    for (ssize_t i = 0; i < n; ++i) {
        if (numbers[i] == SIGCHLD) {
            int status = 0;
            if (command_ > 0 && !command_status_ &&
                ::waitpid(command_, &status, WNOHANG) == command_) {
                command_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                phase_ = phase::done;
            }
            continue;
        }
        if (phase_ != phase::done) {
            std::fprintf(stderr, "flashline-sim: stopped by %s\n",
                         numbers[i] == SIGINT ? "SIGINT" : "SIGTERM");
            phase_ = phase::done;
        }
    }
}

void simulator::report_session(const session_stats& stats, bool complete) {
    std::fprintf(stderr,
                 "flashline-sim: session %s: %u pages written, %u records received, %u refused, "
                 "%u sent again\n",
                 complete ? "ended" : "incomplete", stats.pages_written, stats.records_received,
                 stats.refused, stats.sent_again);
    bool good = complete;
    if (expected_) {
        const char* file = options_.expect_file->c_str();
        if (const auto diff = first_difference(*expected_, device_.flash(), stats.written)) {
            good = false;
            if (diff->page_missing) {
                std::fprintf(stderr,
                             "flashline-sim: flash differs from %s at 0x%04X: page not "
                             "written\n",
                             file, diff->address);
            } else {
                std::fprintf(stderr,
                             "flashline-sim: flash differs from %s at 0x%04X: expected 0x%02X, "
                             "got 0x%02X\n",
                             file, diff->address, diff->expected, diff->got);
            }
        } else {
            std::fprintf(stderr, "flashline-sim: flash matches %s\n", file);
        }
    }
    if (options_.dump_file && complete) {
        if (auto error = dump_flash_file(*options_.dump_file, device_.flash())) {
            std::fprintf(stderr, "flashline-sim: %s\n", error->message.c_str());
        }
    }
    verdict_ = good;
    current_reported_ = true;
}

void simulator::write_timing(const timing_row& row,
                             std::optional<clock_type::time_point> answered) {
    if (timing_ == nullptr) {
        return;
    }
    const long long answer = answered ? (since_epoch(*answered) - session_start_).count() : -1;
    std::fprintf(timing_, "%u %s %u %lld %lld %lld\n", row.session,
                 row.kind == line_kind::request ? "request" : "record", row.index,
                 static_cast<long long>(row.first.count()),
                 static_cast<long long>(row.last.count()), answer);
    std::fflush(timing_);
}

// A command still running when the device stops is asked to end, then made to.
void simulator::end_command() {
    if (command_ <= 0 || command_status_) {
        return;
    }
    ::kill(command_, SIGTERM);
    const auto give_up = clock_type::now() + COMMAND_GRACE;
    int status = 0;
    while (::waitpid(command_, &status, WNOHANG) == 0) {
        if (clock_type::now() >= give_up) {
            ::kill(command_, SIGKILL);
            ::waitpid(command_, &status, 0);
            break;
        }
        pollfd fd{signal_pipe[0], POLLIN, 0};
        wait_for(&fd, 1, give_up);
        unsigned char drained[64];
        [[maybe_unused]] const ssize_t ignored = ::read(signal_pipe[0], drained, sizeof drained);
    }
    command_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int simulator::exit_status() {
    if (command_status_ && *command_status_ != 0) {
        return *command_status_;
    }
    const bool good =
        verdict_.value_or(false) && !timed_out_ && !hung_up_ && !failed_ && !device_.in_session();
    return good ? 0 : 1;
}

} // namespace

int run_simulator(const run_options& options) {
    simulator sim(options);
    return sim.run();
}

} // namespace flashline::sim
