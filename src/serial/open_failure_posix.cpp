// Explanations of a failed open. They run once, on the way out of a failed run, so they
// may allocate; each reads what the system shows and says nothing where it shows nothing.
#include "serial/open_failure_posix.hpp"
#include "serial/port_list.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace flashline {

const char* sysfs_root = "/sys";
const char* dev_root = "/dev";
const char* proc_root = "/proc";

namespace {

namespace fs = std::filesystem;

// The first line of a small file, without its line end; empty when there is none.
std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::vector<fs::path> entries_of(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

#ifdef __APPLE__
// macOS: the call-out devices, the names to flash through.
std::vector<std::string> serial_ports() {
    std::vector<std::string> ports;
    for (const fs::path& entry : entries_of(dev_root)) {
        if (entry.filename().string().rfind("cu.", 0) == 0) {
            ports.push_back(entry.string());
        }
    }
    return ports;
}
#else
// The folders from a tty's device up to the root of sysfs.
std::vector<fs::path> device_and_parents(const fs::path& device) {
    std::vector<fs::path> folders;
    std::error_code error;
    const fs::path root = fs::canonical(sysfs_root, error);
    for (fs::path folder = fs::canonical(device, error);
         !error && folder.has_relative_path() && folder != root; folder = folder.parent_path()) {
        folders.push_back(folder);
    }
    return folders;
}

// The driver bound to the tty's device. Newer kernels put a device of the serial-base bus
// (driver "port") between a UART's tty and the device its driver binds: that one is
// passed over.
std::string driver_of(const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders) {
        std::error_code error;
        const fs::path driver = fs::read_symlink(folder / "driver", error);
        if (!error && driver.string().find("/serial-base/") == std::string::npos) {
            return driver.filename().string();
        }
    }
    return "no driver";
}

// The USB device above a tty's device (an interface of it): the folder with idVendor.
fs::path usb_device_of(const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders) {
        std::error_code error;
        if (fs::exists(folder / "idVendor", error)) {
            return folder;
        }
    }
    return {};
}

// ", also /dev/serial/by-id/NAME" for each by-id name that points at the tty.
std::string by_id_names(const std::string& tty) {
    std::string names;
    for (const fs::path& link : entries_of(fs::path(dev_root) / "serial" / "by-id")) {
        std::error_code error;
        if (fs::read_symlink(link, error).filename() == tty && !error) {
            names += ", also " + link.string();
        }
    }
    return names;
}

// Linux: the ttys with a device behind them, each with what tells it apart. An 8250
// port whose type is 0 has no UART behind it (a PC lists 4 or 32 of them whatever is
// fitted).
std::vector<std::string> serial_ports() {
    std::vector<std::string> ports;
    for (const fs::path& tty : entries_of(fs::path(sysfs_root) / "class" / "tty")) {
        std::error_code error;
        if (!fs::exists(tty / "device", error) || first_line(tty / "type") == "0") {
            continue;
        }
        const std::string name = tty.filename().string();
        const std::vector<fs::path> folders = device_and_parents(tty / "device");
        std::string line = (fs::path(dev_root) / name).string() + ": " + driver_of(folders);
        const fs::path usb = usb_device_of(folders);
        if (!usb.empty()) {
            line += ", USB " + first_line(usb / "idVendor") + ":" + first_line(usb / "idProduct");
            for (const char* text : {"manufacturer", "product"}) {
                const std::string value = first_line(usb / text);
                if (!value.empty()) {
                    line += ", " + value;
                }
            }
            const std::string serial = first_line(usb / "serial");
            if (!serial.empty()) {
                line += ", serial " + serial;
            }
        }
        ports.push_back(line + by_id_names(name));
    }
    return ports;
}
#endif

void explain_no_such_port(std::FILE* out) {
    const std::vector<std::string> ports = serial_ports();
    if (ports.empty()) {
        std::fprintf(out, "%s\n", NO_SERIAL_PORTS);
        return;
    }
    std::fprintf(out, "serial ports on this machine:\n");
    for (const std::string& port : ports) {
        std::fprintf(out, "  %s\n", port.c_str());
    }
}

bool in_process_groups(gid_t group) {
    if (::getegid() == group) {
        return true;
    }
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.end();
}

// A member by the group database: listed in the group, or the group is the user's own.
bool in_group_database(const group& entry, const passwd* user) {
    if (user == nullptr) {
        return false;
    }
    if (user->pw_gid == entry.gr_gid) {
        return true;
    }
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (std::string(*member) == user->pw_name) {
            return true;
        }
    }
    return false;
}

void explain_no_permission(std::FILE* out, const char* port) {
    struct stat info {};
    if (::stat(port, &info) != 0) {
        return;
    }
    const group* entry = ::getgrgid(info.st_gid);
    const std::string group_name =
        entry != nullptr ? entry->gr_name : std::to_string(static_cast<unsigned long>(info.st_gid));
    std::fprintf(out, "%s belongs to group %s\n", port, group_name.c_str());
    if ((info.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) {
        std::fprintf(out, "its group may not read and write it\n");
        return;
    }
    const passwd* user = ::getpwuid(::geteuid());
    const std::string user_name =
        user != nullptr ? user->pw_name : std::to_string(static_cast<unsigned long>(::geteuid()));
    if (in_process_groups(info.st_gid)) {
        return;
    }
    if (entry != nullptr && in_group_database(*entry, user)) {
        std::fprintf(out, "%s is a member of %s, but this session started before: log in again\n",
                     user_name.c_str(), group_name.c_str());
        return;
    }
    // Joining root's group would hand out far more than the port.
    if (info.st_gid == 0) {
        std::fprintf(out, "the port is root's alone: a udev rule (MODE=\"0660\", "
                          "GROUP=\"dialout\") or an administrator can open it up\n");
        return;
    }
    std::fprintf(out, "%s is not a member of %s: sudo usermod -aG %s %s, then log in again\n",
                 user_name.c_str(), group_name.c_str(), group_name.c_str(), user_name.c_str());
}

// The process's descriptors and where each leads. The links' targets are compared as
// text: reading a link touches no file behind it, so a descriptor on a hung network file
// cannot hold this up.
std::vector<std::pair<fs::path, fs::path>> descriptors_of(const fs::path& process) {
    std::vector<std::pair<fs::path, fs::path>> descriptors;
    for (const fs::path& fd : entries_of(process / "fd")) {
        std::error_code error;
        fs::path target = fs::read_symlink(fd, error);
        if (!error) {
            descriptors.emplace_back(fd.filename(), std::move(target));
        }
    }
    return descriptors;
}

// The number of a pseudo-terminal's far end, /dev/pts/N; -1 for any other tty.
long pty_number(const fs::path& tty) {
    if (tty.parent_path().filename() != "pts") {
        return -1;
    }
    const std::string name = tty.filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::strtol(name.c_str(), nullptr, 10);
}

// Whether the process holds the master of pty number: it is then the device's side (the
// simulator keeps both ends open), not a program in the way. The fdinfo of a master
// names its pty; a kernel that does not say is given the benefit of the doubt.
bool holds_pty_master(const fs::path& process,
                      const std::vector<std::pair<fs::path, fs::path>>& descriptors, long number) {
    for (const auto& [fd, target] : descriptors) {
        if (target.filename() != "ptmx") {
            continue;
        }
        std::ifstream info(process / "fdinfo" / fd);
        std::string line;
        bool named = false;
        while (std::getline(info, line)) {
            if (line.rfind("tty-index:", 0) == 0) {
                named = true;
                if (std::strtol(line.c_str() + 10, nullptr, 10) == number) {
                    return true;
                }
            }
        }
        if (!named) {
            return true;
        }
    }
    return false;
}

// The other processes with a descriptor open on the port, as "PID (NAME)", as far as this
// user may look: an ordinary user sees only its own processes' descriptors, root all of
// them. This process (the failed flashline itself) and the holders of a pty's master
// are left out.
std::vector<std::string> holders_of(const char* port) {
    std::vector<std::string> holders;
    std::error_code error;
    const fs::path wanted = fs::canonical(port, error);
    if (error) {
        return holders;
    }
    const long pty = pty_number(wanted);
    const std::string self = std::to_string(::getpid());
    for (const fs::path& process : entries_of(proc_root)) {
        const std::string pid = process.filename().string();
        if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::vector<std::pair<fs::path, fs::path>> descriptors = descriptors_of(process);
        const bool holds = std::any_of(descriptors.begin(), descriptors.end(),
                                       [&](const auto& entry) { return entry.second == wanted; });
        if (holds && (pty < 0 || !holds_pty_master(process, descriptors, pty))) {
            holders.push_back(pid + " (" + first_line(process / "comm") + ")");
        }
    }
    return holders;
}

void explain_busy(std::FILE* out, const char* port) {
    const std::vector<std::string> holders = holders_of(port);
    for (const std::string& holder : holders) {
        std::fprintf(out, "held by process %s\n", holder.c_str());
    }
    if (holders.empty()) {
        std::fprintf(out, "another program has the port open: a terminal program, a serial "
                          "monitor, an IDE; close it and run again\n");
    }
}

} // namespace

bool held_by_another_process(const char* port) {
    return !holders_of(port).empty();
}

int list_serial_ports(std::FILE* out) {
    const std::vector<std::string> ports = serial_ports();
    for (const std::string& port : ports) {
        std::fprintf(out, "%s\n", port.c_str());
    }
    return static_cast<int>(ports.size());
}

void explain_open_failure(std::FILE* out, const char* port, int code) {
    switch (code) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        explain_no_such_port(out);
        break;
    case EACCES:
    case EPERM:
        explain_no_permission(out, port);
        break;
    case EBUSY:
    case EWOULDBLOCK:
        explain_busy(out, port);
        break;
    default:
        break;
    }
}

} // namespace flashline
