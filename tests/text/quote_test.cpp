// The quoting of bytes from outside the program, as every message shows them.
#include "text/quote.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

using namespace flashline;

namespace {

// Runs the same bytes through both policies. A kept line end is an LF, or a CR directly before
// one, and every byte from 0x80 up is escaped in that mode; the quoted mode escapes line ends too
// but leaves readable UTF-8 alone. An escaped byte becomes four characters, a backslash, an x and
// two lowercase hex digits.
TEST(Quote, ControlBytesAndLineEnds) {
    struct row {
        const char* name;
        std::string bytes;
        std::string as_line; // line_ends::kept
        std::string as_name; // line_ends::quoted
    };
    // Some literals are split because a hex escape takes every hex digit that follows: "\x9b31m"
    // in one piece would read 9b31 as a single value. The row with a NUL gives its length, 3,
    // since the string would otherwise end there. In "E\r\r\n" the first CR is followed by another
    // CR and is escaped, while the second belongs to the LF and stays in a line.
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
        {"letters in other languages",
         "caf\xc3\xa9 \xd0\xbd\xd0\xb5\xd1\x82 \xe2\x82\xac\xf0\x9f\x94\x8c",
         "caf\\xc3\\xa9 \\xd0\\xbd\\xd0\\xb5\\xd1\\x82 \\xe2\\x82\\xac\\xf0\\x9f\\x94\\x8c",
         "caf\xc3\xa9 \xd0\xbd\xd0\xb5\xd1\x82 \xe2\x82\xac\xf0\x9f\x94\x8c"},
        {"an 8-bit control as UTF-8, and NBSP",
         "\xc2\x9b"
         "1m\xc2\xa0",
         "\\xc2\\x9b1m\\xc2\\xa0", "\\xc2\\x9b1m\xc2\xa0"},
        {"an overlong slash and a surrogate", "\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80",
         "\\xc0\\xaf\\xed\\xa0\\x80"},
        {"a character cut short, past U+10FFFF",
         "\xe2\x82"
         "A\xf4\x90\x80\x80",
         "\\xe2\\x82A\\xf4\\x90\\x80\\x80", "\\xe2\\x82A\\xf4\\x90\\x80\\x80"},
        {"a right-to-left override and a line separator",
         "a\xe2\x80\xae"
         "b\xe2\x80\xa8",
         "a\\xe2\\x80\\xaeb\\xe2\\x80\\xa8", "a\\xe2\\x80\\xaeb\\xe2\\x80\\xa8"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The size is computed from the length alone, before a mode is chosen, so this one buffer
        // has to hold the result of either mode.
        std::vector<char> out(quoted_size(r.bytes.size()));
        // Without a fourth argument line ends are kept. This result is compared before the next
        // call writes over the same buffer.
        EXPECT_EQ(quote_bytes(r.bytes.data(), r.bytes.size(), out.data()), r.as_line);
        EXPECT_EQ(quote_bytes(r.bytes.data(), r.bytes.size(), out.data(), line_ends::quoted),
                  r.as_name);
        // Must agree with the quoted mode above for every row, the one with a NUL inside included.
        EXPECT_EQ(quoted_name(r.bytes), r.as_name);
    }
}

// What print_with_name writes, read back from a file.
std::string printed(const char* text, const std::string& name) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        // This text matches no expected output, so a missing file fails the row instead of passing
        // unnoticed.
        return "(no temporary file)";
    }
    // The name goes in as a C string and would end at a NUL, so the rows here contain none.
    print_with_name(file, text, name.c_str());
    // A stream opened for update needs a repositioning between writing and reading, and the
    // reading has to start at the first byte.
    std::rewind(file);
    std::string out;
    // The int keeps a byte 0xff apart from EOF; a char could confuse the two and stop early.
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        out += static_cast<char>(c);
    }
    std::fclose(file);
    return out;
}

TEST(Quote, NamesInMessages) {
    // Long enough to be written in several pieces, with characters at every offset.
    std::string long_name;
    std::string long_shown;
    for (int i = 0; i < 100; ++i) {
        // The run of 0, 1 or 2 letters shifts the escape and the two multibyte characters from
        // round to round. Each round adds 7 bytes besides the letters, so the name comes to 799
        // bytes.
        long_name +=
            std::string(static_cast<std::size_t>(i % 3), 'a') + "\x1b\xd1\x8f\xf0\x9f\x94\x8c";
        // Only the escape byte grows, from 1 character to 4, which makes the shown form 1099
        // bytes.
        long_shown +=
            std::string(static_cast<std::size_t>(i % 3), 'a') + "\\x1b\xd1\x8f\xf0\x9f\x94\x8c";
    }
    // The last rows pin down the substitution itself: a text without %s drops the name, and a %s
    // inside the name is printed as it stands, so "100%s" with "%s!" gives "100%s!".
    const struct {
        const char* name;
        const char* text;
        std::string argument;
        std::string out;
    } rows[] = {
        {"a plain name", "read from %s failed\n", "/dev/ttyUSB0",
         "read from /dev/ttyUSB0 failed\n"},
        {"a name with spaces", "%s: x", "COM3 my port", "COM3 my port: x"},
        {"an escape sequence", "lost %s: transfer aborted", "p\x1b]0;PWN\x07",
         "lost p\\x1b]0;PWN\\x07: transfer aborted"},
        {"an 8-bit control, no UTF-8, a CR LF", "[%s]", "\x9b\xff\xfe\r\n",
         "[\\x9b\\xff\\xfe\\x0d\\x0a]"},
        {"a long name", "<%s>", long_name, "<" + long_shown + ">"},
        {"an empty name", "a%sb", "", "ab"},
        {"no place for the name", "text alone\n", "x", "text alone\n"},
        {"a percent sign in the name", "%s!", "100%s", "100%s!"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(printed(row.text, row.argument), row.out) << row.name;
    }
}

// The bytes of a character in UTF-8, each as the quote writes a byte it does not show.
std::string escaped(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        // Room for the backslash, the x, two digits and the closing NUL.
        char hex[5];
        // Where char is signed, 0xc2 would be passed as a negative int and print as ffffffc2; the
        // cast keeps it to two digits.
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
        out += hex;
    }
    return out;
}

// A name shows a character as it is only when it is well-formed UTF-8, from U+00A0 up,
// and neither turns the direction of writing nor breaks the line: each edge of that,
// from both sides, between two letters.
TEST(Quote, TheEdgesOfWhatANameShows) {
    // The overlong rows decode to values that fit a shorter form: \xc1\xbf carries the bits 1 and
    // 0x3f, which make 0x7f, a one-byte character. Such a sequence is escaped byte by byte, like a
    // surrogate or a value past the last character.
    const struct {
        const char* name;
        std::string bytes;
        bool shown;
    } rows[] = {
        {"U+009F, the last 8-bit control", "\xc2\x9f", false},
        {"U+00A0, no-break space", "\xc2\xa0", true},
        {"U+00A1", "\xc2\xa1", true},
        {"U+061B, before the Arabic letter mark", "\xd8\x9b", true},
        {"U+061C, the Arabic letter mark", "\xd8\x9c", false},
        {"U+061D", "\xd8\x9d", true},
        {"U+07FF, the last of two bytes", "\xdf\xbf", true},
        {"U+0800, the first of three bytes", "\xe0\xa0\x80", true},
        {"U+200D, before the direction marks", "\xe2\x80\x8d", true},
        {"U+200E, left-to-right mark", "\xe2\x80\x8e", false},
        {"U+200F, right-to-left mark", "\xe2\x80\x8f", false},
        {"U+2010", "\xe2\x80\x90", true},
        {"U+2027, before the separators", "\xe2\x80\xa7", true},
        {"U+2028, line separator", "\xe2\x80\xa8", false},
        {"U+2029, paragraph separator", "\xe2\x80\xa9", false},
        {"U+202A, the first embedding", "\xe2\x80\xaa", false},
        {"U+202E, the last override", "\xe2\x80\xae", false},
        {"U+202F, narrow no-break space", "\xe2\x80\xaf", true},
        {"U+2065, before the isolates", "\xe2\x81\xa5", true},
        {"U+2066, the first isolate", "\xe2\x81\xa6", false},
        {"U+2069, the last isolate", "\xe2\x81\xa9", false},
        {"U+206A", "\xe2\x81\xaa", true},
        {"U+D7FF, before the surrogates", "\xed\x9f\xbf", true},
        {"U+D800, the first surrogate", "\xed\xa0\x80", false},
        {"U+DFFF, the last surrogate", "\xed\xbf\xbf", false},
        {"U+E000, after them", "\xee\x80\x80", true},
        {"U+FFFF, the last of three bytes", "\xef\xbf\xbf", true},
        {"U+10000, the first of four bytes", "\xf0\x90\x80\x80", true},
        {"U+10FFFF, the last character", "\xf4\x8f\xbf\xbf", true},
        {"U+007F in two bytes (overlong)", "\xc1\xbf", false},
        {"U+07FF in three bytes (overlong)", "\xe0\x9f\xbf", false},
        {"U+FFFF in four bytes (overlong)", "\xf0\x8f\xbf\xbf", false},
        {"a lead byte past U+10FFFF", "\xf5\x80\x80\x80", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The letters show that the quoting neither swallows a neighbour of the sequence nor loses
        // its place after it.
        const std::string name = "a" + row.bytes + "b";
        // For U+009F the expected text is a\xc2\x9fb with the escapes spelled out, 10 characters;
        // for U+00A1 it is the 4 original bytes.
        EXPECT_EQ(quoted_name(name), "a" + (row.shown ? row.bytes : escaped(row.bytes)) + "b");
        std::vector<char> out(quoted_size(name.size()));
        // The default mode ignores the shown flag: even U+00A1, readable in a name, must come out
        // here as two escapes.
        EXPECT_EQ(quote_bytes(name.data(), name.size(), out.data()), "a" + escaped(row.bytes) + "b")
            << "a line shows no byte from 0x80 up";
    }
}

} // namespace
