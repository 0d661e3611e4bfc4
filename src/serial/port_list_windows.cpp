// The COM ports the system knows, as flashline-ports prints them and a failed open of a
// missing port shows them.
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

} // namespace

int list_serial_ports(std::FILE* out) {
    return for_each_port([out](const char* name, const char* target, int) {
        std::fprintf(out, "%s (%s)\n", name, target);
    });
}

void explain_no_such_port(std::FILE* out) {
    const int count = for_each_port([out](const char* name, const char* target, int index) {
        if (index == 0) {
            std::fprintf(out, "serial ports on this machine:\n");
        }
        std::fprintf(out, "  %s (%s)\n", name, target);
    });
    if (count == 0) {
        std::fprintf(out, "%s\n", NO_SERIAL_PORTS);
    }
}

} // namespace flashline
