#include "text/quote.hpp"

namespace flashline {

namespace {

// Printable ASCII only: bytes from 0x80 up are no text a hex file or an answer has any
// business holding, and some of them (0x9B) start control sequences on terminals that
// take 8-bit controls.
bool shown_as_is(unsigned char byte) {
    return (byte >= 0x20 && byte < 0x7F) || byte == '\t' || byte == '\r' || byte == '\n';
}

} // namespace

const char* quote_bytes(const char* bytes, std::size_t length, char* out) {
    constexpr char DIGITS[] = "0123456789abcdef";
    char* at = out;
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (shown_as_is(byte)) {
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

} // namespace flashline
