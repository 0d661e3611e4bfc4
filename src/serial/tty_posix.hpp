// What the port layer tells of a device node from its numbers, without opening it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace flashline {

// Whether the device numbers are those of a pseudo-terminal's far end (/dev/pts/N).
bool is_pty_device(dev_t device);

#ifdef __linux__
// Whether the node is a tty: by the kernel's classes in sysfs (under sysfs_root), or,
// where there is no sysfs, by the numbers the kernel gives its ttys.
bool is_tty_node(const struct stat& node);
#endif

} // namespace flashline
