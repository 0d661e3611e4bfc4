// The driver through the real binary: arguments, the hex file, and what ends the run
// before any device is touched.
#include "hex_records.hpp"
#include "pty_pair.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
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

// The arguments swapped with the adapter unplugged: the port's name, given as the file,
// does not exist, and the file given as the port does. Only then is the swap named; the
// port argument is never opened unless it is a regular file (a pipe's open would wait).
TEST(Driver, SwappedArgumentsWithThePortAbsent) {
    temp_file hex(hex_file({":00000001FF"}));
    const std::string fifo = hex.folder() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string absent_port = "/dev/flashline-absent-ttyUSB0";
    ASSERT_NE(::access(absent_port.c_str(), F_OK), 0);
    const std::string bin = flashline_binary();
    const std::string no_such = ": No such file or directory\n";
    const struct {
        const char* name;
        std::string port;
        std::string file;
        std::string err;
    } rows[] = {
        {"a file, then a port not plugged in", hex.path(), absent_port,
         absent_port + no_such + "the arguments look swapped: " + hex.path() +
             " is a file (the port comes first: usage: " + bin + " COMx: hex-file)\n"},
        {"a missing file that is no port's name", hex.path(), hex.folder() + "/absent.hex",
         hex.folder() + "/absent.hex" + no_such},
        {"no file in the port's place either", "/dev/flashline-absent-ttyUSB1", absent_port,
         absent_port + no_such},
        {"a folder in the port's place", hex.folder(), absent_port, absent_port + no_such},
        {"a pipe in the port's place", fifo, absent_port, absent_port + no_such},
    };
    for (const auto& row : rows) {
        const process_result r = run_process({bin, row.port, row.file}, std::chrono::seconds(10));
        EXPECT_FALSE(r.timed_out) << row.name;
        EXPECT_EQ(r.status, 1) << row.name;
        EXPECT_EQ(r.out, "") << row.name;
        EXPECT_EQ(r.err, row.err) << row.name;
    }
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

// What a file holds outside the application's area is told before the port is opened,
// and the flashing goes on.
TEST(Driver, DataOutsideTheApplicationAreaIsFlashedWithAWarning) {
    const std::string nothing_below = " has no data below 0x3800: only the end record is sent";
    const struct {
        const char* name;
        std::string hex;
        std::vector<std::string> warnings; // each after "warning: FILE"
    } rows[] = {
        {"data at the limit",
         hex_file({data_record(0x3800, byte_run(16)), ":00000001FF"}),
         {" has 16 bytes at or above 0x3800 (from 0x3800): they are not sent", nothing_below}},
        {"moved off by an extended address",
         hex_file({hex_record(0x04, 0, {0x00, 0x01}), data_record(0, byte_run(16)), ":00000001FF"}),
         {" has 16 bytes at or above 0x3800 (from 0x10000): they are not sent", nothing_below}},
        {"the end record alone", hex_file({":00000001FF"}), {nothing_below}},
        {"an application that runs into the bootloader's section",
         hex_file({data_record(0x37F8, byte_run(16)), ":00000001FF"}),
         {" has 8 bytes at or above 0x3800 (from 0x3800): they are not sent"}},
        {"an application with the bootloader in the same file",
         hex_file({data_record(0, byte_run(16)), data_record(0x3C00, byte_run(16)),
                   data_record(0x3810, byte_run(3)), ":00000001FF"}),
         {" has 19 bytes at or above 0x3800 (from 0x3810): they are not sent"}},
        {"one byte in the bootloader's section",
         hex_file({data_record(0, byte_run(16)), data_record(0x3800, byte_run(1)), ":00000001FF"}),
         {" has 1 bytes at or above 0x3800 (from 0x3800): they are not sent"}},
        {"one byte, the last below the limit",
         hex_file({data_record(0x37FF, byte_run(1)), ":00000001FF"}),
         {}},
    };
    for (const auto& row : rows) {
        temp_file hex(row.hex);
        std::string warnings;
        for (const std::string& warning : row.warnings) {
            warnings += "warning: " + hex.path() + warning + "\n";
        }
        const process_result r = run_process({flashline_binary(), missing_port, hex.path()});
        EXPECT_EQ(r.status, 1) << row.name;
        EXPECT_EQ(before_port_listing(r.err),
                  warnings + missing_port + ": error 2: No such file or directory\n")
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

#ifdef __linux__
// Any user can name a process: the name of a program that holds the port reaches the
// terminal of whoever runs flashline, root included, only quoted. The holders are found
// through /proc, which is Linux's.
TEST(Driver, HolderOfThePortNamedQuoted) {
    pty_pair pty;
    temp_file hex(hex_file({data_record(0, byte_run(16)), ":00000001FF"}));
    int ready[2];
    ASSERT_TRUE(open_cloexec_pipe(ready));
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Only the port: a holder of the pty's master would be taken for the device.
        ::close(pty.master());
        ::prctl(PR_SET_NAME, "\x1b]0;X\x07\x9b\xff\xfe\r b");
        const int port = ::open(pty.slave_name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(port >= 0 && ::write(ready[1], "r", 1) == 1 && ::pause() == 0 ? 0 : 1);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool opened = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    process_result r;
    if (opened) {
        r = run_process({flashline_binary(), pty.slave_name(), hex.path()});
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ASSERT_TRUE(opened);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, pty.slave_name() + ": error 16: Device or resource busy\nheld by process " +
                         std::to_string(holder) + " (\\x1b]0;X\\x07\\x9b\\xff\\xfe\\x0d b)\n");
}
#endif

// The names on the command line reach the terminal only quoted, in every message that
// shows them: a name can carry escape sequences as well as any other text.
TEST(Driver, NamesFromTheCommandLineShownQuoted) {
    const struct {
        const char* name;
        std::string bytes;
        std::string shown;
    } names[] = {
        {"an escape sequence", "a\x1b]0;PWN\x07\x1b[31mX", "a\\x1b]0;PWN\\x07\\x1b[31mX"},
        {"an 8-bit control",
         "b\x9b"
         "31m",
         "b\\x9b31m"},
        {"bytes that are no UTF-8", "c\xff\xfe", "c\\xff\\xfe"},
        {"a CR", "d\rok", "d\\x0dok"},
        {"letters of another language, kept", "\xd0\xbd\xd0\xb5\xd1\x82",
         "\xd0\xbd\xd0\xb5\xd1\x82"},
    };
    pty_pair pty;
    temp_file folder("");
    const std::string bin = flashline_binary();
    const std::string no_such = ": No such file or directory\n";
    for (const auto& name : names) {
        SCOPED_TRACE(name.name);
        const std::string dir = folder.folder() + "/";
        const std::string cut = dir + "cut" + name.bytes + ".hex";
        const std::string port = dir + "port" + name.bytes;
        const std::string tty = dir + "tty" + name.bytes;
        const std::string program = dir + "flashline" + name.bytes;
        const std::string absent_port = "/dev/flashline-absent" + name.bytes;
        {
            std::FILE* file = std::fopen(cut.c_str(), "wb");
            ASSERT_NE(file, nullptr);
            const std::string text = hex_file({data_record(0, byte_run(16))});
            std::fwrite(text.data(), 1, text.size(), file);
            std::fclose(file);
        }
        ASSERT_EQ(::symlink(pty.slave_name().c_str(), tty.c_str()), 0);
        ASSERT_EQ(::symlink(bin.c_str(), program.c_str()), 0);
        const std::string shown_program = dir + "flashline" + name.shown;
        const std::string usage = "usage: " + shown_program + " COMx: hex-file";
        const struct {
            const char* kind;
            std::vector<std::string> call;
            std::string err;
        } rows[] = {
            {"the usage line", {program}, usage + "\n"},
            {"a file that does not open",
             {bin, missing_port, dir + "absent" + name.bytes},
             dir + "absent" + name.shown + no_such},
            {"a file's warning, then a port that does not open",
             {bin, port, cut},
             "warning: " + dir + "cut" + name.shown +
                 ".hex has no end-of-file record; it may be cut short\n" + dir + "port" +
                 name.shown + ": error 2: No such file or directory\n"},
            {"a serial port as the hex file",
             {program, missing_port, tty},
             dir + "tty" + name.shown +
                 ": not a hex file: it is a serial port (the port comes first: " + usage + ")\n"},
            {"the arguments swapped",
             {program, cut, absent_port},
             "/dev/flashline-absent" + name.shown + no_such + "the arguments look swapped: " + dir +
                 "cut" + name.shown + ".hex is a file (the port comes first: " + usage + ")\n"},
        };
        for (const auto& row : rows) {
            // The program under another name: a cross build's emulator must be named too.
            std::vector<std::string> call = emulator();
            call.insert(call.end(), row.call.begin(), row.call.end());
            const process_result r = run_process(call, std::chrono::seconds(10));
            EXPECT_FALSE(r.timed_out) << row.kind;
            EXPECT_EQ(r.status, 1) << row.kind;
            EXPECT_EQ(before_port_listing(r.err), row.err) << row.kind;
        }
    }
}

} // namespace
