// The files the simulated flash is loaded from and dumped to, and the hex file reader
// they share with the expected image.
#pragma once

#include "sim/flash.hpp"
#include "sim/record.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace flashline::sim {

// The most of a hex file that is read: a file for a 16 KiB flash needs far less, even in
// records of one byte with an extended address record before each.
inline constexpr std::size_t HEX_FILE_LIMIT = 8u << 20;

// A file named by an option that could not be used; the text names the file and what
// is wrong with it.
struct file_error {
    std::string message;
};

// Binary of up to FLASH_SIZE bytes over an erased flash, or Intel HEX of up to
// HEX_FILE_LIMIT bytes when the name ends in ".hex". Returns the error instead when the
// file cannot be read, is too long or has a bad line.
std::optional<file_error> load_flash_file(const std::string& path, flash_memory& flash);

// Whether the file can be written, before there is anything to write into it; the
// system's reason when not.
std::optional<file_error> check_dump_file(const std::string& path);

// The whole flash, binary, or Intel HEX (16 bytes a record) when the name ends in ".hex".
std::optional<file_error> dump_flash_file(const std::string& path, const flash_memory& flash);

bool ends_with_hex(const std::string& path);

// Takes one record of a file in order; the reason when the file cannot have it.
using record_handler = std::function<std::optional<std::string>(const parsed_record&)>;

// Reads up to HEX_FILE_LIMIT bytes of Intel HEX and hands each record to handle, skipping
// empty lines. The first bad line or refused record ends it, with the file's name, the
// line's number and the reason.
std::optional<file_error> read_hex_file(const std::string& path, const record_handler& handle);

} // namespace flashline::sim
