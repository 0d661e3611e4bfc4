// The quoting of bytes from outside the program, as every message shows them.
#include "text/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace flashline;

namespace {

TEST(Quote, ControlBytesAndLineEnds) {
    struct row {
        const char* name;
        std::string bytes;
        std::string as_line; // line_ends::kept
        std::string as_name; // line_ends::quoted
    };
    const row rows[] = {
        {"printable ASCII, spaces and a TAB", "OK1 a~\tb", "OK1 a~\tb", "OK1 a~\tb"},
        {"an escape sequence that retitles the window", "a\x1b]0;PWN\x07x", "a\\x1b]0;PWN\\x07x",
         "a\\x1b]0;PWN\\x07x"},
        {"an 8-bit control sequence",
         "\x9b"
         "31m",
         "\\x9b31m", "\\x9b31m"},
        {"bytes that are no UTF-8", "\xff\xfe", "\\xff\\xfe", "\\xff\\xfe"},
        {"DEL and a NUL", std::string("\x7f\0z", 3), "\\x7f\\x00z", "\\x7f\\x00z"},
        {"CR LF ends a line", "OK1\r\n", "OK1\r\n", "OK1\\x0d\\x0a"},
        {"a lone CR goes back over the message", "FAIL\rOK1", "FAIL\\x0dOK1", "FAIL\\x0dOK1"},
        {"a CR at the very end", "ERR\r", "ERR\\x0d", "ERR\\x0d"},
        {"CR CR LF", "E\r\r\n", "E\\x0d\r\n", "E\\x0d\\x0d\\x0a"},
        {"a lone LF", "X\nY", "X\nY", "X\\x0aY"},
        {"LF CR", "\n\r", "\n\\x0d", "\\x0a\\x0d"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<char> out(quoted_size(r.bytes.size()));
        EXPECT_EQ(quote_bytes(r.bytes.data(), r.bytes.size(), out.data()), r.as_line);
        EXPECT_EQ(quote_bytes(r.bytes.data(), r.bytes.size(), out.data(), line_ends::quoted),
                  r.as_name);
        EXPECT_EQ(quoted_name(r.bytes), r.as_name);
    }
}

} // namespace
