// The system's trees that the port list and the explanations of a failed open read
// (sysfs, /dev, /proc): where they are, and how a file or a folder of them is read. They
// run once, for a list or on the way out of a failed run, so they may allocate.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace flashline {

// Where they look: "/sys", "/dev" and "/proc" unless a test points them at a tree of its
// own.
extern const char* sysfs_root;
extern const char* dev_root;
extern const char* proc_root;

// The first line of a small file, without its line end; empty when there is none.
std::string first_line(const std::filesystem::path& path);

// The entries of a folder in the order of their names; none where it cannot be read.
std::vector<std::filesystem::path> entries_of(const std::filesystem::path& folder);

} // namespace flashline
