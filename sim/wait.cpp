#include "sim/wait.hpp"

#include <algorithm>
#include <ctime>
#include <sys/select.h>

// macOS poll() cannot wait on a tty or a pty; select can. FLASHLINE_WAIT_WITH_SELECT=1
// picks select elsewhere too, to try that wait where the tests run.
#if defined(__APPLE__) && !defined(FLASHLINE_WAIT_WITH_SELECT)
#define FLASHLINE_WAIT_WITH_SELECT 1
#endif

namespace flashline::sim {

#if FLASHLINE_WAIT_WITH_SELECT
namespace {

// poll's waits through select: readable and writable come back as POLLIN and POLLOUT,
// and a hang-up as readable (the read that follows tells it).
void select_wait(pollfd* fds, nfds_t count, timeval* limit) {
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    int highest = -1;
    for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents = 0;
        if (fds[i].fd < 0) {
            continue;
        }
        if (fds[i].events & POLLIN) {
            FD_SET(fds[i].fd, &readable);
        }
        if (fds[i].events & POLLOUT) {
            FD_SET(fds[i].fd, &writable);
        }
        highest = std::max(highest, fds[i].fd);
    }
    if (::select(highest + 1, &readable, &writable, nullptr, limit) <= 0) {
        return;
    }
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].fd < 0) {
            continue;
        }
        if (FD_ISSET(fds[i].fd, &readable)) {
            fds[i].revents |= POLLIN;
        }
        if (FD_ISSET(fds[i].fd, &writable)) {
            fds[i].revents |= POLLOUT;
        }
    }
}

} // namespace
#endif

void wait_for(pollfd* fds, nfds_t count, std::optional<steady_clock::time_point> deadline) {
#if FLASHLINE_WAIT_WITH_SELECT
    if (!deadline) {
        select_wait(fds, count, nullptr);
        return;
    }
    const auto left = std::max(steady_clock::duration::zero(), *deadline - steady_clock::now());
    const auto us = std::chrono::ceil<std::chrono::microseconds>(left).count();
    timeval limit{.tv_sec = static_cast<time_t>(us / 1'000'000),
                  .tv_usec = static_cast<suseconds_t>(us % 1'000'000)};
    select_wait(fds, count, &limit);
#else
    if (!deadline) {
        ::poll(fds, count, -1);
        return;
    }
    const auto left = std::max(steady_clock::duration::zero(), *deadline - steady_clock::now());
#ifdef __linux__
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait_span{.tv_sec = static_cast<time_t>(ns / 1'000'000'000),
                             .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
    ::ppoll(fds, count, &wait_span, nullptr);
#else
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    ::poll(fds, count, static_cast<int>(std::min<long long>(ms, 1'000'000'000)));
#endif
#endif
}

} // namespace flashline::sim
