// Explanations of a failed open. They run once, on the way out of a failed run, so they
// may allocate; each reads what the system shows and says nothing where it shows nothing.
#include "serial/open_failure.hpp"
#include "serial/port_list.hpp"
#include "serial/system_files_posix.hpp"
#include "serial/tty_posix.hpp"
#include "text/quote.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/sysmacros.h>
#endif

namespace flashline {

namespace {

namespace fs = std::filesystem;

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
    const std::string group_name = entry != nullptr
                                       ? quoted_name(entry->gr_name)
                                       : std::to_string(static_cast<unsigned long>(info.st_gid));
    print_with_name(out, "%s belongs to group ", port);
    std::fprintf(out, "%s\n", group_name.c_str());
    if ((info.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) {
        std::fprintf(out, "its group may not read and write it\n");
        return;
    }
    const passwd* user = ::getpwuid(::geteuid());
    const std::string user_name = user != nullptr
                                      ? quoted_name(user->pw_name)
                                      : std::to_string(static_cast<unsigned long>(::geteuid()));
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

// The process's descriptors and the text of their links, for telling a pty's master.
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

// The value of a "name:" line of a descriptor's fdinfo, as strtol reads it in base; -1
// when the kernel does not say.
long fdinfo_field(const fs::path& process, const fs::path& fd, const char* name, int base) {
    std::ifstream info(process / "fdinfo" / fd);
    const std::size_t length = std::char_traits<char>::length(name);
    std::string line;
    while (std::getline(info, line)) {
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':') {
            return std::strtol(line.c_str() + length + 1, nullptr, base);
        }
    }
    return -1;
}

// Whether the process holds the master of pty number: it is then the device's side (the
// simulator keeps both ends open), not a program in the way. The fdinfo of a master
// names its pty; a kernel that does not say is given the benefit of the doubt.
bool holds_pty_master(const fs::path& process, long number) {
    for (const auto& [fd, target] : descriptors_of(process)) {
        if (target.filename() != "ptmx") {
            continue;
        }
        const long index = fdinfo_field(process, fd, "tty-index", 10);
        if (index < 0 || index == number) {
            return true;
        }
    }
    return false;
}

// The next entry of the folder. A 32-bit system's readdir gives up with EOVERFLOW on a
// folder whose offsets or inode numbers do not fit its 32 bits; the 64-bit call does not.
#ifdef __linux__
const dirent64* next_entry(DIR* folder) {
    return ::readdir64(folder);
}
#else
const dirent* next_entry(DIR* folder) {
    return ::readdir(folder);
}
#endif

// A node as the busy check compares it: where it lives, which inode, and for a character
// device its numbers. Wide enough for every system's numbers, 32-bit ones included.
struct node_numbers {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool character = false;
    dev_t numbers = 0;
};

// The node that path (relative to the open folder) leads to. Only what the system holds
// cached is asked for: a descriptor on a network file whose server hangs must not hold
// the scan up.
bool numbers_of(int folder, const char* path, node_numbers& node) {
#ifdef __linux__
    struct statx info {};
    if (::statx(folder, path, AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &info) != 0) {
        return false;
    }
    node = {makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino, S_ISCHR(info.stx_mode),
            makedev(info.stx_rdev_major, info.stx_rdev_minor)};
#else
    struct stat info {};
    if (::fstatat(folder, path, &info, 0) != 0) {
        return false;
    }
    node = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            S_ISCHR(info.st_mode), info.st_rdev};
#endif
    return true;
}

// What a descriptor must lead to for its process to hold the port: the port's node
// however it is reached, or any node of the same character device (another mount
// namespace, a container's own /dev). A pty is its node alone: its numbers count within
// one devpts instance, and a container's instance numbers its ptys alike.
bool same_port(const node_numbers& port, const node_numbers& node) {
    if (node.device == port.device && node.inode == port.inode) {
        return true;
    }
    return port.character && !is_pty_device(port.numbers) && node.character &&
           node.numbers == port.numbers;
}

// Whether the descriptor named entry of the open fd folder leads to the port.
bool leads_to(int fd_folder, const char* entry, const node_numbers& port) {
    node_numbers node;
    return numbers_of(fd_folder, entry, node) && same_port(port, node);
}

bool opened_for_path_only(const fs::path& process, const char* fd) {
#ifdef O_PATH
    const long flags = fdinfo_field(process, fd, "flags", 8);
    return flags >= 0 && (flags & O_PATH) != 0;
#else
    (void)process;
    (void)fd;
    return false;
#endif
}

// Whether one of the process's descriptors holds the port. A descriptor opened with
// O_PATH cannot read or write it and holds nothing.
bool holds_port(const fs::path& process, const node_numbers& port) {
    const int folder = ::open((process / "fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = folder >= 0 ? ::fdopendir(folder) : nullptr;
    if (entries == nullptr) {
        if (folder >= 0) {
            ::close(folder);
        }
        return false;
    }
    bool holds = false;
    while (const auto* entry = next_entry(entries)) {
        if (entry->d_name[0] != '.' && leads_to(folder, entry->d_name, port) &&
            !opened_for_path_only(process, entry->d_name)) {
            holds = true;
            break;
        }
    }
    ::closedir(entries);
    return holds;
}

// The process folders of proc_root, in the order of their names.
std::vector<std::string> process_ids() {
    std::vector<std::string> ids;
    DIR* entries = ::opendir(proc_root);
    if (entries == nullptr) {
        return ids;
    }
    while (const auto* entry = next_entry(entries)) {
        const std::string id = entry->d_name;
        if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) {
            ids.push_back(id);
        }
    }
    ::closedir(entries);
    std::sort(ids.begin(), ids.end());
    return ids;
}

} // namespace

std::string holder_lines(const char* port) {
    std::string lines;
    node_numbers identity;
    std::error_code error;
    const fs::path wanted = fs::canonical(port, error);
    if (error || !numbers_of(AT_FDCWD, port, identity)) {
        return lines;
    }
    const long pty = pty_number(wanted);
    const std::string self = std::to_string(::getpid());
    for (const std::string& pid : process_ids()) {
        const fs::path process = fs::path(proc_root) / pid;
        if (pid != self && holds_port(process, identity) &&
            (pty < 0 || !holds_pty_master(process, pty))) {
            lines +=
                "held by process " + pid + " (" + quoted_name(first_line(process / "comm")) + ")\n";
        }
    }
    return lines;
}

namespace {

void explain_busy(std::FILE* out, const char* port, unsigned long code) {
    const std::string holders = holder_lines(port);
    std::fputs(holders.c_str(), out);
    if (holders.empty()) {
        explain_unseen_holder(out, code);
    }
}

} // namespace

void explain_unseen_holder(std::FILE* out, unsigned long code) {
    if (code != EBUSY && code != EWOULDBLOCK) {
        return;
    }
    std::fprintf(out, "%s\n", PORT_HELD_ELSEWHERE);
    // The exclusive claim belongs to the tty, not to the descriptor: a run killed before
    // it could lift it leaves it behind for as long as anything keeps the tty open.
    if (code == EBUSY) {
        std::fprintf(out, "or a run that was killed (kill -9) left the port claimed: it stays "
                          "so while the port's other end is open; restart the program there, "
                          "or unplug the adapter and plug it in again\n");
    }
}

void explain_open_failure(std::FILE* out, const char* port, unsigned long code) {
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
        explain_busy(out, port, code);
        break;
    default:
        break;
    }
}

} // namespace flashline
