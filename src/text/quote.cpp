#include "text/quote.hpp"

#include <algorithm>
#include <cstring>

namespace flashline {

namespace {

// Printable ASCII only: bytes from 0x80 up are no text a hex file or an answer has any
// business holding, and some of them (0x9B) start control sequences on terminals that
// take 8-bit controls.
bool shown_as_is(const char* bytes, std::size_t length, std::size_t i, line_ends ends) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if ((byte >= 0x20 && byte < 0x7F) || byte == '\t') {
        return true;
    }
    if (ends == line_ends::quoted) {
        return false;
    }
    return byte == '\n' || (byte == '\r' && i + 1 < length && bytes[i + 1] == '\n');
}

} // namespace

const char* quote_bytes(const char* bytes, std::size_t length, char* out, line_ends ends) {
    constexpr char DIGITS[] = "0123456789abcdef";
    char* at = out;
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (shown_as_is(bytes, length, i, ends)) {
            *at++ = static_cast<char>(byte);
            continue;
        }
        *at++ = '\\';
        *at++ = 'x';
        *at++ = DIGITS[byte >> 4];
        *at++ = DIGITS[byte & 0x0F];
    }
    *at = '\0';
    return out;
}

std::string quoted_name(std::string_view name) {
    std::string quoted(quoted_size(name.size()), '\0');
    quoted.resize(std::char_traits<char>::length(
        quote_bytes(name.data(), name.size(), quoted.data(), line_ends::quoted)));
    return quoted;
}

void print_name(std::FILE* out, const char* name) {
    // A name's quote keeps no line end, so each piece quotes as it would in the whole.
    constexpr std::size_t PIECE = 64;
    char quoted[quoted_size(PIECE)];
    for (std::size_t left = std::strlen(name); left > 0;) {
        const std::size_t piece = std::min(left, PIECE);
        std::fputs(quote_bytes(name, piece, quoted, line_ends::quoted), out);
        name += piece;
        left -= piece;
    }
}

void print_with_name(std::FILE* out, const char* text, const char* name) {
    const char* at = std::strstr(text, "%s");
    if (at == nullptr) {
        std::fputs(text, out);
        return;
    }
    std::fwrite(text, 1, static_cast<std::size_t>(at - text), out);
    print_name(out, name);
    std::fputs(at + 2, out);
}

} // namespace flashline
