// A pseudo-terminal of the test's own: the test holds the master, the far end of the
// line, and gives the slave's name to the program under test, as it would a device's.
#pragma once

#include <string>

namespace testing_support {

class pty_pair {
  public:
    pty_pair();
    ~pty_pair();
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;

    int master() const {
        return master_;
    }
    const std::string& slave_name() const {
        return slave_name_;
    }
    // Hangs up the slave end, as a pulled USB adapter does.
    void close_master();

  private:
    int master_ = -1;
    std::string slave_name_;
};

} // namespace testing_support
