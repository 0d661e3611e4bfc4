// The COM ports the system knows, and what a user can do about a port that will not open.
#include "serial/open_failure_windows.hpp"
#include "serial/port_list.hpp"
#include "text/quote.hpp"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace flashline {

namespace {

// The highest port the list looks for: the system's port database hands out COM1 to
// COM256 unless it has been enlarged.
constexpr unsigned HIGHEST_LISTED_PORT = 256;

// Calls print with each COM name the system knows and the device behind it
// (\Device\Serial0 is a port on the board, \Device\VCP0 or \Device\USBSER000 a USB
// adapter); returns how many there are.
template <typename Print> int for_each_port(Print print) {
    char name[16];
    char target[MAX_PATH];
    char quoted[quoted_size(MAX_PATH)];
    int count = 0;
    for (unsigned number = 1; number <= HIGHEST_LISTED_PORT; ++number) {
        std::snprintf(name, sizeof name, "COM%u", number);
        const DWORD length = QueryDosDeviceA(name, target, sizeof target);
        if (length != 0) {
            // The first of the names behind it; another program may have put any bytes
            // there.
            print(name, quote_bytes(target, strnlen(target, length), quoted, line_ends::quoted),
                  count++);
        }
    }
    return count;
}

void explain_no_such_port() {
    const int count = for_each_port([](const char* name, const char* target, int index) {
        if (index == 0) {
            std::fprintf(stderr, "serial ports on this machine:\n");
        }
        std::fprintf(stderr, "  %s (%s)\n", name, target);
    });
    if (count == 0) {
        std::fprintf(stderr, "%s\n", NO_SERIAL_PORTS);
    }
}

// The system answers an open of a folder or a drive (C:, C:\fw) with "access denied" too.
bool names_folder(const char* name) {
    const DWORD attributes = GetFileAttributesA(name);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

} // namespace

int list_serial_ports(std::FILE* out) {
    return for_each_port([out](const char* name, const char* target, int) {
        std::fprintf(out, "%s (%s)\n", name, target);
    });
}

// Windows answers an open of a port that another program holds with "access denied".
void explain_open_failure(unsigned long code, const char* name) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
        explain_no_such_port();
        break;
    case ERROR_ACCESS_DENIED:
        if (names_folder(name)) {
            std::fprintf(stderr, "it is a folder, not a serial port\n");
            explain_no_such_port();
            break;
        }
        [[fallthrough]];
    case ERROR_SHARING_VIOLATION:
        std::fprintf(stderr, "another program has the port open: a terminal program, a serial "
                             "monitor, an IDE; close it and run again\n");
        break;
    default:
        break;
    }
}

} // namespace flashline
