// The port on Win32 serial communications. The time-outs do the waiting: ReadFile and
// WriteFile block at most as long as the current COMMTIMEOUTS allow.
#include "serial/port.hpp"

#include "serial/open_failure_windows.hpp"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <timeapi.h>

namespace flashline {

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
// port_lock is held around every call on the port; the handler takes it and never gives it
// back, so its restore is the last call on the port. The lock is not fair, so the handler
// first raises `stopping`: the main thread then waits at its next read, write or time-out
// setting, and the process ends there. Set and unset under the lock.
HANDLE held_handle = nullptr;
SRWLOCK port_lock = SRWLOCK_INIT;
std::atomic<bool> stopping{false};

// Room for a label (a port name) and the system's text, as UTF-16 and as UTF-8; the
// system's texts are a line or two.
constexpr std::size_t LABEL_SIZE = 512;
constexpr std::size_t TEXT_SIZE = 2048;

// "\\.\COM" and up to 24 digits.
constexpr std::size_t DEVICE_PATH_SIZE = 32;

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
// the port at our settings. The lock waits for a read or write under way on the main
// thread (at most its time-out) and keeps the main thread from touching the port again;
// the system's default handler then ends the process as it would have.
BOOL WINAPI restore_on_console_event(DWORD) {
    stopping = true;
    AcquireSRWLockExclusive(&port_lock);
    if (held_handle != nullptr) {
        restore_found_settings(held_handle);
    }
    return FALSE;
}

class port_use {
  public:
    port_use() {
        if (stopping) {
            Sleep(INFINITE);
        }
        AcquireSRWLockExclusive(&port_lock);
    }
    ~port_use() {
        ReleaseSRWLockExclusive(&port_lock);
    }
    port_use(const port_use&) = delete;
    port_use& operator=(const port_use&) = delete;
};

// The standard error handle, when it is a console: then text goes to it as UTF-16, which
// shows right whatever the console's code page.
HANDLE error_console() {
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0
               ? handle
               : nullptr;
}

void trim_line_end(wchar_t* text) {
    std::size_t end = std::wcslen(text);
    while (end > 0 && (text[end - 1] == L'\r' || text[end - 1] == L'\n')) {
        --end;
    }
    text[end] = L'\0';
}

// The whole line in one write, so that nothing printed from elsewhere lands inside it.
bool print_on_console(HANDLE console, const char* label, DWORD code, const wchar_t* text) {
    std::array<wchar_t, LABEL_SIZE> wide_label{};
    if (MultiByteToWideChar(CP_ACP, 0, label, -1, wide_label.data(),
                            static_cast<int>(wide_label.size())) == 0) {
        return false;
    }
    std::array<wchar_t, LABEL_SIZE + TEXT_SIZE> line{};
    const int length = std::swprintf(line.data(), line.size(), L"%ls: error %d: %ls\r\n",
                                     wide_label.data(), static_cast<int>(code), text);
    DWORD written = 0;
    return length > 0 &&
           WriteConsoleW(console, line.data(), static_cast<DWORD>(length), &written, nullptr) != 0;
}

} // namespace

// On a console the text is written as the system gives it, in UTF-16; into a file or a
// pipe it goes in UTF-8, whatever the system's code pages, so that a log reads the same
// everywhere.
void report_system_error(const char* label) {
    const DWORD code = GetLastError();
    LPWSTR text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0x400, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) {
        std::fprintf(stderr, "%s: error %d: unknown error\n", label, static_cast<int>(code));
        return;
    }
    // The system's text ends in CR LF, which the text-mode stream would write as CR CR LF:
    // the line end is ours.
    trim_line_end(text);
    std::fflush(stderr);
    const HANDLE console = error_console();
    if (console == nullptr || !print_on_console(console, label, code, text)) {
        std::array<char, TEXT_SIZE> utf8{};
        if (WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), static_cast<int>(utf8.size()),
                                nullptr, nullptr) == 0) {
            std::snprintf(utf8.data(), utf8.size(), "unknown error");
        }
        std::fprintf(stderr, "%s: error %d: %s\n", label, static_cast<int>(code), utf8.data());
    }
    LocalFree(text);
}

void print_device_bytes(std::FILE* stream, const char* text) {
    std::fflush(stream);
    const int mode = _setmode(_fileno(stream), _O_BINARY);
    std::fputs(text, stream);
    std::fflush(stream);
    if (mode != -1) {
        _setmode(_fileno(stream), mode);
    }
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
    timeBeginPeriod(TIMER_RESOLUTION_MS);
    found_dcb.DCBlength = sizeof(DCB);
    {
        const port_use use;
        dcb_found = GetCommState(handle_of(port), &found_dcb) != 0;
        timeouts_found = GetCommTimeouts(handle_of(port), &found_timeouts) != 0;
        held_handle = handle_of(port);
    }
    SetConsoleCtrlHandler(restore_on_console_event, TRUE);
    // Fields not set below keep what the port had; a failed read leaves the zeros.
    DCB dcb{};
    if (dcb_found) {
        dcb = found_dcb;
    }
    dcb.DCBlength = sizeof(DCB);
    set_line_settings(dcb);
    bool applied = false;
    {
        const port_use use;
        applied = SetCommState(handle_of(port), &dcb) != 0;
    }
    if (!applied) {
        report_system_error("SetCommState");
        close_port(port);
        std::exit(1);
    }
    // A running application's last output or an earlier run's last answer may still wait
    // in the port (an adapter keeps receiving while the port is closed): read as the reply
    // to the flash request, it would send the records to whatever wrote it. Once the
    // exchange has begun nothing is discarded.
    {
        const port_use use;
        PurgeComm(handle_of(port), PURGE_RXCLEAR | PURGE_TXCLEAR);
    }
    return port;
}

void set_port_timeouts(serial_port& port, unsigned read_constant) {
    bool applied = false;
    {
        const port_use use;
        COMMTIMEOUTS timeouts{};
        GetCommTimeouts(handle_of(port), &timeouts);
        // MAXDWORD with a zero multiplier: return at once with what is there, or else with
        // the first byte that arrives within the constant.
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = 0;
        timeouts.ReadTotalTimeoutConstant = read_constant;
        timeouts.WriteTotalTimeoutMultiplier = WRITE_MS_PER_BYTE;
        timeouts.WriteTotalTimeoutConstant = WRITE_CONSTANT_MS;
        applied = SetCommTimeouts(handle_of(port), &timeouts) != 0;
    }
    if (!applied) {
        report_system_error("SetCommTimeouts");
        close_port(port);
        std::exit(1);
    }
}

int read_port(serial_port& port, void* buffer, std::size_t n) {
    DWORD got = 0;
    const port_use use;
    if (!ReadFile(handle_of(port), buffer, static_cast<DWORD>(n), &got, nullptr)) {
        return -1;
    }
    return static_cast<int>(got);
}

bool has_port_form(const char*) {
    return false;
}

int write_port(serial_port& port, const void* data, std::size_t n) {
    DWORD put = 0;
    const port_use use;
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
    {
        const port_use use;
        held_handle = nullptr;
        restore_found_settings(handle_of(port));
        CloseHandle(handle_of(port));
    }
    timeEndPeriod(TIMER_RESOLUTION_MS);
    port.handle = nullptr;
}

namespace {

// The reserved device names COM1 and LPT1 and their kin, in any case, with or without a
// colon or an extension (the system opens "com5.hex" as COM5), in any folder.
bool names_reserved_device(const char* name) {
    const char* base = name;
    for (const char* at = name; *at != '\0'; ++at) {
        if (*at == '\\' || *at == '/' || (*at == ':' && at[1] != '\0')) {
            base = at + 1;
        }
    }
    if (_strnicmp(base, "COM", 3) != 0 && _strnicmp(base, "LPT", 3) != 0) {
        return false;
    }
    const char* rest = base + 3;
    // The superscript digits of code page 1252, which the system takes as well.
    const auto digit = [](char c) {
        return (c >= '0' && c <= '9') || c == '\xB9' || c == '\xB2' || c == '\xB3';
    };
    if (!digit(*rest)) {
        return false;
    }
    while (digit(*rest)) {
        ++rest;
    }
    while (*rest == ' ') {
        ++rest;
    }
    return *rest == '\0' || *rest == ':' || *rest == '.';
}

} // namespace

bool names_serial_port(const char* name) {
    if (names_reserved_device(name) || std::strncmp(name, "\\\\.\\", 4) == 0) {
        return true;
    }
    // No access asked for: the handle can only tell what the name is, and the open
    // neither reads nor waits. A name that will not open is left to the file's own open.
    const HANDLE handle =
        CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const DWORD type = GetFileType(handle);
    CloseHandle(handle);
    return type != FILE_TYPE_DISK;
}

} // namespace flashline
