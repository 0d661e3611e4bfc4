// What a user can do about a port that will not open on Windows.
#include "serial/open_failure.hpp"
#include "serial/port_list.hpp"

#include <windows.h>

#include <cstdio>

namespace flashline {

namespace {

// The system answers an open of a folder or a drive (C:, C:\fw) with "access denied" too.
bool names_folder(const char* name) {
    const DWORD attributes = GetFileAttributesA(name);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

} // namespace

// Windows answers an open of a port that another program holds with "access denied".
void explain_open_failure(std::FILE* out, const char* port, unsigned long code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
        explain_no_such_port(out);
        break;
    case ERROR_ACCESS_DENIED:
        if (names_folder(port)) {
            std::fprintf(out, "it is a folder, not a serial port\n");
            explain_no_such_port(out);
            break;
        }
        [[fallthrough]];
    case ERROR_SHARING_VIOLATION:
        std::fprintf(out, "%s\n", PORT_HELD_ELSEWHERE);
        break;
    default:
        break;
    }
}

} // namespace flashline
