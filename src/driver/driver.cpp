#include "driver/driver.hpp"

#include "image/hex_image.hpp"
#include "protocol/protocol.hpp"
#include "serial/port.hpp"
#include "text/output.hpp"
#include "text/quote.hpp"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace flashline {

namespace {

// Large reads make a big hex file cheap to load; a line still costs one fixed buffer.
constexpr std::size_t FILE_BUFFER_SIZE = 1 << 16;

// What perror says, with the name quoted.
void report_file_error(const char* file_name, int code) {
    print_name(stderr, file_name);
    std::fprintf(stderr, ": %s\n", std::strerror(code));
}

// Reads and tests the whole file; 0 when it may go to the device.
int load(std::FILE* file, const char* file_name) {
    if (load_hex_file(file) != 0) {
        if (std::ferror(file)) {
            report_file_error(file_name, errno);
        }
        return 1;
    }
    if (!end_record_seen) {
        print_with_name(stderr, "warning: %s has no end-of-file record; it may be cut short\n",
                        file_name);
    }
    // An application that runs into the bootloader's section, or a combined image that
    // carries the bootloader too: the flashing goes on, but the device never gets those.
    if (bytes_above_limit > 0) {
        print_with_name(stderr, "warning: %s", file_name);
        std::fprintf(stderr,
                     " has %" PRIu64 " bytes at or above 0x%X (from 0x%" PRIX64
                     "): they are not sent\n",
                     bytes_above_limit, APPLICATION_LIMIT, lowest_address_above_limit);
    }
    // Built for another chip, or moved off by an extended address: the run would end
    // "Transfer complete" with nothing of it in the device.
    if (lowest_address > highest_address) {
        print_with_name(stderr, "warning: %s", file_name);
        std::fprintf(stderr, " has no data below 0x%X: only the end record is sent\n",
                     APPLICATION_LIMIT);
    }
    return 0;
}

// A regular file that opens for reading; a pipe or a device is never opened here, as
// their opens can wait.
bool is_readable_file(const char* name) {
    struct stat info {};
    if (::stat(name, &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    std::FILE* file = std::fopen(name, "rb");
    if (file == nullptr) {
        return false;
    }
    std::fclose(file);
    return true;
}

int flash_device() {
    serial_port port = open_port();
    int status = 1;
    if (enter_flash_mode(port) == flash_mode::ready) {
        status = transfer_image(port);
    }
    close_port(port);
    return status;
}

int run_flashing(int argc, char** argv) {
    prepare_for_interrupts();
    // Started with no arguments at all (through exec), the program has no name of its
    // own; Linux then hands it an empty one.
    const bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
    const char* program = named ? argv[0] : "flashline";
    if (argc != 3) {
        print_with_name(stderr, "usage: %s COMx: hex-file\n", program);
        return 1;
    }
#ifdef SIGPIPE
    // A reader that stops early (`| head`) must not kill a flashing half way: progress
    // output to a closed pipe is lost, the transfer goes on.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    port_name = argv[1];
    const char* file_name = argv[2];
    // The arguments swapped: read as a file, the port would block for ever in silence.
    if (names_serial_port(file_name)) {
        print_name(stderr, file_name);
        print_with_name(stderr,
                        ": not a hex file: it is a serial port (the port comes first: usage: %s "
                        "COMx: hex-file)\n",
                        program);
        return 1;
    }
    std::FILE* file = std::fopen(file_name, "rb");
    if (file == nullptr) {
        const int code = errno;
        report_file_error(file_name, code);
        if (code == ENOENT && has_port_form(file_name) && is_readable_file(port_name)) {
            print_with_name(stderr, "the arguments look swapped: %s", port_name);
            print_with_name(stderr, " is a file (the port comes first: usage: %s COMx: hex-file)\n",
                            program);
        }
        return 1;
    }
    char file_buffer[FILE_BUFFER_SIZE];
    std::setvbuf(file, file_buffer, _IOFBF, sizeof file_buffer);
    int status = 1;
    if (load(file, file_name) == 0) {
        status = flash_device();
    }
    std::fclose(file);
    return status;
}

} // namespace

int run(int argc, char** argv) {
    // A reader that leaves early (`| head`) is no failure; a full disk or a console gone is.
    return finish_output("flashline", stdout, stderr, run_flashing(argc, argv), true);
}

} // namespace flashline
