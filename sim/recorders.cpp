/*
 * Keeps two files about a run: the raw bytes received and a table of line timings. Each open
 * returns the system's error text on failure and nothing on success; while no file is open, record
 * and write do nothing. row_of must see the response that starts a session before the session's
 * others, since it sets the point their times count from.
 */
#include "sim/recorders.hpp"

#include "sim/messages.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace flashline::sim {

std::optional<std::string> wire_log::open(const std::string& path) {
    path_ = path;
    // O_APPEND keeps what the file already holds, whereas the timing file is emptied on opening.
    fd_ = unique_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd_) {
        return std::strerror(errno);
    }
    return std::nullopt;
}

void wire_log::record(const char* bytes, std::size_t count) {
    // A short write counts as a failure too; it is reported and the run goes on.
    if (fd_ && ::write(fd_.get(), bytes, count) != static_cast<ssize_t>(count)) {
        say("writing %s failed\n", path_.c_str());
    }
}

std::optional<std::string> timing_log::open(const std::string& path) {
    file_.reset(std::fopen(path.c_str(), "w"));
    if (!file_) {
        return std::strerror(errno);
    }
    std::fprintf(file_.get(), "# session kind index first_byte_us last_byte_us answer_end_us\n");
    std::fflush(file_.get());
    return std::nullopt;
}

timing_row timing_log::row_of(const response& r) {
    if (r.starts_session) {
        ++session_;
        session_start_ = r.first_byte;
    }
    return timing_row{.session = session_,
                      .kind = r.kind,
                      .index = r.index,
                      .first = r.first_byte - session_start_,
                      .last = r.last_byte - session_start_};
}

void timing_log::write(const timing_row& row, std::optional<microseconds> answered) {
    if (!file_) {
        return;
    }
    // The row's times are already relative to the session's start, but answered is not; -1 marks a
    // line without an answer.
    const long long answer = answered ? (*answered - session_start_).count() : -1;
    std::fprintf(file_.get(), "%u %s %u %lld %lld %lld\n", row.session,
                 row.kind == line_kind::request ? "request" : "record", row.index,
                 static_cast<long long>(row.first.count()),
                 static_cast<long long>(row.last.count()), answer);
    // Flushing after each row lets the file be read while the run goes on.
    std::fflush(file_.get());
}

} // namespace flashline::sim
