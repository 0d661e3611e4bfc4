// Bytes from a file or a device as the messages quote them.
#pragma once

#include <cstddef>

namespace flashline {

// Room for quoting length bytes: each may become four characters, and the NUL.
constexpr std::size_t quoted_size(std::size_t length) {
    return 4 * length + 1;
}

// Writes the bytes into out (at least quoted_size(length) characters), NUL-terminated,
// and returns out. Control bytes other than TAB, CR and LF, and every byte from 0x7F up,
// are written as \xHH, so that a file or a device cannot send escape sequences to the
// user's terminal and a NUL does not cut the quote short; CR and LF stay, so messages
// keep their shape.
const char* quote_bytes(const char* bytes, std::size_t length, char* out);

} // namespace flashline
