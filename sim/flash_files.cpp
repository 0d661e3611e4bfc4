/*
 * Reads a flash from a hex or raw file and writes it back through plain descriptors, reporting
 * failed calls with the system's reason. read_bounded takes a file into memory under a size limit;
 * read_hex_file cuts that text into lines and passes each parsed record to a callback, which
 * stores it or names a problem that ends the reading. check_dump_file tries whether a path can be
 * opened for writing, and dump_flash_file does the writing.
 */
#include "sim/flash_files.hpp"

#include "sim/descriptor.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace flashline::sim {

namespace {

// One line of a file as a record; the reason when it is no record.
std::optional<std::string> parse_file_line(std::string_view text, parsed_record& record) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    auto parsed = parse_record(text);
    if (const record_fault* fault = std::get_if<record_fault>(&parsed)) {
        // There is no default: a fault without a case here would fall out of the switch to
        // std::get below, which throws because the variant holds no record. A new record_fault
        // needs its own case.
        switch (*fault) {
        case record_fault::start:
            return "a record must start with ':'";
        case record_fault::hex_digit:
            return "not a hexadecimal digit";
        case record_fault::length:
            return "record too short or of odd length";
        case record_fault::count:
            return "length does not match the byte count";
        case record_fault::checksum:
            return "bad checksum";
        }
    }
    record = std::move(std::get<parsed_record>(parsed));
    return std::nullopt;
}

// errno belongs to the call that just failed, so use this before anything else that could change
// it.
file_error system_error(const std::string& path) {
    return file_error{path + ": " + std::strerror(errno)};
}

// The whole file, or why not: a file that cannot be read (a directory, say) gets the
// system's reason, and one longer than limit bytes the text too_long, so that a device
// such as /dev/zero is refused instead of read for ever.
std::optional<file_error> read_bounded(const std::string& path, std::size_t limit,
                                       const std::string& too_long, std::string& contents) {
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return system_error(path);
    }
    contents.clear();
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return system_error(path);
        }
        if (n == 0) {
            return std::nullopt;
        }
        contents.append(chunk, static_cast<std::size_t>(n));
        // Checked after each chunk, so contents never grow past limit plus 65536 bytes, however
        // long the input. A file of exactly limit bytes passes: 16384 fit a raw flash, 16385 do
        // not.
        if (contents.size() > limit) {
            return file_error{path + ": " + too_long};
        }
    }
}

// An end record is accepted but does not stop the reading: records after it are stored too.
std::optional<std::string> store_flash_line(const parsed_record& line, flash_memory& flash) {
    if (line.type == END_RECORD) {
        return std::nullopt;
    }
    if (line.type != DATA_RECORD) {
        return "record type " + std::to_string(line.type) + " is not used on a 16 KiB flash";
    }
    // A record of 16 bytes at 0x3FF0 ends at 16384 and still fits; one byte more is refused before
    // the copy could run past the array.
    if (line.address + line.data.size() > FLASH_SIZE) {
        return "data beyond the 16 KiB flash";
    }
    std::copy(line.data.begin(), line.data.end(), flash.begin() + line.address);
    return std::nullopt;
}

std::string flash_as_hex(const flash_memory& flash) {
    std::string text;
    char field[16];
    for (unsigned address = 0; address < FLASH_SIZE; address += RECORD_SIZE) {
        unsigned sum = RECORD_SIZE + (address >> 8) + (address & 0xFF);
        std::snprintf(field, sizeof field, ":%02X%04X00", static_cast<unsigned>(RECORD_SIZE),
                      address);
        text += field;
        for (std::size_t i = 0; i < RECORD_SIZE; ++i) {
            std::snprintf(field, sizeof field, "%02X", flash[address + i]);
            text += field;
            sum += flash[address + i];
        }
        std::snprintf(field, sizeof field, "%02X\r\n", (0x100 - sum % 256) % 256);
        text += field;
    }
    return text + ":00000001FF\r\n";
}

} // namespace

std::optional<file_error> read_hex_file(const std::string& path, const record_handler& handle) {
    std::string contents;
    if (auto error =
            read_bounded(path, HEX_FILE_LIMIT,
                         "more than 8 MiB, too long for a hex file of a 16 KiB flash", contents)) {
        return error;
    }
    std::size_t start = 0;
    for (unsigned number = 1; start < contents.size(); ++number) {
        std::size_t end = contents.find('\n', start);
        // The last line may lack a line feed. It then runs to the end of contents, and start
        // becomes size + 1, which ends the loop.
        end = end == std::string::npos ? contents.size() : end;
        const std::string text = contents.substr(start, end - start);
        start = end + 1;
        if (text.empty() || text == "\r") {
            continue;
        }
        parsed_record record;
        std::optional<std::string> problem = parse_file_line(text, record);
        if (!problem) {
            problem = handle(record);
        }
        if (problem) {
            return file_error{path + ": line " + std::to_string(number) + ": " + *problem};
        }
    }
    return std::nullopt;
}

bool ends_with_hex(const std::string& path) {
    return path.size() >= 4 && path.compare(path.size() - 4, 4, ".hex") == 0;
}

// flash is erased before the file is read, so a short raw file leaves 0xFF after its last byte,
// and a failed load does not keep the old contents.
std::optional<file_error> load_flash_file(const std::string& path, flash_memory& flash) {
    flash = erased_flash();
    if (ends_with_hex(path)) {
        return read_hex_file(
            path, [&](const parsed_record& line) { return store_flash_line(line, flash); });
    }
    std::string bytes;
    if (auto error = read_bounded(path, FLASH_SIZE,
                                  "more than 16384 bytes do not fit the 16384-byte flash", bytes)) {
        return error;
    }
    std::copy(bytes.begin(), bytes.end(), flash.begin());
    return std::nullopt;
}

std::optional<file_error> check_dump_file(const std::string& path) {
    struct stat info {};
    // Has to come before the open: O_CREAT makes a missing file, which would then look as if it
    // had existed.
    const bool existed = ::stat(path.c_str(), &info) == 0;
    // No O_TRUNC here, unlike in dump_flash_file, because that would empty an existing file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return system_error(path);
    }
    ::close(fd);
    // Only a check: a file made for it goes again, and an existing one is left whole
    // until there is a flash to write into it.
    if (!existed) {
        ::unlink(path.c_str());
    }
    return std::nullopt;
}

std::optional<file_error> dump_flash_file(const std::string& path, const flash_memory& flash) {
    const std::string bytes =
        ends_with_hex(path) ? flash_as_hex(flash) : std::string(flash.begin(), flash.end());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return system_error(path);
    }
    // write may take fewer bytes than asked, so each round goes on from done. EINTR means a signal
    // came before any byte was taken, and the same bytes are tried again.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // The reason is taken before close, which may set errno itself.
            const file_error error = system_error(path);
            ::close(fd);
            return error;
        }
        done += static_cast<std::size_t>(n);
    }
    // A full disk may only show when the file is closed.
    if (::close(fd) != 0) {
        return system_error(path);
    }
    return std::nullopt;
}

} // namespace flashline::sim
