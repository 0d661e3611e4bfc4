// An in-process stand-in for the serial port: reads come from a script, writes are
// recorded. Linked in place of the real port layer.
#pragma once

#include <deque>
#include <string>
#include <vector>

namespace testing_support {

struct read_step {
    bool fails = false;
    std::string bytes;       // may be empty: a read that finds nothing
    bool unasked = false;    // on the line before anything asks for it: input_arrives finds it
    bool on_its_way = false; // only a read that waits (read_constant above 0) gets it
};

struct fake_device {
    std::deque<read_step> reads;   // consumed one step per read; a failed read when empty
    std::deque<int> write_results; // -1: the call fails; n: only n bytes go out
    std::string written;
    unsigned read_constant = 0;           // of the time-out profile set last
    std::vector<unsigned> read_constants; // in force at each read, in order
    int waits = 0;
    // What input_arrives finds, one entry per call; when empty, whether the next read
    // is an unasked line. The script's other reads are the device's answers, which come
    // only after a line is written.
    std::deque<bool> arrivals;
    std::vector<unsigned> watches; // the ms of each input_arrives, in order

    void answer(const std::string& bytes) {
        reads.push_back({false, bytes});
    }
    void nothing() {
        reads.push_back({false, ""});
    }
    void read_fails() {
        reads.push_back({true, ""});
    }
    // A line the device sends of its own accord, after what the script holds so far.
    void unasked(const std::string& bytes) {
        reads.push_back({false, bytes, true});
    }
    // Bytes still coming down the line: a read that only looks finds nothing yet.
    void coming(const std::string& bytes) {
        reads.push_back({false, bytes, false, true});
    }
};

// The one fake behind the port functions; reset_fake() starts a fresh script on a port
// named fake0.
fake_device& fake();
void reset_fake();

} // namespace testing_support
