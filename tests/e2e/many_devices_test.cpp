// A production line: sixteen devices flashed at once by sixteen flasher processes.
#include "hex_records.hpp"
#include "sim_process.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

using namespace testing_support;

namespace {

// Starts a simulator for each device, then runs one flasher per device from its own thread, and
// checks flasher and simulator results only once the threads are joined. The index d ties together
// a device's file, simulator and result.
constexpr int DEVICES = 16;

TEST(ManyDevices, SixteenAtOnceEachGetsItsOwnImage) {
    // Declared before sims and so destroyed after them: each file object outlives the simulator
    // that was given its path.
    std::vector<std::unique_ptr<temp_file>> files;
    std::vector<std::unique_ptr<sim_process>> sims;
    std::set<std::string> ports;
    for (int d = 0; d < DEVICES; ++d) {
        // A different image per device, so a record that reached the wrong device shows.
        files.push_back(std::make_unique<temp_file>(
            image_file({{0, byte_run(1024, static_cast<std::uint8_t>(d * 16))}})));
        sims.push_back(std::make_unique<sim_process>(std::vector<std::string>{
            "--once", "--timeout", "120", "--expect", files.back()->path()}));
        ports.insert(sims.back()->port());
    }
    // The set drops duplicates, so a repeated port leaves fewer than 16 entries.
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(DEVICES)) << "a port served two devices";

    // Sized before the threads start, so each writes its own element without a lock or a
    // reallocation.
    std::vector<process_result> results(DEVICES);
    std::vector<std::thread> flashers;
    for (int d = 0; d < DEVICES; ++d) {
        // d is copied because the loop changes it while the threads run.
        flashers.emplace_back([&, d] {
            results[d] = run_process({flashline_binary(), sims[d]->port(), files[d]->path()});
        });
    }
    for (auto& t : flashers) {
        t.join();
    }
    for (int d = 0; d < DEVICES; ++d) {
        SCOPED_TRACE("device " + std::to_string(d));
        EXPECT_EQ(results[d].status, 0) << results[d].err;
        EXPECT_EQ(results[d].err, "");
        EXPECT_EQ(sims[d]->wait(), 0) << sims[d]->messages();
    }
}

} // namespace
