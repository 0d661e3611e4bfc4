/*
 * Reads a file's first line or lists a folder without reporting errors: an unreadable path looks
 * the same as an empty one.
 */
#include "serial/system_files_posix.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace flashline {

const char* sysfs_root = "/sys";
const char* dev_root = "/dev";
const char* proc_root = "/proc";

namespace fs = std::filesystem;

std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::vector<fs::path> entries_of(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    // A failed step ends the loop without throwing; the entries read before it are kept.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    // Names compare as text, so ttyUSB10 comes before ttyUSB2.
    std::sort(entries.begin(), entries.end());
    return entries;
}

} // namespace flashline
