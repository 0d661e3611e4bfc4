// The serial port, as the rest of the tool sees it. One implementation per platform is
// chosen by the build; nothing outside src/serial knows which.
#pragma once

#include <cstddef>
#include <cstdio>

namespace flashline {

// The port argument exactly as typed: the name the port is opened under and the name
// every message about the device shows.
extern const char* port_name;

struct serial_port {
#ifdef _WIN32
    void* handle = nullptr; // a Win32 HANDLE
#else
    int fd = -1;
    // Read constant of the current time-out profile in milliseconds: how long a read
    // waits for its first byte (0: a read returns at once with what is there).
    unsigned read_constant = 0;
#endif
};

// Whether the name is a serial port rather than a file, found out without opening it (an
// open of a tty can wait for its carrier). Other devices, pipes and files are not.
bool names_serial_port(const char* name);

// Whether the name has the form of a serial port's name, whether or not such a port
// exists: on Linux and macOS a path under /dev. It tells a port given in the file's place
// when the file would not open (the adapter unplugged). On Windows a name of a port's
// form is taken for a port by names_serial_port already, so none is left for this.
bool has_port_form(const char* name);

// Called first thing in a run. On Windows, from then on Ctrl-C, Ctrl-Break or a closed
// console window ends the process with STATUS_CONTROL_C_EXIT (the port, once open, given
// back with its settings), also while the hex file loads. On Linux and macOS nothing is
// needed: the signals end the run by their defaults until open_port takes them over.
void prepare_for_interrupts();

// Opens port_name with the fixed line settings (9600 8N1, no flow control, DTR and RTS
// on). On failure prints the system error and ends the process with status 1.
// On Linux and macOS a port another process has open counts as busy, and close_port and
// SIGINT, SIGTERM, SIGHUP and SIGQUIT give the port back with the line settings it had
// before.
serial_port open_port();

// Sets the read and write time-outs as a whole; read_constant 1000 is the reply-wait
// profile, 0 the polling profile. On failure prints the system error, closes the port
// and ends the process with status 1.
void set_port_timeouts(serial_port& port, unsigned read_constant);

// Prints "<label>: error <code>: <system text>" for the last failed system call.
void report_system_error(const char* label);

// Writes the text of a device's answer, as a message quotes it, onto stream byte for byte:
// on Windows the stream's text mode would write its CR LF as CR CR LF and a bare LF as
// CR LF, so a log would show a line end the device never sent.
void print_device_bytes(std::FILE* stream, const char* text);

// Reads up to n bytes within the current profile. Returns the count (possibly 0) or -1
// when the read call failed, which includes a port that has gone away.
int read_port(serial_port& port, void* buffer, std::size_t n);

// Writes n bytes, giving up after 10 ms per byte plus 1000 ms. Returns the count that
// went out, or -1 when the write call failed.
int write_port(serial_port& port, const void* data, std::size_t n);

// Blocks until the port has input or has gone away, so a polling reader never spins.
// Where the system offers no such wait (Win32 serial handles) it pauses for about a
// millisecond instead.
void wait_for_input(const serial_port& port);

// Waits up to ms milliseconds (0: only looks) for bytes in the port's input. Returns true
// once bytes are waiting; nothing is read, so they stay for the next read_port. A port
// that has gone away has no input.
bool input_arrives(const serial_port& port, unsigned ms);

void close_port(serial_port& port);

} // namespace flashline
