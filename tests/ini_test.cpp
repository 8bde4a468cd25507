// INI lookups: trimming, the scanners' results and stream positions, the key view with its typed
// getters and the list view.
#include "firmware/ini.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "support/fwtest.h"

namespace {

// A settings file with the given bytes in a fresh board root.
class Ini {
public:
    // Initialising path_ calls root_.file(), so root_ has to be constructed before it. The bytes
    // are written as given, with no line end added, which lets a test end its file without a line
    // feed.
    explicit Ini(std::string_view bytes)
        : path_(root_.file("etc/test.ini"))
    {
        fwtest::write_file(path_, bytes);
    }
    // The pointer belongs to path_ and is valid only while the Ini object lives.
    const char* path() const { return path_.c_str(); }
    // Names a file that this class does not create, so lookups on it take the cannot-open path. It
    // is returned by value: callers keep it in a named string before taking c_str().
    std::string missing() const { return root_.file("etc/missing.ini"); }

private:
    // Must stay declared before path_, because members are constructed in declaration order and
    // path_ is built from root_.
    fwtest::TempRoot root_;
    std::string path_;
};

std::string repeat(char c, size_t n)
{
    return std::string(n, c);
}

// ---------------------------------------------------------------------------------------------
// Trimming

TEST(IniTrim, KeepsFirstCharacterAfterLeadingBlanks)
{
    // The number of leading blanks skipped also fixes the expected return value: trimming works in
    // place, and the result points into the caller's buffer at buf + skipped.
    struct Case {
        const char* in;
        const char* out;
        size_t skipped;
    };
    // Leading spaces and tabs are skipped, then trailing blanks and line ends are cut back as far
    // as the first remaining character, which stays whatever it is. So " \t\n" skips 2 and keeps
    // "\n", and "\r\n" loses its line feed but keeps "\r". With blanks alone the result is the
    // empty string at the old terminator.
    const Case cases[] = {
        { "  a b \t\r\n", "a b", 2 },
        { "\t x", "x", 2 },
        { "x \t", "x", 0 },
        { "\n", "\n", 0 },
        { "\r\n", "\r", 0 },
        { " \t\n", "\n", 2 },
        { "   ", "", 3 },
        { "", "", 0 },
        { "[s] \r\n", "[s]", 0 },
        { "a\r\n\r\n", "a", 0 },
        { "\r \n", "\r", 0 },
        { " a\tb ", "a\tb", 1 },
    };
    for (const Case& c : cases) {
        char buf[32];
        std::memset(buf, 'X', sizeof buf);
        std::strcpy(buf, c.in);
        char* t = trim_string(buf);
        EXPECT_EQ(t, buf + c.skipped) << '"' << c.in << '"';
        EXPECT_STREQ(t, c.out) << '"' << c.in << '"';
        // The removed trailing characters are overwritten with terminators.
        for (size_t i = c.skipped + std::strlen(c.out); i < std::strlen(c.in); ++i)
            EXPECT_EQ(buf[i], '\0') << '"' << c.in << "\" at " << i;
    }
    // Null is handed back as null, not dereferenced.
    EXPECT_EQ(trim_string(nullptr), nullptr);
}

TEST(IniVersion, IsOneZeroZero)
{
    // Starting at -1 proves that the zeros expected for minor and patch were really stored.
    int major = -1, minor = -1, patch = -1;
    EXPECT_EQ(ini_version(&major, &minor, &patch), 1);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(patch, 0);
    // The output pointers are optional; the return value is the same without them.
    EXPECT_EQ(ini_version(nullptr, nullptr, nullptr), 1);
}

// ---------------------------------------------------------------------------------------------
// The scanners on an open stream: result, where the stream is left, the line left in the buffer.

constexpr const char* kScanFile = "top=0\n" //  0
                                  "[s]\n" //  6
                                  "k=1\n" // 10
                                  "\n" // 14
                                  "[t]\n" // 15
                                  "  [u]  \n" // 19
                                  "u=2\n" // 27
                                  "[s]\n" // 31
                                  "k=3\n" // 35
                                  "[last]\n" // 39
                                  "x = 4\n"; // 46, size 52

TEST(IniScan, KeyScanResultsAndPositions)
{
    Ini ini(kScanFile);
    // Results: 2 means the key line was found, 1 that the section was found but not the key, 0
    // that no such section was met. The position is the start of the line that ended the scan, so
    // the next read gets that line again, or the file size 52 if the scan ran out of lines.
    struct Case {
        const char* section;
        const char* key;
        int result;
        long pos;
        const char* line; // trimmed text of the last line read
    };
    const Case cases[] = {
        { "s", "k", 2, 10, "k=1" }, // the key line
        { "s", "x", 1, 15, "[t]" }, // the header after the section (the blank line is in s)
        { "s", "", 1, 6, "[s]" }, // empty key: the section's own header
        { "s", "*", 2, 10, "k=1" }, // any key: the first line with "="
        { "u", "u", 2, 27, "u=2" }, // an indented header names its section
        { "t", "u", 1, 19, "  [u]" }, // t ends at the next header, also an indented one
        { "last", "x", 2, 46, "x = 4" }, // blanks around "="
        { "last", "y", 1, 52, "x = 4" }, // last section: the end of the file
        { "nope", "k", 0, 52, "x = 4" }, // no such section: the end of the file
        { "S", "k", 0, 52, "x = 4" }, // names are case-sensitive
        { "*", "top", 2, 0, "top=0" }, // "*": the part before the first header
        { "*", "k", 1, 6, "[s]" },
        { "*", "", 1, 6, "[s]" },
    };
    for (const Case& c : cases) {
        // A fresh stream per row starts at offset 0. The "*" rows depend on this, since "*" scans
        // from the current position.
        FILE* f = std::fopen(ini.path(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[1000];
        // A marker in the last byte: the check for a terminator there after the call shows that
        // parse() writes one even when the line is short.
        buf[999] = 'X';
        EXPECT_EQ(parse(f, c.section, c.key, buf, sizeof buf), c.result) << c.section << '/' << c.key;
        EXPECT_EQ(std::ftell(f), c.pos) << c.section << '/' << c.key;
        // Only the trailing side is trimmed in this buffer: the file's "  [u]  " is expected as "
        // [u]", and its position 19 counts from the indentation, not from the bracket.
        EXPECT_STREQ(buf, c.line) << c.section << '/' << c.key;
        EXPECT_EQ(buf[999], '\0');
        // Rows ending at 52 have run out of lines, yet the end-of-file flag must be clear so that
        // the caller can go on using the stream.
        EXPECT_FALSE(std::feof(f));
        EXPECT_FALSE(std::ferror(f));
        std::fclose(f);
    }
}

TEST(IniScan, KeyScanFromCurrentPosition)
{
    Ini ini(kScanFile);
    FILE* f = std::fopen(ini.path(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[1000];
    // Inside [s] at its first line: "*" scans to the next header.
    ASSERT_EQ(std::fseek(f, 10, SEEK_SET), 0);
    // The scan passes "k=1" at 10 and the blank line at 14, meets "[t]" and puts the stream back
    // to its start at 15.
    EXPECT_EQ(parse(f, "*", "", buf, sizeof buf), 1);
    EXPECT_EQ(std::ftell(f), 15);
    // Inside [last]: "*" runs to the end of the file without meeting a header.
    ASSERT_EQ(std::fseek(f, 46, SEEK_SET), 0);
    // A named last section gives 1 at the end of the file, but "*" gives 0 there: without a header
    // name to match, running out of lines counts as nothing found.
    EXPECT_EQ(parse(f, "*", "y", buf, sizeof buf), 0);
    EXPECT_EQ(std::ftell(f), 52);
    std::fclose(f);
}

TEST(IniScan, SectionScanResultsAndPositions)
{
    Ini ini("[a]\n" //  0
            "one\n" //  4
            "[empty]\n" // 8
            "[b]\n" // 16
            "\n" // 20
            "[end]\n" // 21, size 27
    );
    // Results: 2 when an entry line follows the header, 1 when the next line is another header or
    // the file ends, 0 when the section is missing. A non-zero rewind leaves the stream at the
    // start of the last line read, zero leaves it behind that line.
    struct Case {
        const char* section;
        int rewind;
        int result;
        long pos;
        const char* line;
    };
    // For "a" the entry "one" starts at 4 and ends at 8, hence 4 with rewind and 8 without. For
    // "*" just the line at the current position is judged, here the header "[a]". The blank line
    // in [b] counts as an entry, and its buffer holds "\n" because trimming keeps the first
    // character.
    const Case cases[] = {
        { "a", 1, 2, 4, "one" },
        { "a", 0, 2, 8, "one" },
        { "empty", 1, 1, 16, "[b]" },
        { "empty", 0, 1, 20, "[b]" },
        { "b", 1, 2, 20, "\n" },
        { "end", 1, 1, 27, "[end]" },
        { "none", 1, 0, 27, "[end]" },
        { "*", 1, 1, 0, "[a]" },
        { "*", 0, 1, 4, "[a]" },
    };
    for (const Case& c : cases) {
        FILE* f = std::fopen(ini.path(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[1000];
        EXPECT_EQ(parse_section(f, c.section, buf, sizeof buf, c.rewind), c.result) << c.section;
        EXPECT_EQ(std::ftell(f), c.pos) << c.section << " rewind " << c.rewind;
        EXPECT_STREQ(buf, c.line) << c.section;
        EXPECT_FALSE(std::feof(f));
        std::fclose(f);
    }
    // "*" at the end of the file, as a walk through the last section meets it: 0, the stream at
    // the end, the buffer as it was.
    FILE* f = std::fopen(ini.path(), "rb");
    ASSERT_NE(f, nullptr);
    // Preset with "x" so that a write to the buffer at the end of the file would show.
    char buf[1000] = "x";
    ASSERT_EQ(std::fseek(f, 27, SEEK_SET), 0);
    EXPECT_EQ(parse_section(f, "*", buf, sizeof buf, 1), 0);
    EXPECT_EQ(std::ftell(f), 27);
    EXPECT_STREQ(buf, "x");
    EXPECT_FALSE(std::feof(f));
    std::fclose(f);
}

TEST(IniScan, RejectsMissingArgumentsWithoutReading)
{
    Ini ini("[s]\nk=1\n");
    FILE* f = std::fopen(ini.path(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[1000];
    // Missing arguments give 0, the same result as a section that is not found, so callers cannot
    // tell the two apart.
    EXPECT_EQ(parse(nullptr, "s", "k", buf, sizeof buf), 0);
    EXPECT_EQ(parse(f, nullptr, "k", buf, sizeof buf), 0);
    EXPECT_EQ(parse(f, "s", nullptr, buf, sizeof buf), 0);
    EXPECT_EQ(parse(f, "s", "k", nullptr, 1000), 0);
    EXPECT_EQ(parse(f, "s", "k", buf, 2), 0); // no room for a single byte of a line
    EXPECT_EQ(parse_section(f, nullptr, buf, sizeof buf, 1), 0);
    EXPECT_EQ(parse_section(f, "s", buf, 2, 1), 0);
    // Still at 0: none of the rejected calls moved the stream. This has to be checked before the
    // next scan, which does read.
    EXPECT_EQ(std::ftell(f), 0);
    // One byte per line: the header is never seen whole, and the scan still ends.
    EXPECT_EQ(parse(f, "s", "k", buf, 3), 0);
    // A size of 3 leaves one byte per read, as 1000 leaves 998. The scan takes the file's 8 bytes
    // one at a time, never sees "[s]" as one line and stops at the end.
    EXPECT_EQ(std::ftell(f), 8);
    std::fclose(f);
}

// Lines are read with at most 998 bytes; a longer line is taken as several lines.
TEST(IniScan, LongLinesAreSeveralLines)
{
    // 2 + 995 + 1 = 998 bytes, the longest line that is still read in one piece.
    const std::string exact = "a=" + repeat('v', 995) + "\n"; // 998 bytes with its line feed
    // 2 + 996 = 998 bytes fill one read with no line feed, so "c=2" is left to be read as a line
    // of its own and is found as key c.
    const std::string longer = "b=" + repeat('w', 996) + "c=2\n"; // 998 bytes, then "c=2\n"
    Ini ini("[s]\n" + exact + longer + "[t]\n");
    char out[1000];
    EXPECT_EQ(ini_getkey(ini.path(), "s", "a", out, sizeof out), 0);
    EXPECT_EQ(std::string(out), repeat('v', 995));
    EXPECT_EQ(ini_getkey(ini.path(), "s", "b", out, sizeof out), 0);
    EXPECT_EQ(std::string(out), repeat('w', 996));
    EXPECT_EQ(ini_getkey(ini.path(), "s", "c", out, sizeof out), 0);
    EXPECT_STREQ(out, "2");
    FILE* f = std::fopen(ini.path(), "rb");
    ASSERT_NE(f, nullptr);
    // In parse() the buffer size sets how long a piece of a line may be, so the full 1000 bytes
    // are needed here. The size given to ini_getkey() limits just the copied value.
    EXPECT_EQ(parse(f, "s", "c", out, sizeof out), 2);
    // The header takes 4 bytes, the line for a 998 and the first piece of the line for b 998, so
    // the second piece starts at 2000.
    EXPECT_EQ(std::ftell(f), long(4 + 998 + 998));
    std::fclose(f);
}

// ---------------------------------------------------------------------------------------------
// Key view

TEST(IniGetkey, KeyLinesAndValues)
{
    // Besides ordinary keys this holds near misses for k in [s] (a longer key, a commented one,
    // one without "="), a repeated key, a repeated section and a header with blanks inside its
    // brackets.
    Ini ini("k=top\n"
            "[s]\n"
            "kx=1\n"
            ";k=2\n"
            "k\n"
            "k = spaced value \r\n"
            "k=later\n"
            "[t]\n"
            "a=b=c\n"
            "K=upper\n"
            "t\t=tab\n"
            "empty=\n"
            "blank= \t\r\n"
            "[ s ]\n"
            "k=blanks\n"
            "[s]\n"
            "k=second\n"
            "[crlf]\r\n"
            "c=1\r\n");
    struct Case {
        const char* section;
        const char* key;
        int result;
        const char* value;
    };
    // The first match wins, for keys and for sections: "later" and "second" are not returned. A
    // line splits at its first "=", so "a=b=c" gives "b=c". Blanks inside the brackets belong to
    // the section name. For "*" as key the first line with "=" is "kx=1", which gives "1". An
    // empty value is a success, not a missing key.
    const Case cases[] = {
        { "s", "k", 0, "spaced value" }, // kx and ;k do not match; a line without "=" is skipped
        { "t", "a", 0, "b=c" },
        { "t", "K", 0, "upper" },
        { "t", "k", 1, nullptr },
        { "t", "t", 0, "tab" },
        { "t", "empty", 0, "" },
        { "t", "blank", 0, "" },
        { "t", "b", 1, nullptr },
        { "*", "k", 0, "top" },
        { " s ", "k", 0, "blanks" },
        { "crlf", "c", 0, "1" },
        { "none", "k", 1, nullptr },
        { "s", "", 1, nullptr },
        { "s", "*", 0, "1" },
    };
    for (const Case& c : cases) {
        char out[16];
        // The fill lets the failing rows prove, over all 16 bytes, that a key not found leaves the
        // buffer alone.
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(ini_getkey(ini.path(), c.section, c.key, out, sizeof out), c.result) << c.section << '/' << c.key;
        if (c.value)
            EXPECT_STREQ(out, c.value) << c.section << '/' << c.key;
        else
            EXPECT_EQ(std::string(out, sizeof out), repeat('X', sizeof out)); // left as it was
    }
}

TEST(IniGetkey, OutputRuleCutsTerminatesAndZeroFills)
{
    Ini ini("[s]\nk=abcdef\nshort=a\n");
    // Larger than the sizes passed below, so the remaining X bytes show that nothing is written
    // past the given size.
    char out[8];
    std::memset(out, 'X', sizeof out);
    // Size 4 leaves room for three characters and the terminator. A cut value still gives 0, so
    // the caller is not told of the cut.
    EXPECT_EQ(ini_getkey(ini.path(), "s", "k", out, 4), 0);
    EXPECT_EQ(std::string(out, 8), std::string("abc\0XXXX", 8));
    std::memset(out, 'X', sizeof out);
    // One character and five zeros fill the six bytes; the last two keep their X.
    EXPECT_EQ(ini_getkey(ini.path(), "s", "short", out, 6), 0);
    EXPECT_EQ(std::string(out, 8), std::string("a\0\0\0\0\0XX", 8));
    std::memset(out, 'X', sizeof out);
    // The smallest usable buffer takes the terminator alone.
    EXPECT_EQ(ini_getkey(ini.path(), "s", "k", out, 1), 0);
    EXPECT_EQ(std::string(out, 8), std::string("\0XXXXXXX", 8));
    // No buffer: the lookup alone.
    EXPECT_EQ(ini_getkey(ini.path(), "s", "k", nullptr, 0), 0);
    EXPECT_EQ(ini_getkey(ini.path(), "s", "x", nullptr, 0), 1);
}

TEST(IniGetkey, StringValues)
{
    Ini ini("[s]\n"
            "q=\"abc\"\n"
            "one=\"\n"
            "two=\"\"\n"
            "inner=\" a \"\n"
            "plain=abc\n"
            "open=\"abc\n"
            "quotes=\"a\"b\"\n");
    struct Case {
        const char* key;
        const char* value;
    };
    // One pair of quotes is removed when the value both starts and ends with one and they are two
    // separate characters, so a lone quote and an unclosed one stay. Blanks inside the quotes
    // survive, and quotes further in are kept: "a"b" between its outer pair gives a"b.
    const Case cases[] = { { "q", "abc" }, { "one", "\"" }, { "two", "" }, { "inner", " a " }, { "plain", "abc" },
        { "open", "\"abc" }, { "quotes", "a\"b" } };
    for (const Case& c : cases) {
        char out[16];
        EXPECT_EQ(ini_getkey_string(ini.path(), "s", c.key, out, sizeof out, "def"), 0) << c.key;
        EXPECT_STREQ(out, c.value) << c.key;
    }
    // Failures store the default, cut to the buffer; without a default the buffer stays.
    char out[8];
    std::memset(out, 'X', sizeof out);
    EXPECT_EQ(ini_getkey_string(ini.path(), "s", "missing", out, 4, "default"), 1);
    EXPECT_EQ(std::string(out, 8), std::string("def\0XXXX", 8));
    std::memset(out, 'X', sizeof out);
    EXPECT_EQ(ini_getkey_string(ini.path(), "s", "missing", out, sizeof out, nullptr), 1);
    EXPECT_EQ(std::string(out, 8), repeat('X', 8));
    std::memset(out, 'X', sizeof out);
    // The quotes go before the value is cut: size 3 yields "ab", not the opening quote and "a".
    EXPECT_EQ(ini_getkey_string(ini.path(), "s", "q", out, 3, nullptr), 0);
    EXPECT_EQ(std::string(out, 8), std::string("ab\0XXXXX", 8));
}

TEST(IniGetkey, SignedNumbersDecimalThenHexadecimal)
{
    struct Case {
        const char* text;
        int result;
        long value;
    };
    // The whole text must convert as decimal, otherwise hexadecimal is tried: "10" is ten, "1F" is
    // 31, and "010" is ten because a leading zero means nothing. A text that fails both ways gives
    // -2 and stores the default 99. The LONG_MAX and LONG_MIN rows presume a long of 32 bits.
    const Case cases[] = {
        { "10", 0, 10 },
        { "010", 0, 10 },
        { "1F", 0, 31 },
        { "0x1F", 0, 31 },
        { "0X1f", 0, 31 },
        { "-5", 0, -5 },
        { "+7", 0, 7 },
        { "-0x10", 0, -16 },
        { "2147483647", 0, LONG_MAX },
        { "-2147483648", 0, LONG_MIN },
        { "7FFFFFFF", 0, LONG_MAX },
        { "2147483648", -2, 99 }, // too large as decimal and as hexadecimal
        { "FFFFFFFF", -2, 99 },
        { "1G", -2, 99 },
        { "", -2, 99 },
        { "1 2", -2, 99 },
        { "0x", -2, 99 },
        { "-", -2, 99 },
    };
    for (const Case& c : cases) {
        Ini ini(std::string("[s]\nn=") + c.text + "\n");
        // Neither a value from the table nor the default, so both outcomes must store something to
        // pass.
        long v = 12345;
        EXPECT_EQ(ini_getkey_long(ini.path(), "s", "n", &v, 99), c.result) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(IniGetkey, UnsignedAndBinaryNumbers)
{
    struct Case {
        const char* text;
        int ulong_result;
        unsigned long ulong_value;
        int bin_result;
        unsigned long bin_value;
    };
    // 29 zeros and "101" make 32 digits, the longest binary text in the table that is accepted.
    // The strings are named because the table below keeps pointers into them.
    const std::string five = repeat('0', 29) + "101";
    const std::string ones = repeat('1', 32);
    const std::string too_long = repeat('1', 33);
    // Both getters read the same text: "101" is 101 as unsigned and 5 as binary. 32 ones fit as
    // binary (4294967295) but are too large as decimal and as hexadecimal, and a 33rd one is too
    // much for binary too. 4294967296 is one above the 32-bit range and, read as hexadecimal,
    // larger still. Failures store the default 7.
    const Case cases[] = {
        { "4294967295", 0, 4294967295ul, -2, 7 },
        { "FFFFFFFF", 0, 4294967295ul, -2, 7 },
        { "0xffffffff", 0, 4294967295ul, -2, 7 },
        { "4294967296", -2, 7, -2, 7 },
        { "10", 0, 10, 0, 2 },
        { "101", 0, 101, 0, 5 },
        { five.c_str(), 0, 101, 0, 5 }, // decimal first: leading zeros are no octal prefix
        { ones.c_str(), -2, 7, 0, 4294967295ul },
        { too_long.c_str(), -2, 7, -2, 7 },
        { "102", 0, 102, -2, 7 },
        { "0x1", 0, 1, -2, 7 }, // binary has no second attempt
        { "1G", -2, 7, -2, 7 },
        { "", -2, 7, -2, 7 },
    };
    for (const Case& c : cases) {
        Ini ini(std::string("[s]\nn=") + c.text + "\n");
        unsigned long u = 1, b = 1;
        EXPECT_EQ(ini_getkey_ulong(ini.path(), "s", "n", &u, 7), c.ulong_result) << c.text;
        EXPECT_EQ(u, c.ulong_value) << c.text;
        EXPECT_EQ(ini_getkey_bin(ini.path(), "s", "n", &b, 7), c.bin_result) << c.text;
        EXPECT_EQ(b, c.bin_value) << c.text;
    }
}

TEST(IniGetkey, MissingKeySectionOrFileGivesDefault)
{
    Ini ini("[s]\nn=1\n");
    const std::string missing = ini.missing();
    // A missing key and a missing section both give 1; a file that cannot be opened gives -1. The
    // tuple holds the path as std::string, so the list keeps its own copy.
    for (const auto& [path, section, key, result] : std::vector<std::tuple<std::string, const char*, const char*, int>>{
             { ini.path(), "s", "m", 1 }, { ini.path(), "t", "n", 1 }, { missing, "s", "n", -1 } }) {
        long l = 0;
        unsigned long u = 0, b = 0;
        char text[8] = "XXXXXXX";
        EXPECT_EQ(ini_getkey_long(path.c_str(), section, key, &l, -3), result);
        EXPECT_EQ(l, -3);
        EXPECT_EQ(ini_getkey_ulong(path.c_str(), section, key, &u, 3), result);
        EXPECT_EQ(u, 3u);
        EXPECT_EQ(ini_getkey_bin(path.c_str(), section, key, &b, 4), result);
        EXPECT_EQ(b, 4u);
        EXPECT_EQ(ini_getkey_string(path.c_str(), section, key, text, sizeof text, "d"), result);
        EXPECT_EQ(std::string(text, 8), std::string("d\0\0\0\0\0\0\0", 8));
        std::memset(text, 'X', sizeof text);
        // The plain getter takes no default, so on failure the X bytes stay, whereas the typed
        // getters above store theirs.
        EXPECT_EQ(ini_getkey(path.c_str(), section, key, text, sizeof text), result);
        EXPECT_EQ(std::string(text, 8), repeat('X', 8));
        // The list view uses the same codes: section t is not in the existing file, hence 1 there
        // and -1 for the file that cannot be opened.
        EXPECT_EQ(ini_getsection_string(path.c_str(), "t", "v", 1, text, sizeof text, "dd"), result == -1 ? -1 : 1);
        EXPECT_STREQ(text, "dd");
    }
    // A null path is reported like a file that cannot be opened.
    EXPECT_EQ(ini_getkey(nullptr, "s", "n", nullptr, 0), -1);
}

// ---------------------------------------------------------------------------------------------
// List view

TEST(IniGetsection, ModesOnThreeEntries)
{
    Ini ini("[x]\nz\n[list]\na\n  b  \nc\n[next]\nd\n");
    // Mode 0 gives the first entry and ignores the value, 1 checks that the value is in the list,
    // 2 gives the entry after it and 3 the one before it.
    struct Case {
        int mode;
        const char* value;
        int result;
        const char* out;
    };
    // Entries and the searched value are both trimmed before comparing, so " b\t" finds "  b  ".
    // The list ends at the next header: after "c" comes nothing, and "d" from [next] is not found.
    // Other modes, and a search without a value, give 1.
    const Case cases[] = {
        { 0, nullptr, 0, "a" },
        { 0, "zzz", 0, "a" },
        { 1, "b", 0, "b" },
        { 1, " b\t", 0, "b" },
        { 2, "b", 0, "c" },
        { 2, "a", 0, "b" },
        { 2, "c", 1, "" },
        { 3, "b", 0, "a" },
        { 3, "c", 0, "b" },
        { 3, "a", 1, "" },
        { 1, "d", 1, "" },
        { 2, "d", 1, "" },
        { 3, "d", 1, "" },
        { 4, "a", 1, "" },
        { -1, "a", 1, "" },
        { 1, nullptr, 1, "" },
    };
    for (const Case& c : cases) {
        char out[8];
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(ini_getsection(ini.path(), "list", c.value, c.mode, out, sizeof out), c.result)
            << c.mode << ' ' << (c.value ? c.value : "null");
        EXPECT_STREQ(out, c.out) << c.mode << ' ' << (c.value ? c.value : "null");
        if (c.result == 0)
            EXPECT_EQ(out[sizeof out - 1], '\0'); // zero-filled
        else
            EXPECT_EQ(out[1], 'X'); // only out[0] is cleared
    }
}

TEST(IniGetsection, LastSectionAndEmptySections)
{
    // The last line has no line feed and still counts as an entry.
    Ini ini("[empty]\n[tail]\na\nb");
    char out[8];
    EXPECT_EQ(ini_getsection(ini.path(), "tail", "b", 2, out, sizeof out), 1);
    EXPECT_EQ(ini_getsection(ini.path(), "tail", "b", 3, out, sizeof out), 0);
    EXPECT_STREQ(out, "a");
    EXPECT_EQ(ini_getsection(ini.path(), "tail", "b", 1, out, sizeof out), 0);
    EXPECT_STREQ(out, "b");
    // The header is followed directly by another one, so there is no first entry; the result is
    // the same as for a section that does not exist.
    EXPECT_EQ(ini_getsection(ini.path(), "empty", nullptr, 0, out, sizeof out), 1);
    EXPECT_EQ(ini_getsection(ini.path(), "none", nullptr, 0, out, sizeof out), 1);
    EXPECT_EQ(out[0], '\0');
}

// A line of blanks and line-end characters is an empty entry, with or without carriage returns.
TEST(IniGetsection, BlankLinesAreEmptyEntries)
{
    for (const char* text : { "[s]\na\n\nb\n  \t\nc\n", "[s]\r\na\r\n\r\nb\r\n \t\r\nc\r\n" }) {
        Ini ini(text);
        char out[8];
        // The entry after "a" is the blank line: found, with an empty text. The result code, not
        // the text, tells this from a failure, which also leaves an empty string.
        EXPECT_EQ(ini_getsection(ini.path(), "s", "a", 2, out, sizeof out), 0);
        EXPECT_STREQ(out, "");
        EXPECT_EQ(ini_getsection(ini.path(), "s", "b", 3, out, sizeof out), 1); // after an empty one
        EXPECT_EQ(ini_getsection(ini.path(), "s", "c", 3, out, sizeof out), 1);
        EXPECT_EQ(ini_getsection(ini.path(), "s", "", 1, out, sizeof out), 0);
        // The searched value is made of line-end characters and is treated as empty, so it matches
        // the first blank line, and the entry after that is "b".
        EXPECT_EQ(ini_getsection(ini.path(), "s", "\r\n", 2, out, sizeof out), 0);
        EXPECT_STREQ(out, "b");
        // An empty entry that was found is a success, so the default "d" is not used.
        EXPECT_EQ(ini_getsection_string(ini.path(), "s", "b", 2, out, sizeof out, "d"), 0);
        EXPECT_STREQ(out, "");
    }
    Ini first("[s]\n\na\n");
    char out[8];
    EXPECT_EQ(ini_getsection(first.path(), "s", nullptr, 0, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
}

TEST(IniGetsection, DuplicatesAndCutEntries)
{
    Ini ini("[s]\na\nb\na\nc\nlong entry\nz\n");
    // Room for four characters and the terminator, which is why "long entry" comes back as "long"
    // below.
    char out[5];
    EXPECT_EQ(ini_getsection(ini.path(), "s", "a", 2, out, sizeof out), 0);
    EXPECT_STREQ(out, "b"); // after the first equal entry
    // The search stops at the first "a", which has nothing before it. The second "a", which
    // follows "b", is not considered.
    EXPECT_EQ(ini_getsection(ini.path(), "s", "a", 3, out, sizeof out), 1);
    EXPECT_EQ(ini_getsection(ini.path(), "s", "z", 3, out, sizeof out), 0);
    EXPECT_STREQ(out, "long");
    // The previous entry counts by its own text, not by what fits the buffer.
    char one[1] = { 'X' };
    // The entry before "b" is "a", so the result is 0 although one byte holds nothing but the
    // terminator.
    EXPECT_EQ(ini_getsection(ini.path(), "s", "b", 3, one, sizeof one), 0);
    EXPECT_EQ(one[0], '\0');
}

TEST(IniGetsection, ArgumentChecksInOrder)
{
    Ini ini("[s]\na\n");
    const std::string missing = ini.missing();
    char out[4] = { 'X', 'X', 'X', 'X' };
    EXPECT_EQ(ini_getsection(ini.path(), "*", nullptr, 0, out, sizeof out), -102);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'X');
    out[0] = 'X';
    EXPECT_EQ(ini_getsection(ini.path(), nullptr, nullptr, 0, out, sizeof out), -102);
    EXPECT_EQ(out[0], '\0');
    // Three things are wrong at once here: the section, the buffer and the file. The section is
    // checked first (-102), then the buffer (-103 in the next call), and the file is opened last
    // (-1).
    EXPECT_EQ(ini_getsection(missing.c_str(), "*", nullptr, 0, nullptr, 0), -102);
    EXPECT_EQ(ini_getsection(missing.c_str(), "s", nullptr, 0, nullptr, 4), -103);
    out[0] = 'X';
    // With size 0 there is no byte to clear, so the buffer keeps its X.
    EXPECT_EQ(ini_getsection(ini.path(), "s", nullptr, 0, out, 0), -103);
    EXPECT_EQ(out[0], 'X');
    EXPECT_EQ(ini_getsection(missing.c_str(), "s", nullptr, 0, out, sizeof out), -1);
    EXPECT_EQ(out[0], '\0');
}

TEST(IniGetsection, StringVariantTrimsAndFallsBackToDefault)
{
    Ini ini("[s]\n  a b  \nc\n");
    char out[8];
    std::memset(out, 'X', sizeof out);
    // The entry before "c" is stored without its outer blanks, keeps the one inside and is
    // zero-filled to the buffer's end.
    EXPECT_EQ(ini_getsection_string(ini.path(), "s", "c", 3, out, sizeof out, "d"), 0);
    EXPECT_EQ(std::string(out, 8), std::string("a b\0\0\0\0\0", 8));
    EXPECT_EQ(ini_getsection_string(ini.path(), "s", "x", 1, out, 3, "default"), 1);
    // Only three bytes were offered, enough for "de" and the terminator. The zeros behind them are
    // left from the call before, as the buffer is not refilled in between.
    EXPECT_EQ(std::string(out, 8), std::string("de\0\0\0\0\0\0", 8));
    std::memset(out, 'X', sizeof out);
    // Without a default the string variant leaves even the first byte alone, unlike
    // ini_getsection(), which clears it for the same error.
    EXPECT_EQ(ini_getsection_string(ini.path(), "*", nullptr, 0, out, sizeof out, nullptr), -102);
    EXPECT_EQ(std::string(out, 8), repeat('X', 8));
    EXPECT_EQ(ini_getsection_string(ini.path(), "*", nullptr, 0, out, sizeof out, "d"), -102);
    EXPECT_STREQ(out, "d");
}

// Every lookup closes its stream, on success and on failure alike.
TEST(IniRead, ClosesEveryStream)
{
    Ini ini("[s]\nk=1\nn=x\na\n");
    const std::string missing = ini.missing();
    // Counted after the file has been written, so that only the lookups can change the number.
    const int before = fwtest::open_fd_count();
    char out[16];
    long l;
    unsigned long u;
    // The missing file takes the paths that end before a stream exists, the real one those that
    // end after opening.
    for (const char* path : { ini.path(), missing.c_str() }) {
        ini_getkey(path, "s", "k", out, sizeof out);
        ini_getkey(path, "s", "zz", out, sizeof out);
        ini_getkey_string(path, "s", "k", out, sizeof out, "d");
        // The value "x" is no number, so this covers a failed conversion after a successful
        // lookup.
        ini_getkey_long(path, "s", "n", &l, 0);
        ini_getkey_ulong(path, "s", "k", &u, 0);
        ini_getkey_bin(path, "t", "k", &u, 0);
        // Mode 4 is not a valid one and covers the way out for an unknown mode.
        for (int mode = 0; mode < 5; ++mode)
            ini_getsection(path, "s", "a", mode, out, sizeof out);
        ini_getsection_string(path, "s", "a", 1, out, sizeof out, "d");
    }
    EXPECT_EQ(fwtest::open_fd_count(), before);
}

} // namespace
