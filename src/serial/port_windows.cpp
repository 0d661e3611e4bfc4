// The port on Win32 serial communications. The time-outs do the waiting: ReadFile and
// WriteFile block at most as long as the current COMMTIMEOUTS allow.
#include "serial/port.hpp"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The settings the port had before the open, put back at close: the terminal program
// that uses the port next finds it as it left it, not at our 9600 baud and time-outs.
// One port is open at a time. A read that failed leaves nothing to put back.
DCB found_dcb{};
COMMTIMEOUTS found_timeouts{};
bool dcb_found = false;
bool timeouts_found = false;
// The open port, for the console control handler, which runs on a thread of its own.
std::atomic<HANDLE> held_handle{nullptr};

// "\\.\COM" and up to 24 digits.
constexpr std::size_t DEVICE_PATH_SIZE = 32;
// The highest port the list looks for: the system's port database hands out COM1 to
// COM256 unless it has been enlarged.
constexpr unsigned HIGHEST_LISTED_PORT = 256;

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

// The name to open for the name as typed. Windows finds COM1 to COM9 by their DOS names but
// COM10 and up only under the device path, so any COM name (any case, with or without the
// colon of "COM12:") is opened as \\.\COMn; every other name is already a path of its
// own (\\.\CNCA0) and is opened as typed. Messages still show the name as typed.
const char* device_path(const char* name, char (&path)[DEVICE_PATH_SIZE]) {
    constexpr char PREFIX[] = "\\\\.\\COM";
    if (_strnicmp(name, "COM", 3) != 0) {
        return name;
    }
    const char* digits = name + 3;
    std::size_t count = 0;
    while (digits[count] >= '0' && digits[count] <= '9') {
        ++count;
    }
    const char* rest = digits + count;
    const bool ends_there = rest[0] == '\0' || (rest[0] == ':' && rest[1] == '\0');
    if (count == 0 || !ends_there || sizeof PREFIX + count > sizeof path) {
        return name;
    }
    std::memcpy(path, PREFIX, sizeof PREFIX - 1);
    std::memcpy(path + sizeof PREFIX - 1, digits, count);
    path[sizeof PREFIX - 1 + count] = '\0';
    return path;
}

// The COM names the system knows, each with the device behind it (\Device\Serial0 is a
// port on the board, \Device\VCP0 or \Device\USBSER000 a USB adapter).
void list_ports() {
    char name[16];
    char target[MAX_PATH];
    bool any = false;
    for (unsigned number = 1; number <= HIGHEST_LISTED_PORT; ++number) {
        std::snprintf(name, sizeof name, "COM%u", number);
        if (QueryDosDeviceA(name, target, sizeof target) == 0) {
            continue;
        }
        if (!any) {
            std::fprintf(stderr, "serial ports on this machine:\n");
            any = true;
        }
        std::fprintf(stderr, "  %s (%s)\n", name, target);
    }
    if (!any) {
        std::fprintf(stderr,
                     "no serial ports found: check the cable and that the board is powered\n");
    }
}

// What a user can do about a failed open, after the system's own line. Windows answers an
// open of a port that another program holds with "access denied".
void explain_open_failure(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
        list_ports();
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        std::fprintf(stderr, "another program has the port open: a terminal program, a serial "
                             "monitor, an IDE; close it and run again\n");
        break;
    default:
        break;
    }
}

// Puts back what open_port found; nothing to report on the way out.
void restore_found_settings(HANDLE handle) {
    if (dcb_found) {
        SetCommState(handle, &found_dcb);
    }
    if (timeouts_found) {
        SetCommTimeouts(handle, &found_timeouts);
    }
}

// Ctrl-C, Ctrl-Break or a closed console window in the middle of a flashing must not leave
// the port at our settings. The calls wait for a read or write under way on the main
// thread (at most its time-out); the system's default handler then ends the process as
// it would have.
BOOL WINAPI restore_on_console_event(DWORD) {
    const HANDLE handle = held_handle.load();
    if (handle != nullptr) {
        restore_found_settings(handle);
    }
    return FALSE;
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
    // The system's text ends in CR LF, which the text-mode stream would write as CR CR LF:
    // the line end is ours.
    DWORD end = length;
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) {
        --end;
    }
    text[end] = '\0';
    std::fprintf(stderr, "%s: error %d: %s\n", label, static_cast<int>(code), text);
    LocalFree(text);
}

serial_port open_port() {
    serial_port port;
    char path[DEVICE_PATH_SIZE];
    port.handle = CreateFileA(device_path(port_name, path), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle_of(port) == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        report_system_error(port_name);
        explain_open_failure(code);
        std::exit(1);
    }
    found_dcb.DCBlength = sizeof(DCB);
    dcb_found = GetCommState(handle_of(port), &found_dcb) != 0;
    timeouts_found = GetCommTimeouts(handle_of(port), &found_timeouts) != 0;
    held_handle = handle_of(port);
    SetConsoleCtrlHandler(restore_on_console_event, TRUE);
    // Fields not set below keep what the port had; a failed read leaves the zeros.
    DCB dcb{};
    if (dcb_found) {
        dcb = found_dcb;
    }
    dcb.DCBlength = sizeof(DCB);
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

// Serial handles opened without overlapped I/O offer no wait with a time limit that
// leaves the bytes in place, so the queue is looked at every millisecond.
bool input_arrives(const serial_port& port, unsigned ms) {
    const DWORD start = timeGetTime();
    for (;;) {
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(handle_of(port), &errors, &status)) {
            return false;
        }
        if (status.cbInQue > 0) {
            return true;
        }
        if (timeGetTime() - start >= ms) {
            return false;
        }
        Sleep(1);
    }
}

void close_port(serial_port& port) {
    if (port.handle == nullptr) {
        return;
    }
    held_handle = nullptr;
    restore_found_settings(handle_of(port));
    CloseHandle(handle_of(port));
    timeEndPeriod(TIMER_RESOLUTION_MS);
    port.handle = nullptr;
}

} // namespace flashline
