// The port on Win32 serial communications. The time-outs do the waiting: ReadFile and
// WriteFile block at most as long as the current COMMTIMEOUTS allow.
#include "serial/port.hpp"

#include "serial/open_failure.hpp"
#include "text/quote.hpp"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <iterator>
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

// The longest argument the system can pass, in UTF-16 with its terminator: a command line
// holds at most 32767 characters. A name from the command line fits here however long it
// is, and no buffer on the way to the console is smaller.
constexpr std::size_t ARGUMENT_SIZE = 32768;
// The system's text, as UTF-8; its texts are a line or two.
constexpr std::size_t TEXT_SIZE = 2048;
// A name as UTF-16, for reading it by the system's path rules; a label as the messages
// quote it, and a console line of the longest quoted label and a text. The main thread
// alone uses them.
wchar_t wide_name[ARGUMENT_SIZE];
char quoted_label[quoted_size(ARGUMENT_SIZE)];
wchar_t console_line[quoted_size(ARGUMENT_SIZE) + TEXT_SIZE];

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

bool widen(const char* name) {
    return MultiByteToWideChar(CP_ACP, 0, name, -1, wide_name, ARGUMENT_SIZE) != 0;
}

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// \\.\ and \\?\ paths name a device, or a file on one, with no DOS names in them.
bool in_device_namespace(const wchar_t* name) {
    return is_separator(name[0]) && is_separator(name[1]) && (name[2] == L'.' || name[2] == L'?') &&
           is_separator(name[3]);
}

// Letters compared in ASCII alone: to towupper() some other letters are I or S.
bool same_letters(const wchar_t* text, const char* upper, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const wchar_t c = text[i] >= L'a' && text[i] <= L'z' ? text[i] - L'a' + L'A' : text[i];
        if (c != static_cast<wchar_t>(upper[i])) {
            return false;
        }
    }
    return true;
}

struct dos_part {
    const wchar_t* start;
    std::size_t length;
};

// The part of a path that the system takes for a DOS device name (COM3, NUL): the last
// part, up to its first dot or colon, without the spaces before them, so that
// "C:\fw\com3 .txt" and "COM3:9600" stand for COM3. Empty for a path that starts with
// two separators: device paths and shares have no DOS names in them.
dos_part dos_device_part(const wchar_t* name) {
    if (is_separator(name[0]) && is_separator(name[1])) {
        return {name, 0};
    }
    const wchar_t* start = name[0] != L'\0' && name[1] == L':' ? name + 2 : name;
    for (const wchar_t* at = start; *at != L'\0'; ++at) {
        if (is_separator(*at)) {
            start = at + 1;
        }
    }
    std::size_t length = 0;
    while (start[length] != L'\0' && start[length] != L'.' && start[length] != L':') {
        ++length;
    }
    while (length > 0 && start[length - 1] == L' ') {
        --length;
    }
    return {start, length};
}

// The names the system keeps for its devices: CON, PRN, AUX, NUL, COM1 to COM9 and LPT1
// to LPT9, the last two also with a superscript 1, 2 or 3. COM10 and up are not among
// them: "COM10.hex" is a file.
bool is_reserved_device(dos_part part) {
    if (part.length == 3) {
        for (const char* device : {"CON", "PRN", "AUX", "NUL"}) {
            if (same_letters(part.start, device, 3)) {
                return true;
            }
        }
        return false;
    }
    const wchar_t digit = part.length == 4 ? part.start[3] : L'\0';
    const bool one_digit = (digit >= L'1' && digit <= L'9') || digit == L'\u00B9' ||
                           digit == L'\u00B2' || digit == L'\u00B3';
    return one_digit && (same_letters(part.start, "COM", 3) || same_letters(part.start, "LPT", 3));
}

// The digits of a COM name of any number, or nullptr.
const wchar_t* com_digits(dos_part part) {
    if (part.length < 4 || !same_letters(part.start, "COM", 3)) {
        return nullptr;
    }
    for (std::size_t i = 3; i < part.length; ++i) {
        if (part.start[i] < L'0' || part.start[i] > L'9') {
            return nullptr;
        }
    }
    return part.start + 3;
}

// \\.\COMn for a COM name's part, into path.
bool com_device_path(dos_part part, char (&path)[DEVICE_PATH_SIZE]) {
    constexpr char PREFIX[] = "\\\\.\\COM";
    const wchar_t* digits = com_digits(part);
    const std::size_t count = part.length - 3;
    if (digits == nullptr || sizeof PREFIX + count > sizeof path) {
        return false;
    }
    std::memcpy(path, PREFIX, sizeof PREFIX - 1);
    for (std::size_t i = 0; i < count; ++i) {
        path[sizeof PREFIX - 1 + i] = static_cast<char>(digits[i]);
    }
    path[sizeof PREFIX - 1 + count] = '\0';
    return true;
}

// The name to open for the name as typed. The system finds COM1 to COM9 by their DOS
// names in every form it reads as one ("com3:", "COM3 ", "COM3.", "COM3:9600"), but COM10
// and up only under the device path: so every COM name, in each of those forms, is opened
// as \\.\COMn, and COM12 opens wherever COM3 would. Any other name is opened as typed (a
// device path of its own, \\.\CNCA0). Messages still show the name as typed.
const char* device_path(const char* name, char (&path)[DEVICE_PATH_SIZE]) {
    return widen(name) && com_device_path(dos_device_part(wide_name), path) ? path : name;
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
// thread (at most its time-out) and keeps the main thread from touching the port again.
// Then the process ends as the system's default handler ends it on Windows, with
// STATUS_CONTROL_C_EXIT, but explicitly: Wine's default handler ends it with 0, which a
// script takes for a completed transfer. TerminateProcess, not ExitProcess: the main
// thread may be stopped inside the C runtime holding a lock that the runtime's own ending
// would wait for. All output so far has been flushed where it was written.
BOOL WINAPI restore_on_console_event(DWORD) {
    stopping = true;
    AcquireSRWLockExclusive(&port_lock);
    if (held_handle != nullptr) {
        restore_found_settings(held_handle);
    }
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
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
    const int label_size = MultiByteToWideChar(CP_ACP, 0, label, -1, console_line,
                                               static_cast<int>(std::size(quoted_label)));
    if (label_size == 0) {
        return false;
    }
    const std::size_t label_length = static_cast<std::size_t>(label_size) - 1;
    const int rest =
        std::swprintf(console_line + label_length, std::size(console_line) - label_length,
                      L": error %d: %ls\r\n", static_cast<int>(code), text);
    if (rest < 0) {
        return false;
    }
    DWORD written = 0;
    return WriteConsoleW(console, console_line, static_cast<DWORD>(label_length + rest), &written,
                         nullptr) != 0;
}

} // namespace

// On a console the text is written as the system gives it, in UTF-16; into a file or a
// pipe it goes in UTF-8, whatever the system's code pages, so that a log reads the same
// everywhere.
void report_system_error(const char* name) {
    const DWORD code = GetLastError();
    const char* label =
        quote_bytes(name, strnlen(name, ARGUMENT_SIZE), quoted_label, line_ends::quoted);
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

void prepare_for_interrupts() {
    SetConsoleCtrlHandler(restore_on_console_event, TRUE);
}

serial_port open_port() {
    serial_port port;
    char path[DEVICE_PATH_SIZE];
    port.handle = CreateFileA(device_path(port_name, path), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle_of(port) == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        report_system_error(port_name);
        explain_open_failure(stderr, port_name, code);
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
        bool looked = false;
        {
            const port_use use;
            looked = ClearCommError(handle_of(port), &errors, &status) != 0;
        }
        if (!looked) {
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

// A name the usage line shows for a COM port, COM12 or com12: (any number), that is no
// file: it stands for that port when the system has one of that number. Looked up by its
// DOS name, so no port is opened.
bool names_com_port() {
    const dos_part part = dos_device_part(wide_name);
    if (part.start != wide_name || com_digits(part) == nullptr) {
        return false;
    }
    for (const wchar_t* rest = part.start + part.length; *rest != L'\0'; ++rest) {
        if (*rest != L':') {
            return false;
        }
    }
    char path[DEVICE_PATH_SIZE];
    char target[MAX_PATH];
    return com_device_path(part, path) && QueryDosDeviceA(path + 4, target, sizeof target) != 0;
}

} // namespace

// By the system's own rules: a reserved device name in any folder, with or without an
// extension, or a device path (\\.\COM5), is a device whatever is on the disk; anything
// else is what opening it shows.
bool names_serial_port(const char* name) {
    if (!widen(name)) {
        return false;
    }
    if (in_device_namespace(wide_name)) {
        // \\.\COM5 or \\.\CNCA0 is the device; \\.\C:\a.hex a file on one.
        const wchar_t* at = wide_name + 4;
        while (*at != L'\0' && !is_separator(*at)) {
            ++at;
        }
        if (*at == L'\0') {
            return true;
        }
    } else if (is_reserved_device(dos_device_part(wide_name))) {
        return true;
    }
    // No access asked for: the handle can only tell what the name is, and the open
    // neither reads nor waits.
    const HANDLE handle =
        CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return names_com_port();
    }
    const DWORD type = GetFileType(handle);
    CloseHandle(handle);
    return type == FILE_TYPE_CHAR;
}

} // namespace flashline
