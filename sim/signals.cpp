/*
 * Turns signals into bytes on a pipe, so that a loop waiting on descriptors can take them as
 * ordinary input. install sets up the pipe and the handlers, on_signal writes one byte a signal,
 * and take drains them in the order written.
 */
#include "sim/signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>

namespace flashline::sim {

namespace {

int write_end_for_handler = -1;

extern "C" void on_signal(int number) {
    // write may change errno under the code that the signal interrupted.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t ignored = ::write(write_end_for_handler, &byte, 1);
    errno = saved;
}

constexpr int CAUGHT[] = {SIGINT, SIGTERM, SIGCHLD};

} // namespace

std::optional<std::string> signal_pipe::install() {
    int ends[2];
    if (::pipe(ends) != 0) {
        return std::strerror(errno);
    }
    read_end_ = unique_fd(ends[0]);
    write_end_ = unique_fd(ends[1]);
    // Non-blocking at both ends: a full pipe must not hang the handler, nor an empty one hang
    // take.
    for (const int end : ends) {
        ::fcntl(end, F_SETFD, ::fcntl(end, F_GETFD) | FD_CLOEXEC);
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    }
    // Set before the handlers go in, so that the first signal already finds the pipe.
    write_end_for_handler = write_end_.get();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NOCLDSTOP;
    for (const int number : CAUGHT) {
        if (::sigaction(number, &action, nullptr) != 0) {
            return std::strerror(errno);
        }
    }
    return std::nullopt;
}

signal_pipe::~signal_pipe() {
    // Only the pipe the handler now writes to may undo the handlers; they go while its descriptor
    // is still open.
    if (write_end_ && write_end_for_handler == write_end_.get()) {
        for (const int number : CAUGHT) {
            ::signal(number, SIG_DFL);
        }
        write_end_for_handler = -1;
    }
}

std::vector<int> signal_pipe::take() {
    std::vector<int> numbers;
    unsigned char bytes[64];
    for (ssize_t n; (n = ::read(read_end_.get(), bytes, sizeof bytes)) > 0;) {
        numbers.insert(numbers.end(), bytes, bytes + n);
    }
    return numbers;
}

} // namespace flashline::sim
