/*
 * Opens a pseudo-terminal master, unlocks its slave and keeps the slave's name; -1 in master_
 * means there is nothing to close.
 */
#include "pty_pair.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace testing_support {

pty_pair::pty_pair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        // A constructor that throws runs no destructor, so the master is closed here.
        close_master();
        throw std::runtime_error("no pseudo-terminal");
    }
    slave_name_ = ::ptsname(master_);
}

pty_pair::~pty_pair() {
    close_master();
}

void pty_pair::close_master() {
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

} // namespace testing_support
