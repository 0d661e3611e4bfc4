// Bytes from a file, a device or another program as the messages quote them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace flashline {

// Room for quoting length bytes: each may become four characters, and the NUL.
constexpr std::size_t quoted_size(std::size_t length) {
    return 4 * length + 1;
}

// What a quote keeps of line ends. A line of a file or a device's answer keeps its LF and
// its CR LF, so the message shows the line as it came; a name (a process's, a USB
// device's strings, a file's, an argument) is shown on one line and keeps neither. A name
// keeps its letters in any language too: a well-formed UTF-8 character from U+00A0 up
// is shown as it is, unless it changes the direction of writing or breaks the line.
enum class line_ends { kept, quoted };

// Writes the bytes into out (at least quoted_size(length) characters), NUL-terminated,
// and returns out. Control bytes other than TAB, and every byte from 0x7F up, are
// written as \xHH, so that a file, a device or a name chosen by another user cannot send
// escape sequences to the user's terminal and a NUL does not cut the quote short. A CR
// is one too unless it ends a line (CR LF, where ends is kept): alone it would take the
// cursor back over the message and let the rest of the bytes overwrite it.
const char* quote_bytes(const char* bytes, std::size_t length, char* out,
                        line_ends ends = line_ends::kept);

// A name from outside the program as the messages show it, line ends and all quoted.
std::string quoted_name(std::string_view name);

// Writes the name to out quoted as quoted_name does, a piece at a time through a small
// buffer: no name is too long for it and nothing is taken from the heap.
void print_name(std::FILE* out, const char* name);

// Writes text to out with the name, quoted, in place of its one "%s" (text holds no other
// conversion): print_with_name(stderr, "read from %s failed\n", port_name).
void print_with_name(std::FILE* out, const char* text, const char* name);

} // namespace flashline
