/*
 * Checks the loader of hex files by its result, its messages and what it leaves behind: the image
 * bytes, the address bounds, the end-record flag and the count of bytes above the limit. Most
 * tests are tables whose texts go through load(), which clears the image state, reads the text as
 * a stream and returns the loader's result with its error output. The loader's other outcomes lie
 * in globals shared by the whole program, so they have to be checked before the next load() clears
 * them. Error texts are compared whole, which also shows that reading stopped at the first bad
 * line.
 */
#include "image/hex_image.hpp"

#include "hex_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace flashline;
using namespace testing_support;

namespace {

struct load_result {
    // 0 for a file read to its end, -1 for a bad line or a failed read.
    int result;
    std::string err;
};

// Resets the globals before the load, not after it, so the caller can still look at the image and
// the bounds once this returns.
load_result load(const std::string& text) {
    reset_image();
    // fmemopen wants a pointer to writable memory, which a const string does not give. Passing the
    // size rather than relying on a terminator lets a text hold NUL bytes.
    std::string copy = text;
    std::FILE* file = fmemopen(copy.data(), copy.size(), "rb");
    // glibc opens a buffer of no bytes; a C library that refuses one gets an empty file.
    if (file == nullptr && copy.empty()) {
        file = std::tmpfile();
    }
    testing::internal::CaptureStderr();
    const int result = load_hex_file(file);
    // Ends the capture as well as fetching the text, so that failure messages of the checks
    // afterwards reach the real stderr.
    std::string err = testing::internal::GetCapturedStderr();
    std::fclose(file);
    return {result, err};
}

// 43 characters with no line end: the colon, 8 digits of count, address and type, 32 digits of
// data and 2 of checksum. Cases add their own line end.
const std::string sixteen = data_record(0x0000, byte_run(16));

// The characters 'G' and ':' come directly after 'F' and '9' in ASCII, so a range test that is off
// by one shows here. Only the bad digit counts as zero: "G1" still gives 0x01 and "1:" gives 0x10.
// The function reports nothing itself, so load_hex_file has to name bad characters on its own.
TEST(ParseHexByte, DecodesEitherCaseAndTakesOtherCharactersAsZero) {
    const struct {
        const char* digits;
        int value;
    } cases[] = {{"00", 0x00}, {"7f", 0x7F}, {"A5", 0xA5}, {"fF", 0xFF},
                 {"G1", 0x01}, {"1:", 0x10}, {"  ", 0x00}};
    for (const auto& c : cases) {
        EXPECT_EQ(parse_hex_byte(c.digits), c.value) << c.digits;
    }
}

TEST(LoadHexFile, BadLinesAreReportedAndEndTheReading) {
    const std::string lf_alone = sixteen + "\n";
    // 75 characters, of which one read takes 63. The count 0x20 asks for 11 + 2 * 32 = 75, hence
    // the length error on the first piece.
    const std::string record32 = data_record(0, byte_run(32));
    // The bytes 00 to 0F add up to 0x78 and the count makes it 0x88, whose two's complement is
    // 0x78. The record carries 00 instead.
    const std::string bad_sum = ":10000000000102030405060708090A0B0C0D0E0F00";
    std::string bad_char = sixteen;
    // Positions count from the colon at 0, so data starts at 9 and 12 is the second digit of the
    // second data byte.
    bad_char[12] = 'g';
    const struct {
        const char* name;
        std::string text;
        // Lengths leave out a CR LF that ends a line with something before it: "X" has length 1.
        // An empty line keeps its CR LF and has length 2, and a lone line feed is counted as part
        // of the line, giving 44 for a 43-character record.
        std::string err;
    } cases[] = {
        {"line feed alone", lf_alone,
         "invalid len: 44, expected 43\nline '" + lf_alone + "' not ok\n"},
        {"empty line", "\r\n", "invalid format, len: 2\nline '\r\n' not ok\n"},
        {"one character", "X\r\n", "invalid format, len: 1\nline 'X' not ok\n"},
        {"no start mark", "00000001FF\r\n", "invalid format, len: 10\nline '00000001FF' not ok\n"},
        {"too short", ":000000\r\n", "invalid format, len: 7\nline ':000000' not ok\n"},
        {"count does not fit", ":0200000001FF\r\n",
         "invalid len: 13, expected 15\nline ':0200000001FF' not ok\n"},
        {"32-byte record read in two pieces", record32 + "\r\n",
         "invalid len: 63, expected 75\nline '" + record32.substr(0, 63) + "' not ok\n"},
        {"checksum", bad_sum + "\r\n",
         "invalid checksum: sum: 0x78 chcksum: 0x00\nline '" + bad_sum + "' not ok\n"},
        {"character that is no digit", bad_char + "\r\n",
         "invalid character at position 12\nline '" + bad_char + "' not ok\n"},
        {"first character no digit, in a line that would pass without it", ":G0000001FF\r\n",
         "invalid character at position 1\nline ':G0000001FF' not ok\n"},
        {"digit missing in the count", ":0 00000100\r\n",
         "invalid character at position 2\nline ':0 00000100' not ok\n"},
        {"NUL byte inside a line", std::string(":00000001FF\0x\r\n", 15),
         "invalid len: 13, expected 11\nline ':00000001FF\\x00x' not ok\n"},
        {"control bytes are shown, TAB and LF as they are, a CR not before LF too",
         std::string(":\x1b[2J\t\x7f\r\x01\n", 10),
         "invalid format, len: 10\nline ':\\x1b[2J\t\\x7f\\x0d\\x01\n' not ok\n"},
        {"bytes from 0x7F up are shown too", std::string(":\x7f\x80\x9b\xff\r\n"),
         "invalid format, len: 5\nline ':\\x7f\\x80\\x9b\\xff' not ok\n"},
        {"UTF-8 byte order mark before the first record", "\xef\xbb\xbf" + hex_file({sixteen}),
         "invalid format, len: " + std::to_string(sixteen.size() + 3) + "\nline '\\xef\\xbb\\xbf" +
             sixteen + "' not ok\n"},
        {"extended linear address of four bytes", ":0400000400010000F7\r\n",
         "invalid extended address record\nline ':0400000400010000F7' not ok\n"},
        {"extended segment address of one byte", hex_file({hex_record(0x02, 0, {0x10})}),
         "invalid extended address record\nline '" + hex_record(0x02, 0, {0x10}) + "' not ok\n"},
        {"bad line after good ones", hex_file({sixteen, ":00000001FF", "junk"}),
         "invalid format, len: 4\nline 'junk' not ok\n"},
    };
    for (const auto& c : cases) {
        const load_result r = load(c.text);
        EXPECT_EQ(r.result, -1) << c.name;
        // Comparing the whole text catches a second message too, such as one for the remaining 12
        // characters of the 32-byte record.
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

TEST(LoadHexFile, ReadErrorIsNoEndOfFile) {
    // A directory opens, and every read of it fails: the caller, who knows the file's
    // name, reports it.
    reset_image();
    std::FILE* folder = std::fopen("/", "rb");
    // Stops the test here, since the calls below need an open stream.
    ASSERT_NE(folder, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_hex_file(folder), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The error mark must still be set on return: it is how a caller tells this -1 from that of a
    // bad line, which has already been reported.
    EXPECT_NE(std::ferror(folder), 0);
    std::fclose(folder);
}

// 26 data bytes make 11 + 2 * 26 = 63 characters. With 25 the record has 61, and its CR LF still
// fits in the same read, so 25 is the longest record accepted with a CR LF; the next test has that
// row.
TEST(LoadHexFile, TwentySixByteRecordFailsAtItsLineEnd) {
    // The record itself fills one read of 63 characters exactly; its CR LF is the next
    // "line".
    const load_result r = load(hex_file({data_record(0, byte_run(26))}));
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.err, "invalid format, len: 2\nline '\r\n' not ok\n");
}

TEST(LoadHexFile, AcceptedFilesAndTheBoundsTheyLeave) {
    // Data from A0 to AF, so that the line has letters to turn into lowercase.
    std::string lowercase = data_record(0x0100, byte_run(16, 0xA0));
    for (char& c : lowercase) {
        c = static_cast<char>(std::tolower(c));
    }
    // Only stored data bytes move the bounds: the end record and the address records
    // carry the address 0000, and taken as a bound it would send page 0 as zeros over
    // the device's program.
    const struct {
        const char* name;
        std::string text;
        // 0xFFFF here with 0 as the highest means that no byte was stored. Lowest above highest is
        // thus the sign of an empty image, as opposed to a single byte at address 0, which gives 0
        // and 0.
        unsigned lowest;
        // The address of the last stored byte, not the one after it: 25 bytes from 0x0200 end at
        // 0x0218.
        unsigned highest;
        // A file with no end record still loads with result 0; this flag is the only sign of it.
        // Once set, it stays set when data follows.
        bool end_record;
    } cases[] = {
        {"empty file", "", 0xFFFF, 0, false},
        {"end record only", ":00000001FF\r\n", 0xFFFF, 0, true},
        {"end record without line end", ":00000001FF", 0xFFFF, 0, true},
        {"lowercase digits", lowercase + "\r\n", 0x0100, 0x010F, false},
        {"25-byte record", hex_file({data_record(0x0200, byte_run(25))}), 0x0200, 0x0218, false},
        {"data after the end record is read too",
         hex_file({":00000001FF", data_record(0x1000, byte_run(16))}), 0x1000, 0x100F, true},
        {"record across the limit", hex_file({data_record(APPLICATION_LIMIT - 8, byte_run(16))}),
         APPLICATION_LIMIT - 8, APPLICATION_LIMIT - 1, false},
        {"nothing below the limit", hex_file({data_record(0x3800, byte_run(16))}), 0xFFFF, 0,
         false},
        {"end record leaves a high file where it is",
         hex_file({data_record(0x2000, byte_run(16)), ":00000001FF"}), 0x2000, 0x200F, true},
        {"address and start records lower nothing",
         hex_file({hex_record(0x04, 0x0000, {0x00, 0x00}), data_record(0x0400, byte_run(16)),
                   hex_record(0x05, 0x0000, {0x00, 0x00, 0x04, 0x00}), ":00000001FF"}),
         0x0400, 0x040F, true},
        {"data only above the limit after an address record",
         hex_file({hex_record(0x04, 0x0000, {0x00, 0x00}), data_record(0x3800, byte_run(16)),
                   ":00000001FF"}),
         0xFFFF, 0, true},
        {"data record of no bytes", hex_file({data_record(0x0100, {})}), 0xFFFF, 0, false},
    };
    for (const auto& c : cases) {
        const load_result r = load(c.text);
        EXPECT_EQ(r.result, 0) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(lowest_address, c.lowest) << c.name;
        EXPECT_EQ(highest_address, c.highest) << c.name;
        EXPECT_EQ(end_record_seen, c.end_record) << c.name;
    }
}

// Bytes that lie at or above the limit are not stored, but counted, the lowest address
// among them kept: what a warning before the flashing says of them.
TEST(LoadHexFile, BytesAtOrAboveTheLimitAreCounted) {
    const struct {
        const char* name;
        std::string text;
        // Counts bytes, not records: 16 + 4 + 2 = 22 in the row of three records, and 8 of 16 for
        // the record that straddles the limit.
        std::uint64_t count;
        // 64 bits wide because base and offset can pass 32: 0xFFFF0000 + 0xFFF8 is 0xFFFFFFF8, and
        // the record's last byte lies at 0x100000007. In 32 bits its last eight bytes would wrap
        // round to addresses 0 to 7, onto the program.
        std::uint64_t lowest;
    } cases[] = {
        {"none", hex_file({data_record(0x0000, byte_run(16)), ":00000001FF"}), 0, 0},
        {"a record across the limit", hex_file({data_record(APPLICATION_LIMIT - 8, byte_run(16))}),
         8, APPLICATION_LIMIT},
        {"the lowest of them, whatever the order",
         hex_file({data_record(0x3FF0, byte_run(16)), data_record(0x3900, byte_run(4)),
                   data_record(0x3A00, byte_run(2))}),
         22, 0x3900},
        {"moved up by a linear base",
         hex_file({hex_record(0x04, 0x0000, {0x00, 0x01}), data_record(0x0010, byte_run(16))}), 16,
         0x10010},
        {"past 32 bits of address",
         hex_file({hex_record(0x04, 0x0000, {0xFF, 0xFF}), data_record(0xFFF8, byte_run(16))}), 16,
         0xFFFFFFF8},
        {"address, start and end records carry no data into it",
         hex_file({hex_record(0x04, 0x3800, {0x00, 0x00}),
                   hex_record(0x03, 0x3800, {0x12, 0x34, 0x56, 0x78}),
                   hex_record(0x05, 0x3800, {0x00, 0x00, 0x38, 0x00}), ":00000001FF"}),
         0, 0},
    };
    for (const auto& c : cases) {
        const load_result r = load(c.text);
        EXPECT_EQ(r.result, 0) << c.name;
        EXPECT_EQ(bytes_above_limit, c.count) << c.name;
        // The lowest address has a meaning only once a byte has been counted; the 0 in the other
        // rows is a filler.
        if (c.count > 0) {
            EXPECT_EQ(lowest_address_above_limit, c.lowest) << c.name;
        }
    }
    reset_image();
    EXPECT_EQ(bytes_above_limit, 0u) << "after reset_image";
}

// Bytes stored from the address up; everything else in the image is 00.
struct stored_run {
    // Index into the image, with any base already added.
    unsigned address;
    std::vector<std::uint8_t> bytes;
};

TEST(LoadHexFile, TheImageAFileLeaves) {
    const struct {
        const char* name;
        std::string text;
        // Independent of the runs: a load that returns -1 can leave bytes of the bad line in the
        // image and in the bounds, so a caller has to go by the result before using either.
        int result;
        // Expected addresses come from base plus record address. Segment 0x0100 gives 0x1000 +
        // 0x0010 = 0x1010; segment 0x037F gives 0x37F0 + 0x0008 = 0x37F8, eight bytes below the
        // limit, so only half of that record is kept. The address field of the base record itself,
        // 0x2000 in one row, has no part in it.
        std::vector<stored_run> runs;
        unsigned lowest;
        unsigned highest;
    } cases[] = {
        {"a checksum failure keeps the line's bytes",
         ":10002000000102030405060708090A0B0C0D0E0F00\r\n",
         -1,
         {{0x20, byte_run(16)}},
         0x20,
         0x2F},
        {"data at their address, nothing at or above the limit",
         hex_file({data_record(0x0010, byte_run(16, 1)),
                   data_record(APPLICATION_LIMIT - 8, byte_run(16, 0x80))}),
         0,
         {{0x10, byte_run(16, 1)}, {APPLICATION_LIMIT - 8, byte_run(8, 0x80)}},
         0x10,
         APPLICATION_LIMIT - 1},
        // Data at 64 KiB and up (another memory's contents) must not land on the program.
        {"a linear base moves the data records after it",
         hex_file({data_record(0x0000, byte_run(16, 1)), hex_record(0x04, 0x0000, {0x00, 0x01}),
                   data_record(0x0000, byte_run(16, 0xE0)), hex_record(0x04, 0x0000, {0x00, 0x00}),
                   data_record(0x0020, byte_run(16, 0x40)), ":00000001FF"}),
         0,
         {{0x00, byte_run(16, 1)}, {0x20, byte_run(16, 0x40)}},
         0x00,
         0x2F},
        {"a segment base moves data by 16 times its value",
         hex_file(
             {hex_record(0x02, 0x2000, {0x01, 0x00}), data_record(0x0010, byte_run(16, 0x70))}),
         0,
         {{0x1010, byte_run(16, 0x70)}},
         0x1010,
         0x101F},
        {"a base that puts a record across the limit keeps what lies below it",
         hex_file({hex_record(0x02, 0x0000, {0x03, 0x7F}), data_record(0x0008, byte_run(16))}),
         0,
         {{APPLICATION_LIMIT - 8, byte_run(8)}},
         APPLICATION_LIMIT - 8,
         APPLICATION_LIMIT - 1},
        {"address and start records put nothing into the image",
         hex_file({data_record(0x0000, byte_run(16, 0x11)),
                   hex_record(0x03, 0x0000, {0x12, 0x34, 0x56, 0x78}),
                   hex_record(0x05, 0x0000, {0x00, 0x00, 0x01, 0x00}),
                   hex_record(0x02, 0x0000, {0x00, 0x00}), ":00000001FF"}),
         0,
         {{0x00, byte_run(16, 0x11)}},
         0x00,
         0x0F},
    };
    for (const auto& c : cases) {
        const load_result r = load(c.text);
        EXPECT_EQ(r.result, c.result) << c.name;
        // Starts as all zeros and covers the whole flash, the part above the limit included, so a
        // byte stored where no run expects it is found as well.
        std::array<std::uint8_t, FLASH_IMAGE_SIZE> expected{};
        for (const stored_run& run : c.runs) {
            // Copies with no bounds check: a run added to the table must end within the image.
            std::copy(run.bytes.begin(), run.bytes.end(), expected.begin() + run.address);
        }
        // The first difference tells enough; a row of them would bury the other rows.
        const auto differs =
            std::mismatch(flash_image.begin(), flash_image.end(), expected.begin());
        // The message is evaluated only when the check fails, so the iterators are never
        // dereferenced at the end of the image. The casts to int print the bytes as numbers
        // instead of characters.
        EXPECT_TRUE(differs.first == flash_image.end())
            << c.name << ": address " << (differs.first - flash_image.begin()) << " holds "
            << int(*differs.first) << ", expected " << int(*differs.second);
        EXPECT_EQ(lowest_address, c.lowest) << c.name;
        EXPECT_EQ(highest_address, c.highest) << c.name;
    }
}

} // namespace
