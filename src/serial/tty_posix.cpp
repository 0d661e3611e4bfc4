// Device nodes told apart by their numbers, without opening them: an open of a tty can
// wait for its carrier, and raises DTR.
#include "serial/tty_posix.hpp"

#include "serial/system_files_posix.hpp"

#include <climits>
#include <cstdio>
#include <string_view>
#include <unistd.h>

#ifdef __linux__
#include <sys/sysmacros.h>
#endif

namespace flashline {

#ifdef __linux__
namespace {

// The majors the kernel's list of devices gives ttys: the old and the new ptys, the
// virtual consoles and 8250 ports, /dev/tty and the console, ttyACM, ttyUSB, the ports of
// embedded chips (ttyAMA and their kind), Bluetooth's rfcomm and hypervisor consoles.
// A tty whose driver takes its major at boot is known by sysfs alone.
bool has_tty_numbers(dev_t device) {
    const unsigned major_number = major(device);
    for (const unsigned tty : {2U, 3U, 4U, 5U, 166U, 188U, 204U, 216U, 229U}) {
        if (major_number == tty) {
            return true;
        }
    }
    return major_number >= 128 && major_number <= 143;
}

} // namespace

bool is_pty_device(dev_t device) {
    return major(device) >= 136 && major(device) <= 143;
}

// The far ends of pseudo-terminals are in no class of sysfs. A container may have no
// sysfs at all: then the numbers tell.
bool is_tty_node(const struct stat& node) {
    if (!S_ISCHR(node.st_mode)) {
        return false;
    }
    if (is_pty_device(node.st_rdev)) {
        return true;
    }
    char folder[PATH_MAX];
    std::snprintf(folder, sizeof folder, "%s/dev/char", sysfs_root);
    struct stat classes {};
    if (::stat(folder, &classes) != 0) {
        return has_tty_numbers(node.st_rdev);
    }
    char link[PATH_MAX + 32];
    std::snprintf(link, sizeof link, "%s/%u:%u", folder, major(node.st_rdev), minor(node.st_rdev));
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof target);
    return length > 0 && std::string_view(target, static_cast<std::size_t>(length)).find("/tty/") !=
                             std::string_view::npos;
}
#else
bool is_pty_device(dev_t) {
    return false;
}
#endif

} // namespace flashline
