// A standard output or error that takes no more (a full disk, /dev/full): every program
// says so and ends with status 1, and a flashing still runs to its end.
#include "hex_records.hpp"
#include "run_process.hpp"
#include "sim_process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testing_support;

namespace {

// The program's command as a shell runs it, through the emulator of a cross build.
std::vector<std::string> command_of(const std::string& binary) {
    std::vector<std::string> words = emulator();
    words.push_back(binary);
    return words;
}

std::string beside_flashline(const std::string& name) {
    const std::string flashline = flashline_binary();
    return flashline.substr(0, flashline.rfind('/') + 1) + name;
}

// Runs the words with the standard stream fd (1 or 2) on /dev/full.
process_result run_onto_full(int fd, std::vector<std::string> words) {
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "exec \"$@\" " + std::to_string(fd) + ">/dev/full", "sh"};
    argv.insert(argv.end(), words.begin(), words.end());
    return run_process(argv);
}

const std::string FULL = ": cannot write to standard output: No space left on device\n";

TEST(Output, FullStreamIsStatusOneWithAMessage) {
    const std::string ports = beside_flashline("flashline-ports");
    const struct {
        const char* program;
        std::string binary;
        const char* option;
    } rows[] = {
        {"flashline-ports", ports, "--version"},
        {"flashline-ports", ports, "--help"},
        {"flashline-sim", sim_binary(), "--version"},
        {"flashline-sim", sim_binary(), "--help"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.program) + " " + row.option);
        std::vector<std::string> words = command_of(row.binary);
        words.push_back(row.option);
        const process_result r = run_onto_full(1, words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, row.program + FULL);
    }
}

// The device gets the whole image whatever becomes of the progress; the run's status
// tells that not all of its output arrived.
TEST(Output, FlashingOntoAFullStreamRunsToItsEnd) {
    const struct {
        const char* name;
        int fd;
        std::string hex;
        std::string err;
    } rows[] = {
        {"progress onto a full disk", 1, hex_file({data_record(0, byte_run(16)), ":00000001FF"}),
         "flashline" + FULL},
        {"a warning onto a full disk", 2, hex_file({data_record(0, byte_run(16))}), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        temp_file hex(row.hex);
        sim_process sim({"--once", "--timeout", "60", "--expect", hex.path()});
        std::vector<std::string> words = flashline_command();
        words.insert(words.end(), {sim.port(), hex.path()});
        const process_result r = run_onto_full(row.fd, words);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(sim.wait(), 0) << sim.messages();
    }
}

// The simulator's own verdict on a full stderr: the session was good, its report lost.
TEST(Output, SimulatorWithAFullStandardError) {
    temp_file hex(hex_file({data_record(0, byte_run(16)), ":00000001FF"}));
    std::vector<std::string> words = command_of(sim_binary());
    words.insert(words.end(), {"--once", "--timeout", "60", "--expect", hex.path(), "--"});
    const std::vector<std::string> flashline = flashline_command();
    words.insert(words.end(), flashline.begin(), flashline.end());
    words.insert(words.end(), {"{port}", hex.path()});
    const process_result r = run_onto_full(2, words);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Transfer complete"), std::string::npos) << r.out;
}

} // namespace
