// The port on Win32 serial communications. The time-outs do the waiting: ReadFile and
// WriteFile block at most as long as the current COMMTIMEOUTS allow.
#include "serial/port.hpp"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <timeapi.h>

namespace flashline {

const char* port_name = "";

namespace {

// The record layout the line settings are written against.
static_assert(sizeof(DCB) == 28);

constexpr DWORD BAUD = 9600;
constexpr DWORD WRITE_MS_PER_BYTE = 10;
constexpr DWORD WRITE_CONSTANT_MS = 1000;
// wait_for_input sleeps one tick; the default tick of about 15 ms would slow every
// answer poll down to it.
constexpr UINT TIMER_RESOLUTION_MS = 1;

HANDLE handle_of(const serial_port& port) {
    return static_cast<HANDLE>(port.handle);
}

void set_line_settings(DCB& dcb) {
    dcb.BaudRate = BAUD;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
}

} // namespace

void report_system_error(const char* label) {
    const DWORD code = GetLastError();
    LPSTR text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0x400, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) {
        std::fprintf(stderr, "%s: error %d: unknown error\n", label, static_cast<int>(code));
        return;
    }
    // The system's text ends in its own line end.
    std::fprintf(stderr, "%s: error %d: %s", label, static_cast<int>(code), text);
    LocalFree(text);
}

serial_port open_port() {
    serial_port port;
    port.handle =
        CreateFileA(port_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle_of(port) == INVALID_HANDLE_VALUE) {
        report_system_error(port_name);
        std::exit(1);
    }
    // Fields not set below keep what the port had; a failed read leaves the zeros.
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    GetCommState(handle_of(port), &dcb);
    set_line_settings(dcb);
    if (!SetCommState(handle_of(port), &dcb)) {
        report_system_error("SetCommState");
        CloseHandle(handle_of(port));
        std::exit(1);
    }
    timeBeginPeriod(TIMER_RESOLUTION_MS);
    return port;
}

void set_port_timeouts(serial_port& port, unsigned read_constant) {
    COMMTIMEOUTS timeouts{};
    GetCommTimeouts(handle_of(port), &timeouts);
    // MAXDWORD with a zero multiplier: return at once with what is there, or else with
    // the first byte that arrives within the constant.
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = read_constant;
    timeouts.WriteTotalTimeoutMultiplier = WRITE_MS_PER_BYTE;
    timeouts.WriteTotalTimeoutConstant = WRITE_CONSTANT_MS;
    if (!SetCommTimeouts(handle_of(port), &timeouts)) {
        report_system_error("SetCommTimeouts");
        close_port(port);
        std::exit(1);
    }
}

int read_port(serial_port& port, void* buffer, std::size_t n) {
    DWORD got = 0;
    if (!ReadFile(handle_of(port), buffer, static_cast<DWORD>(n), &got, nullptr)) {
        return -1;
    }
    return static_cast<int>(got);
}

int write_port(serial_port& port, const void* data, std::size_t n) {
    DWORD put = 0;
    if (!WriteFile(handle_of(port), data, static_cast<DWORD>(n), &put, nullptr)) {
        return -1;
    }
    return static_cast<int>(put);
}

// The polling profile's ReadFile returns at once, so the answer loop would spin without
// this; with the raised timer resolution a pause costs about a millisecond.
void wait_for_input(const serial_port&) {
    Sleep(1);
}

void close_port(serial_port& port) {
    if (port.handle == nullptr) {
        return;
    }
    CloseHandle(handle_of(port));
    timeEndPeriod(TIMER_RESOLUTION_MS);
    port.handle = nullptr;
}

} // namespace flashline
