// flashline-ports: which port is my board. The list is the one a failed open shows, for
// the time before any flashing.
#include "ports/ports.hpp"

#include "serial/port_list.hpp"
#include "text/output.hpp"
#include "text/quote.hpp"

#include <cstring>

namespace flashline {

namespace {

// Ends in its own line feed, so the error messages that append it add none.
constexpr const char* USAGE = "usage: flashline-ports [--help | --version]\n";

void print_help(std::FILE* out) {
    std::fputs(USAGE, out);
    std::fputs("Lists the serial ports of this machine, one a line, with what is known of each:\n"
               "the driver, a USB adapter's vendor and product ids, maker, product and serial\n"
               "number, and the port's other names. The first word of a line is the port to\n"
               "give flashline.\n"
               "  --help, -h  show this text\n"
               "  --version   show the version\n",
               out);
}

// Gives 2 for a command line it refuses, else 0. The count is tested first: "--help --version"
// makes argc 3 and is refused before either word is looked at.
int list_or_answer(int argc, char** argv, std::FILE* out, std::FILE* err) {
    if (argc > 2) {
        std::fprintf(err, "flashline-ports: one option at most\n%s", USAGE);
        return 2;
    }
    if (argc == 2) {
        if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
            print_help(out);
            return 0;
        }
        if (std::strcmp(argv[1], "--version") == 0) {
            std::fprintf(out, "flashline-ports %s\n", FLASHLINE_VERSION);
            return 0;
        }
        // The temporary string from quoted_name lives until the end of this statement, so its
        // c_str() stays valid for the call.
        std::fprintf(err, "flashline-ports: unknown option '%s'\n%s", quoted_name(argv[1]).c_str(),
                     USAGE);
        return 2;
    }
    // No ports is still a success: the note goes to err, apart from the list, and the status stays
    // 0.
    if (list_serial_ports(out) == 0) {
        std::fprintf(err, "%s\n", NO_SERIAL_PORTS);
    }
    return 0;
}

} // namespace

int run_ports(int argc, char** argv, std::FILE* out, std::FILE* err) {
    // Arguments are evaluated before the call, so the list or answer is already written to the
    // streams when finish_output starts with its status.
    return finish_output("flashline-ports", out, err, list_or_answer(argc, argv, out, err), false);
}

} // namespace flashline
