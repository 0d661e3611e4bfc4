// What follows the system's line when a port will not open, read from fake sysfs, /dev
// and /proc trees (a tree of the test's own: the listing of the real machine depends on
// its hardware, and a busybox guest has no /dev/serial/by-id).
#include "ports/ports.hpp"
#include "serial/open_failure.hpp"
#include "serial/system_files_posix.hpp"
#include "serial/tty_posix.hpp"

#include "run_process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <unistd.h>
#include <utility>
#include <vector>

using namespace flashline;
using testing_support::temp_file;

namespace {

namespace fs = std::filesystem;

// A folder standing for the roots of sysfs, /dev and /proc while it lives.
class fake_system {
  public:
    fake_system() {
        sys_ = folder_.folder() + "/sys";
        dev_ = folder_.folder() + "/dev";
        proc_ = folder_.folder() + "/proc";
        for (const std::string& tree : {sys_, dev_, proc_}) {
            fs::create_directories(tree);
        }
        sysfs_root = sys_.c_str();
        dev_root = dev_.c_str();
        proc_root = proc_.c_str();
    }
    ~fake_system() {
        sysfs_root = "/sys";
        dev_root = "/dev";
        proc_root = "/proc";
    }
    fake_system(const fake_system&) = delete;
    fake_system& operator=(const fake_system&) = delete;

    // A file under the fake roots ("sys/...", "dev/...", "proc/..."), folders made.
    std::string file(const std::string& path, const std::string& contents = "") {
        const fs::path full = folder_.folder() + "/" + path;
        fs::create_directories(full.parent_path());
        std::ofstream(full) << contents;
        return full.string();
    }
    void link(const std::string& path, const std::string& target) {
        const fs::path full = folder_.folder() + "/" + path;
        fs::create_directories(full.parent_path());
        fs::create_directory_symlink(target, full);
    }
    void folder(const std::string& path) {
        fs::create_directories(folder_.folder() + "/" + path);
    }
    // A device node (mode S_IFCHR or S_IFBLK) with the numbers; needs root.
    std::string node(const std::string& path, mode_t type, unsigned major_number,
                     unsigned minor_number) {
        const fs::path full = folder_.folder() + "/" + path;
        fs::create_directories(full.parent_path());
        if (::mknod(full.c_str(), type | 0600, makedev(major_number, minor_number)) != 0) {
            throw std::runtime_error("cannot make " + full.string());
        }
        return full.string();
    }
    std::string root() const {
        return folder_.folder();
    }

  private:
    temp_file folder_{""};
    std::string sys_;
    std::string dev_;
    std::string proc_;
};

struct ports_output {
    int status;
    std::string out;
    std::string err;
};

// What flashline-ports prints with the arguments after its name; with full_stream 1 or 2
// its standard output or error is /dev/full, and shows nothing.
ports_output run_ports_program(std::vector<std::string> args, int full_stream = 0) {
    std::vector<char*> argv{const_cast<char*>("flashline-ports")};
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    char* out_text = nullptr;
    char* err_text = nullptr;
    std::size_t out_size = 0;
    std::size_t err_size = 0;
    std::FILE* out =
        full_stream == 1 ? std::fopen("/dev/full", "w") : ::open_memstream(&out_text, &out_size);
    std::FILE* err =
        full_stream == 2 ? std::fopen("/dev/full", "w") : ::open_memstream(&err_text, &err_size);
    const int status = run_ports(static_cast<int>(argv.size()) - 1, argv.data(), out, err);
    std::fclose(out);
    std::fclose(err);
    ports_output got{status, out_text ? std::string(out_text, out_size) : "",
                     err_text ? std::string(err_text, err_size) : ""};
    std::free(out_text);
    std::free(err_text);
    return got;
}

std::string explained(const char* port, int code) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    explain_open_failure(out, port, code);
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

const std::string NO_PORTS =
    "no serial ports found: check the cable and that the board is powered\n";

// What a busy port is told when no holder can be seen, for a lock (EWOULDBLOCK) and for
// the exclusive claim (EBUSY), which a killed run can leave behind.
const std::string UNSEEN_HOLDER = "another program has the port open: a terminal program, a "
                                  "serial monitor, an IDE; close it and run again\n";
const std::string LEFT_CLAIMED =
    "or a run that was killed (kill -9) left the port claimed: it stays so while the "
    "port's other end is open; restart the program there, or unplug the adapter and plug it "
    "in again\n";

#ifdef __linux__
// A PC's UART on a newer kernel (a serial-base device between the tty and the device its
// driver binds), three 8250 entries without a UART, a virtual console, an FTDI adapter
// with its by-id name and a board with native USB that has no serial string. Returns the
// ports' lines as they are listed.
std::string pc_with_three_ports(fake_system& system) {
    system.file("sys/bus/platform/drivers/serial8250/bind");
    system.file("sys/bus/serial-base/drivers/port/bind");
    system.file("sys/bus/usb-serial/drivers/ftdi_sio/bind");
    system.file("sys/bus/usb/drivers/cdc_acm/bind");
    const std::string uart = "sys/devices/platform/serial8250";
    system.link(uart + "/driver", "../../../bus/platform/drivers/serial8250");
    system.link(uart + "/serial8250:0/serial8250:0.0/driver",
                "../../../../../bus/serial-base/drivers/port");
    system.link("sys/class/tty/ttyS0/device",
                "../../../devices/platform/serial8250/serial8250:0/serial8250:0.0");
    system.file("sys/class/tty/ttyS0/type", "4\n");
    for (const char* empty : {"ttyS1", "ttyS2", "ttyS3"}) {
        system.link(std::string("sys/class/tty/") + empty + "/device",
                    "../../../devices/platform/serial8250/serial8250:0/serial8250:0.0");
        system.file(std::string("sys/class/tty/") + empty + "/type", "0\n");
    }
    system.folder("sys/class/tty/tty1");

    // A USB device's folder with its attribute files, those given as not empty.
    const auto usb_device = [&](const std::string& folder,
                                std::initializer_list<std::pair<const char*, const char*>> files) {
        for (const auto& [name, value] : files) {
            if (*value != 0) {
                system.file(folder + "/" + name, std::string(value) + "\n");
            }
        }
    };
    const std::string ftdi = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
    usb_device(ftdi, {{"idVendor", "0403"},
                      {"idProduct", "6001"},
                      {"manufacturer", "FTDI"},
                      {"product", "FT232R USB UART"},
                      {"serial", "A10K1234"}});
    system.link(ftdi + "/1-1:1.0/ttyUSB0/driver",
                "../../../../../../../bus/usb-serial/drivers/ftdi_sio");
    system.link("sys/class/tty/ttyUSB0/device",
                "../../../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0");
    system.link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0", "../../ttyUSB0");
    system.link("dev/serial/by-id/usb-other-if00", "../../ttyUSB1");

    const std::string board = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    usb_device(board, {{"idVendor", "2e8a"},
                       {"idProduct", "000a"},
                       {"manufacturer", "Raspberry Pi"},
                       {"product", "Pico"},
                       {"serial", ""}});
    system.link(board + "/1-2:1.0/driver", "../../../../../../bus/usb/drivers/cdc_acm");
    system.link("sys/class/tty/ttyACM0/device",
                "../../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0");

    const std::string dev = system.root() + "/dev/";
    return dev + "ttyACM0: cdc_acm, USB 2e8a:000a, Raspberry Pi, Pico\n" + dev +
           "ttyS0: serial8250\n" + dev +
           "ttyUSB0: ftdi_sio, USB 0403:6001, FTDI, FT232R USB UART, serial A10K1234, also " + dev +
           "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0\n";
}

// An adapter whose own strings, tty name and by-id name carry escape sequences, 8-bit
// controls, bytes that are no UTF-8 and a CR: anything plugged in may say anything.
// Returns its line as it is listed.
std::string adapter_with_escapes(fake_system& system) {
    system.file("sys/bus/usb-serial/drivers/ftdi_sio/bind");
    const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-3";
    const std::string tty = "ttyUSB\x1b[2J0";
    for (const auto& [name, value] : {std::pair<const char*, const char*>{"idVendor", "0403"},
                                      {"idProduct", "6001"},
                                      {"manufacturer", "\x1b]0;PWN\x07"
                                                       "Evil\r"},
                                      {"product", "Cable \x9b"
                                                  "2J\xff\xfe"},
                                      {"serial", "S\x1b[31m1"}}) {
        system.file(usb + "/" + name, std::string(value) + "\n");
    }
    system.link(usb + "/1-3:1.0/" + tty + "/driver",
                "../../../../../../../bus/usb-serial/drivers/ftdi_sio");
    system.link("sys/class/tty/" + tty + "/device",
                "../../../devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/" + tty);
    system.link("dev/serial/by-id/usb-\x1b[31mEvil-if00", "../../" + tty);
    const std::string dev = system.root() + "/dev/";
    return dev + "ttyUSB\\x1b[2J0: ftdi_sio, USB 0403:6001, \\x1b]0;PWN\\x07Evil\\x0d, Cable " +
           "\\x9b2J\\xff\\xfe, serial S\\x1b[31m1, also " + dev +
           "serial/by-id/usb-\\x1b[31mEvil-if00\n";
}

// Each line indented, as the open failure lists them.
std::string indented(const std::string& lines) {
    std::string text;
    for (std::size_t at = 0; at < lines.size();) {
        const std::size_t end = lines.find('\n', at) + 1;
        text += "  " + lines.substr(at, end - at);
        at = end;
    }
    return text;
}

TEST(OpenFailure, NoSuchPortListsTheSerialPortsFromSysfs) {
    for (const auto tree : {pc_with_three_ports, adapter_with_escapes}) {
        fake_system system;
        const std::string listing = "serial ports on this machine:\n" + indented(tree(system));
        for (const int code : {ENOENT, ENODEV, ENXIO}) {
            EXPECT_EQ(explained("/dev/ttyUSB3", code), listing) << code;
        }
    }
}

// flashline-ports lists what a failed open lists, a port a line, and stays quiet on its
// standard output where there is nothing to list.
TEST(PortsProgram, ListsTheSerialPortsFromSysfs) {
    const struct {
        const char* name;
        std::function<std::string(fake_system&)> tree; // returns the listing
        std::string err;
    } rows[] = {
        {"a PC with a UART, an FTDI adapter and a board", pc_with_three_ports, ""},
        {"an adapter whose names carry escapes", adapter_with_escapes, ""},
        {"no serial ports",
         [](fake_system& system) {
             system.folder("sys/class/tty/tty1");
             return std::string();
         },
         NO_PORTS},
    };
    for (const auto& row : rows) {
        fake_system system;
        const std::string listing = row.tree(system);
        const ports_output got = run_ports_program({});
        EXPECT_EQ(got.status, 0) << row.name;
        EXPECT_EQ(got.out, listing) << row.name;
        EXPECT_EQ(got.err, row.err) << row.name;
    }
}

// A list, an answer or a word on stderr that could not be written is a failure.
TEST(PortsProgram, AWriteThatFailsIsStatusOne) {
    const std::string full = "flashline-ports: cannot write to standard output: No space left "
                             "on device\n";
    const struct {
        const char* name;
        bool ports;
        std::vector<std::string> args;
        int full_stream;
        int status;
        std::string err;
    } rows[] = {
        {"the list", true, {}, 1, 1, full},
        {"the version", false, {"--version"}, 1, 1, full},
        {"the help", false, {"--help"}, 1, 1, full},
        {"no ports, said on a full stderr", false, {}, 2, 1, ""},
        {"an unknown option keeps its status", false, {"--list"}, 2, 2, ""},
    };
    for (const auto& row : rows) {
        fake_system system;
        system.folder("sys/class/tty/tty1");
        if (row.ports) {
            pc_with_three_ports(system);
        }
        const ports_output got = run_ports_program(row.args, row.full_stream);
        EXPECT_EQ(got.status, row.status) << row.name;
        EXPECT_EQ(got.err, row.err) << row.name;
    }
}
#endif

TEST(PortsProgram, AnswersItsOptions) {
    const std::string usage = "usage: flashline-ports [--help | --version]\n";
    const std::string help =
        usage + "Lists the serial ports of this machine, one a line, with what is known of each:\n"
                "the driver, a USB adapter's vendor and product ids, maker, product and serial\n"
                "number, and the port's other names. The first word of a line is the port to\n"
                "give flashline.\n"
                "  --help, -h  show this text\n"
                "  --version   show the version\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } rows[] = {
        {{"--version"}, 0, "flashline-ports " FLASHLINE_VERSION "\n", ""},
        {{"--help"}, 0, help, ""},
        {{"-h"}, 0, help, ""},
        {{"--list"}, 2, "", "flashline-ports: unknown option '--list'\n" + usage},
        {{"/dev/ttyUSB0"}, 2, "", "flashline-ports: unknown option '/dev/ttyUSB0'\n" + usage},
        {{"--\x1b]0;PWN\x07\x9b\xff\xfe\r\n x"},
         2,
         "",
         "flashline-ports: unknown option '--\\x1b]0;PWN\\x07\\x9b\\xff\\xfe\\x0d\\x0a x'\n" +
             usage},
        {{"--help", "--version"}, 2, "", "flashline-ports: one option at most\n" + usage},
    };
    for (const auto& row : rows) {
        const ports_output got = run_ports_program(row.args);
        EXPECT_EQ(got.status, row.status) << row.args[0];
        EXPECT_EQ(got.out, row.out) << row.args[0];
        EXPECT_EQ(got.err, row.err) << row.args[0];
    }
}

TEST(OpenFailure, NoSuchPortAndNoPortsAtAll) {
    fake_system system;
    system.folder("sys/class/tty/tty1");
    system.file("dev/ttyS0");
    EXPECT_EQ(explained("/dev/ttyUSB0", ENOENT), NO_PORTS);
}

// The user and group database as the permission advice reads it, while fake_accounts is
// set: the user "ada" runs the test (whatever its uid), with her own group "ada"; she is
// listed in "dialout", only bob in "plugdev", nobody in "root". Unset, the calls go to
// the system's database.
struct fake_account_database {
    bool user_known = true; // false: the database has no entry for this process's user
    std::string user_name = "ada";
    std::string user_group = "ada";
    std::string no_password = "x";
    std::vector<std::string> names = {"root", "dialout", "plugdev", "ada"};
    std::vector<gid_t> gids = {0, 20, 46, 1000};
    std::vector<std::vector<std::string>> members = {{}, {"ada"}, {"bob"}, {}};
    std::vector<char*> member_pointers;
    group entry{};
    passwd user{};
};
fake_account_database* fake_accounts = nullptr;

template <typename F> F system_call(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" group* getgrgid(gid_t gid) {
    if (fake_accounts == nullptr) {
        static const auto system = system_call<group* (*)(gid_t)>("getgrgid");
        return system(gid);
    }
    fake_account_database& db = *fake_accounts;
    for (std::size_t i = 0; i < db.gids.size(); ++i) {
        if (db.gids[i] == gid) {
            db.member_pointers.clear();
            for (std::string& member : db.members[i]) {
                db.member_pointers.push_back(member.data());
            }
            db.member_pointers.push_back(nullptr);
            db.entry =
                group{db.names[i].data(), db.no_password.data(), gid, db.member_pointers.data()};
            return &db.entry;
        }
    }
    return nullptr;
}

extern "C" passwd* getpwuid(uid_t uid) {
    if (fake_accounts == nullptr) {
        static const auto system = system_call<passwd* (*)(uid_t)>("getpwuid");
        return system(uid);
    }
    if (uid != ::geteuid() || !fake_accounts->user_known) {
        return nullptr;
    }
    fake_accounts->user = passwd{};
    fake_accounts->user.pw_name = fake_accounts->user_name.data();
    fake_accounts->user.pw_uid = uid;
    fake_accounts->user.pw_gid = 1000;
    return &fake_accounts->user;
}

namespace {

// As root, the tests can give the port any group and this process any groups.
TEST(OpenFailure, NoPermissionSaysWhereTheUserStands) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the port another group";
    }
    const bool known = true;
    struct row {
        const char* name;
        gid_t port_group;
        mode_t mode;
        gid_t process_group;                     // this process's effective group
        bool user_known;                         // false: the database has no entry for the user
        std::vector<gid_t> supplementary_groups; // this process's other groups
        std::string text;
    };
    const row rows[] = {
        {"not a member, the group lists only others",
         46,
         0660,
         1000,
         known,
         {},
         "ada is not a member of plugdev: sudo usermod -aG plugdev ada, then log in again\n"},
        {"listed in the group, not in this session",
         20,
         0660,
         1000,
         known,
         {46},
         "ada is a member of dialout, but this session started before: log in again\n"},
        {"her own group, not in this session",
         1000,
         0660,
         46,
         known,
         {},
         "ada is a member of ada, but this session started before: log in again\n"},
        {"the group may not open it",
         46,
         0600,
         1000,
         known,
         {},
         "its group may not read and write it\n"},
        {"in the group already", 1000, 0660, 1000, known, {}, ""},
        {"in the group as a supplementary group only", 20, 0660, 1000, known, {46, 20}, ""},
        {"in the group as the one supplementary group", 20, 0660, 1000, known, {20}, ""},
        {"a user the database does not know",
         20,
         0660,
         1000,
         !known,
         {},
         "0 is not a member of dialout: sudo usermod -aG dialout 0, then log in again\n"},
        {"root's group",
         0,
         0660,
         1000,
         known,
         {},
         "the port is root's alone: a udev rule (MODE=\"0660\", GROUP=\"dialout\") or an "
         "administrator can open it up\n"},
    };
    for (const row& r : rows) {
        temp_file port("", "ttyUSB0");
        ASSERT_EQ(::chown(port.path().c_str(), 0, r.port_group), 0);
        ASSERT_EQ(::chmod(port.path().c_str(), r.mode), 0);
        fake_account_database accounts;
        accounts.user_known = r.user_known;
        fake_accounts = &accounts;
        const std::string want =
            port.path() + " belongs to group " + ::getgrgid(r.port_group)->gr_name + "\n" + r.text;
        for (const int code : {EACCES, EPERM}) {
            EXPECT_EXIT(
                {
                    if (::setgroups(r.supplementary_groups.size(), r.supplementary_groups.data()) !=
                            0 ||
                        ::setegid(r.process_group) != 0) {
                        std::exit(2);
                    }
                    const std::string text = explained(port.path().c_str(), code);
                    std::fputs(text.c_str(), stderr);
                    std::exit(text == want ? 0 : 1);
                },
                testing::ExitedWithCode(0), "")
                << r.name << ", expected:\n"
                << want;
        }
        fake_accounts = nullptr;
    }
}

// What a busy port is told, for the lock and for the exclusive claim, when these are
// the lines of its holders ("": none can be seen).
std::string busy_text(const std::string& holders, int code) {
    if (!holders.empty()) {
        return holders;
    }
    return UNSEEN_HOLDER + (code == EBUSY ? LEFT_CLAIMED : "");
}

// An ordinary user sees only its own processes' descriptors, root all; whatever can be
// seen is named, this process (the failed flashline itself) left out. A descriptor holds
// the port by what it leads to, whatever its link's text.
TEST(OpenFailure, BusyNamesWhoHoldsThePort) {
    using holders = std::function<void(fake_system&, const std::string& port)>;
    const auto process = [](fake_system& system, const std::string& pid, const std::string& name,
                            const std::string& target) {
        system.file("proc/" + pid + "/comm", name + "\n");
        system.link("proc/" + pid + "/fd/3", target);
    };
    struct row {
        const char* name;
        holders plant;
        std::string text;
    };
    const row rows[] = {
        {"held by two programs",
         [&](fake_system& system, const std::string& port) {
             process(system, "1234", "picocom", port);
             system.link("proc/1234/fd/0", system.root() + "/dev/ttyUSB1");
             system.link("proc/1234/fd/4", port);
             process(system, "5678", "minicom", port);
         },
         "held by process 1234 (picocom)\nheld by process 5678 (minicom)\n"},
        {"no holder to be seen", [](fake_system&, const std::string&) {}, ""},
        {"reached through another name",
         [&](fake_system& system, const std::string& port) {
             system.link("dev/serial/by-id/usb-board-if00", port);
             process(system, "77", "cat", system.root() + "/dev/serial/by-id/usb-board-if00");
         },
         "held by process 77 (cat)\n"},
        {"a descriptor opened with O_PATH holds nothing",
         [&](fake_system& system, const std::string& port) {
             process(system, "88", "udevd", port);
             system.file("proc/88/fdinfo/3", "pos:\t0\nflags:\t012000000\nmnt_id:\t25\n");
             process(system, "89", "screen", port);
             system.file("proc/89/fdinfo/3", "pos:\t0\nflags:\t02004002\nmnt_id:\t25\n");
         },
         "held by process 89 (screen)\n"},
        {"a name with escape sequences, 8-bit controls, bad UTF-8, a CR and a space",
         [&](fake_system& system, const std::string& port) {
             process(system, "66", "a\x1b]0;PWN\x07\x1b[31mX\x9b\xff\xfe\r b", port);
         },
         "held by process 66 (a\\x1b]0;PWN\\x07\\x1b[31mX\\x9b\\xff\\xfe\\x0d b)\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_system system;
        const std::string port = system.file("dev/ttyUSB0");
        const std::string other = system.file("dev/ttyUSB1");
        const std::string self = "proc/" + std::to_string(::getpid());
        system.file(self + "/comm", "flashline\n");
        system.link(self + "/fd/3", port);
        system.file("proc/42/comm", "getty\n");
        system.link("proc/42/fd/0", other);
        system.folder("proc/self/fd");
        r.plant(system, port);
        EXPECT_EQ(holder_lines(port.c_str()), r.text);
        for (const int code : {EBUSY, EWOULDBLOCK}) {
            EXPECT_EQ(explained(port.c_str(), code), busy_text(r.text, code)) << code;
        }
    }
}

// A character device is the same port through any node of its numbers (a container's own
// /dev, another mount namespace); a pty only through its own node, since another devpts
// instance numbers its ptys alike. Device nodes need root to be made.
TEST(OpenFailure, BusyKnowsThePortByItsDevice) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make device nodes";
    }
    struct row {
        const char* name;
        const char* port;
        unsigned port_major;
        mode_t holder_type;
        unsigned holder_major;
        unsigned holder_minor;
        bool held;
    };
    const row rows[] = {
        {"a container's node of the same adapter", "dev/ttyUSB0", 188, S_IFCHR, 188, 0, true},
        {"the next adapter", "dev/ttyUSB0", 188, S_IFCHR, 188, 1, false},
        {"a block device with the same numbers", "dev/ttyUSB0", 188, S_IFBLK, 188, 0, false},
        {"a pty of another devpts instance", "dev/pts/0", 136, S_IFCHR, 136, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_system system;
        const std::string port = system.node(r.port, S_IFCHR, r.port_major, 0);
        const std::string holder =
            system.node("container/dev/node", r.holder_type, r.holder_major, r.holder_minor);
        system.file("proc/500/comm", "minicom\n");
        system.link("proc/500/fd/3", holder);
        EXPECT_EQ(holder_lines(port.c_str()), r.held ? "held by process 500 (minicom)\n" : "");
    }
}

// The holder of a pty's master is the device's side (the simulator holds both ends):
// only the pty's fdinfo tells which pty a master belongs to.
TEST(OpenFailure, TheOtherEndOfAPtyHoldsNothing) {
    struct row {
        const char* name;
        const char* pty; // the port is dev/pts/ this
        const char* simulator_pty;
        bool others_too;
        std::string text;
    };
    const row rows[] = {
        {"the simulator alone", "5", "5", false, ""},
        {"a terminal on another pty, and cat", "5", "5", true,
         "held by process 200 (screen)\nheld by process 300 (cat)\n"},
        {"pty 0 and its simulator", "0", "0", false, ""},
        {"pty 0, the simulator of pty 5", "0", "5", false, "held by process 100 (flashline-sim)\n"},
        {"a name under pts/ that is no number", "ptmx0", "0", false,
         "held by process 100 (flashline-sim)\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_system system;
        const std::string port = system.file(std::string("dev/pts/") + r.pty);
        const std::string master = system.file("dev/ptmx");
        const auto process = [&](const std::string& pid, const char* name, const char* pty) {
            system.file("proc/" + pid + "/comm", std::string(name) + "\n");
            system.link("proc/" + pid + "/fd/0", port);
            if (pty != nullptr) {
                system.link("proc/" + pid + "/fd/3", master);
                system.file("proc/" + pid + "/fdinfo/3",
                            std::string("pos:\t0\nflags:\t02\ntty-index:\t") + pty + "\n");
            }
        };
        process("100", "flashline-sim", r.simulator_pty);
        if (r.others_too) {
            process("200", "screen", "6");
            process("300", "cat", nullptr);
        }
        EXPECT_EQ(explained(port.c_str(), EBUSY), busy_text(r.text, EBUSY));
        EXPECT_EQ(holder_lines(port.c_str()), r.text);
    }
}

#ifdef __linux__
// Whether a name is a tty, as the driver asks of the hex file's name before reading it:
// by sysfs' classes where there is sysfs, by the numbers the kernel gives ttys where there
// is none (a container), the far end of a pty (majors 136 to 143) always.
TEST(TtyNode, KnownBySysfsOrByItsNumbers) {
    enum class sysfs { none, no_entry, entry };
    // Of PATH_MAX - 1 characters, the longest link text there is, with /tty/ at its end
    // or nowhere.
    const std::string padding(4095 - std::string("../../devices//tty/ttyS0").size(), 'd');
    const std::string longest = "../../devices/" + padding + "/tty/ttyS0";
    const std::string longest_other = "../../devices/" + padding + "/mem/nul0";
    struct row {
        const char* name;
        mode_t type;
        unsigned major_number;
        unsigned minor_number;
        sysfs tree;
        std::string link;
        bool tty;
    };
    const row rows[] = {
        {"the first pty major", S_IFCHR, 136, 0, sysfs::no_entry, "", true},
        {"the last pty major", S_IFCHR, 143, 255, sysfs::no_entry, "", true},
        {"the major before the ptys", S_IFCHR, 127, 0, sysfs::no_entry, "", false},
        {"the major after the ptys", S_IFCHR, 144, 0, sysfs::no_entry, "", false},
        {"the major after the ptys, without sysfs", S_IFCHR, 144, 0, sysfs::none, "", false},
        {"a block device with a pty's numbers", S_IFBLK, 136, 5, sysfs::no_entry, "", false},
        {"a block device with a pty's numbers, without sysfs", S_IFBLK, 143, 0, sysfs::none, "",
         false},
        {"a block device that sysfs has as a tty", S_IFBLK, 188, 0, sysfs::entry,
         "../../devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0", false},
        {"ttyUSB0 by sysfs", S_IFCHR, 188, 0, sysfs::entry,
         "../../devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0", true},
        {"a device of another class", S_IFCHR, 1, 3, sysfs::entry, "../../devices/virtual/mem/null",
         false},
        {"ttyUSB0's numbers that sysfs does not know", S_IFCHR, 188, 0, sysfs::no_entry, "", false},
        {"ttyUSB0 without sysfs", S_IFCHR, 188, 0, sysfs::none, "", true},
        {"/dev/tty without sysfs", S_IFCHR, 5, 0, sysfs::none, "", true},
        {"ttyS0 without sysfs", S_IFCHR, 4, 64, sysfs::none, "", true},
        {"/dev/null without sysfs", S_IFCHR, 1, 3, sysfs::none, "", false},
        {"the longest link text, a tty", S_IFCHR, 4, 64, sysfs::entry, longest, true},
        {"the longest link text, no tty", S_IFCHR, 1, 3, sysfs::entry, longest_other, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_system system;
        if (r.tree != sysfs::none) {
            system.folder("sys/dev/char");
        }
        if (r.tree == sysfs::entry) {
            system.link("sys/dev/char/" + std::to_string(r.major_number) + ":" +
                            std::to_string(r.minor_number),
                        r.link);
        }
        struct stat node {};
        node.st_mode = r.type | 0600;
        node.st_rdev = makedev(r.major_number, r.minor_number);
        EXPECT_EQ(is_tty_node(node), r.tty);
    }
}
#endif

TEST(OpenFailure, OtherErrorsAddNothing) {
    fake_system system;
    for (const int code : {EIO, EINVAL, ENOTTY}) {
        EXPECT_EQ(explained("/dev/ttyUSB0", code), "") << code;
    }
}

} // namespace
