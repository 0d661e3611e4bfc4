// The driver through the real binary: arguments, the hex file, and what ends the run
// before any device is touched.
#include "hex_records.hpp"
#include "pty_pair.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace testing_support;

namespace {

const std::string missing_port = "/nonexistent/flashline-port";

TEST(Driver, WrongArgumentCountPrintsUsage) {
    const std::string bin = flashline_binary();
    const std::vector<std::vector<std::string>> calls = {
        {bin}, {bin, "COM1:"}, {bin, "COM1:", "a.hex", "extra"}};
    for (const auto& call : calls) {
        const process_result r = run_process(call);
        EXPECT_EQ(r.status, 1) << call.size();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "usage: " + bin + " COMx: hex-file\n");
    }
}

// What the program prints on standard error when exec'd with no arguments at all, not
// even its own name (Linux then hands it one empty argument). Under an emulator the
// program is the emulator's argument, and qemu-user's -0 hands it the same empty name.
std::string usage_without_arguments(const std::string& binary) {
    int err[2];
    if (!open_cloexec_pipe(err)) {
        return "pipe failed";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> words = emulator();
    if (!words.empty()) {
        words.insert(words.end(), {"-0", "", binary});
    }
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const std::string& program = words.empty() ? binary : words.front();
    pid_t pid = -1;
    const int failed =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    std::string text;
    int out = -1;
    std::string unused;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (failed == 0 && collect_output(out, unused, err[0], text, deadline)) {
    }
    if (err[0] >= 0) {
        ::close(err[0]);
    }
    int status = 0;
    if (failed == 0) {
        ::waitpid(pid, &status, 0);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 1 ? text : "not status 1: " + text;
}

TEST(Driver, UsageNamesTheProgramEvenWithoutArguments) {
    EXPECT_EQ(usage_without_arguments(flashline_binary()), "usage: flashline COMx: hex-file\n");
}

TEST(Driver, FileThatCannotBeOpened) {
    temp_file folder("");
    const std::string name = folder.folder() + "/absent.hex";
    const process_result r = run_process({flashline_binary(), missing_port, name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, name + ": No such file or directory\n");
}

TEST(Driver, FileThatCannotBeRead) {
    // A directory opens and then fails every read: that is no empty file.
    temp_file folder("");
    const process_result r = run_process({flashline_binary(), missing_port, folder.folder()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, folder.folder() + ": Is a directory\n");
}

TEST(Driver, BadLineEndsTheRunBeforeThePortIsOpened) {
    // A port that cannot be opened would be reported; only the reader speaks here.
    temp_file hex(hex_file({data_record(0, byte_run(16)), ":0000000100"}));
    const process_result r = run_process({flashline_binary(), missing_port, hex.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "invalid checksum: sum: 0xff chcksum: 0x00\nline ':0000000100' not ok\n");
}

// After the system's line for a missing port comes the list of this machine's serial
// ports (tests/serial checks it on a tree of its own); these rows check what comes first.
std::string before_port_listing(const std::string& err) {
    for (const char* listing : {"serial ports on this machine:\n", "no serial ports found"}) {
        const std::size_t at = err.find(listing);
        if (at != std::string::npos) {
            return err.substr(0, at);
        }
    }
    return err;
}

TEST(Driver, MissingPortIsReportedAfterAGoodFile) {
    temp_file hex(hex_file({data_record(0, byte_run(16)), ":00000001FF"}));
    const process_result r = run_process({flashline_binary(), missing_port, hex.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(before_port_listing(r.err), missing_port + ": error 2: No such file or directory\n");
    EXPECT_NE(before_port_listing(r.err), r.err) << "the serial ports listed";
}

TEST(Driver, FileWithoutEndRecordIsFlashedWithAWarning) {
    // Cut short, as a truncated download is: the warning comes before the port is opened.
    temp_file hex(hex_file({data_record(0, byte_run(16))}));
    const process_result r = run_process({flashline_binary(), missing_port, hex.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(before_port_listing(r.err),
              "warning: " + hex.path() + " has no end-of-file record; it may be cut short\n" +
                  missing_port + ": error 2: No such file or directory\n");
}

TEST(Driver, FileWithNothingBelowTheLimitIsFlashedWithAWarning) {
    const struct {
        const char* name;
        std::string hex;
    } rows[] = {
        {"data at the limit", hex_file({data_record(0x3800, byte_run(16)), ":00000001FF"})},
        {"moved off by an extended address",
         hex_file(
             {hex_record(0x04, 0, {0x00, 0x01}), data_record(0, byte_run(16)), ":00000001FF"})},
        {"the end record alone", hex_file({":00000001FF"})},
    };
    for (const auto& row : rows) {
        temp_file hex(row.hex);
        const process_result r = run_process({flashline_binary(), missing_port, hex.path()});
        EXPECT_EQ(r.status, 1) << row.name;
        EXPECT_EQ(before_port_listing(r.err),
                  "warning: " + hex.path() +
                      " has no data below 0x3800: only the end record is sent\n" + missing_port +
                      ": error 2: No such file or directory\n")
            << row.name;
    }
}

// The arguments swapped: a terminal given as the hex file is named as such and never read
// from (the bytes waiting in it stay); other devices are read as files, as before.
TEST(Driver, SerialPortGivenAsTheHexFile) {
    pty_pair pty;
    ASSERT_EQ(::write(pty.master(), "$\n", 2), 2);
    const std::string bin = flashline_binary();
    const auto swapped = [&](const std::string& name) {
        return name + ": not a hex file: it is a serial port (the port comes first: usage: " + bin +
               " COMx: hex-file)\n";
    };
    const struct {
        const char* name;
        std::string file;
        std::string err;
    } rows[] = {
        {"a pty's far end", pty.slave_name(), swapped(pty.slave_name())},
        {"the controlling terminal", "/dev/tty", swapped("/dev/tty")},
        {"another device", "/dev/null",
         "warning: /dev/null has no end-of-file record; it may be cut short\nwarning: /dev/null "
         "has no data below 0x3800: only the end record is sent\n" +
             missing_port + ": error 2: No such file or directory\n"},
    };
    for (const auto& row : rows) {
        const process_result r =
            run_process({bin, missing_port, row.file}, std::chrono::seconds(10));
        EXPECT_FALSE(r.timed_out) << row.name;
        EXPECT_EQ(r.status, 1) << row.name;
        EXPECT_EQ(r.out, "") << row.name;
        EXPECT_EQ(before_port_listing(r.err), row.err) << row.name;
    }
    const int slave = ::open(pty.slave_name().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    pollfd waiting{slave, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 1) << "the byte waiting in the tty was read";
    ::close(slave);
}

} // namespace
