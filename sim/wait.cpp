#include "sim/wait.hpp"

#include <algorithm>
#include <ctime>

namespace flashline::sim {

void wait_for(pollfd* fds, nfds_t count, std::optional<steady_clock::time_point> deadline) {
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
}

} // namespace flashline::sim
