#include "text/quote.hpp"

#include <cstdint>
#include <cstring>

namespace flashline {

namespace {

constexpr char DIGITS[] = "0123456789abcdef";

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

// Characters that are no controls but still move or hide text: the marks and overrides
// of writing direction, which would show the rest of a message in another order, and the
// line and paragraph separators.
bool moves_text(std::uint32_t code) {
    return code == 0x061C || code == 0x200E || code == 0x200F || code == 0x2028 || code == 0x2029 ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// The length of the character at bytes[i] when it is well-formed UTF-8 (no overlong form,
// no surrogate) and a letter or sign a name may show; 0 for a C1 control (U+0080 to
// U+009F, which terminals may take as 8-bit controls) and for anything else.
std::size_t shown_character(const char* bytes, std::size_t length, std::size_t i) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t size = lead < 0xC2   ? 0
                             : lead < 0xE0 ? 2
                             : lead < 0xF0 ? 3
                             : lead < 0xF5 ? 4
                                           : 0;
    if (size == 0 || size > length - i) {
        return 0;
    }
    std::uint32_t code = lead & (0x7Fu >> size);
    for (std::size_t k = 1; k < size; ++k) {
        const auto next = static_cast<unsigned char>(bytes[i + k]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (next & 0x3Fu);
    }
    constexpr std::uint32_t LOWEST[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool well_formed =
        code >= LOWEST[size] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    return well_formed && code >= 0xA0 && !moves_text(code) ? size : 0;
}

// Quotes the byte or the character at bytes[i] to at; returns how many bytes it took.
// It writes at most four characters for each byte it takes.
std::size_t quote_one(const char* bytes, std::size_t length, std::size_t i, char*& at,
                      line_ends ends) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (shown_as_is(bytes, length, i, ends)) {
        *at++ = static_cast<char>(byte);
        return 1;
    }
    if (ends == line_ends::quoted) {
        const std::size_t size = shown_character(bytes, length, i);
        for (std::size_t k = 0; k < size; ++k) {
            *at++ = bytes[i + k];
        }
        if (size > 0) {
            return size;
        }
    }
    *at++ = '\\';
    *at++ = 'x';
    *at++ = DIGITS[byte >> 4];
    *at++ = DIGITS[byte & 0x0F];
    return 1;
}

} // namespace

const char* quote_bytes(const char* bytes, std::size_t length, char* out, line_ends ends) {
    char* at = out;
    for (std::size_t i = 0; i < length;) {
        i += quote_one(bytes, length, i, at, ends);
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
    // Written whenever the next character might not fit: a character is never cut in two.
    constexpr std::size_t ROOM = 256;
    char quoted[ROOM + 1];
    const std::size_t length = std::strlen(name);
    char* at = quoted;
    for (std::size_t i = 0; i < length;) {
        i += quote_one(name, length, i, at, line_ends::quoted);
        if (at + quoted_size(4) > quoted + ROOM || i == length) {
            *at = '\0';
            std::fputs(quoted, out);
            at = quoted;
        }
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
