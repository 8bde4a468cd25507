// INI edits in place: the exact bytes of small files before and after each edit, edits of files
// larger than the 1000-byte moving chunk, and edits whose writes fail.
#include "firmware/ini.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/concurrent.h"
#include "support/fwtest.h"

namespace {

using Edit = std::function<int(const char* path)>;

std::string repeat(char c, size_t n)
{
    return std::string(n, c);
}

// One row of an edit table: the bytes at the start, the edit, the result it must return and the
// bytes that must be there afterwards. An `after` without a value demands that the file still does
// not exist, so a refused edit that created one would be noticed.
struct Case {
    const char* name;
    std::optional<std::string> before; // no value: the file does not exist
    Edit edit;
    int result;
    std::optional<std::string> after;
};

// Runs each row in a temporary folder of its own, so no row sees the file of an earlier one. It
// returns void because ASSERT_TRUE leaves a function with a plain return.
void run_cases(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        fwtest::TempRoot root;
        const std::string path = root.file("etc/test.ini");
        if (c.before)
            fwtest::write_file(path, *c.before);
        // The number of open descriptors is taken around the edit alone. Refused and failing rows
        // pass here too, so an early return that forgets to close the file shows up as a
        // difference.
        const int fds = fwtest::open_fd_count();
        EXPECT_EQ(c.edit(path.c_str()), c.result) << c.name;
        EXPECT_EQ(fwtest::open_fd_count(), fds) << c.name;
        if (c.after) {
            // When the file is missing, this leaves run_cases and the remaining rows of the table
            // do not run; the EXPECT checks only record the failure and go on.
            ASSERT_TRUE(fwtest::file_exists(path)) << c.name;
            EXPECT_EQ(fwtest::read_file(path), *c.after) << c.name;
        } else {
            EXPECT_FALSE(fwtest::file_exists(path)) << c.name;
        }
    }
}

// Makes an edit that waits for its path. The lambda copies the pointers, not the texts, so
// section, key and value must outlive the returned Edit. Literals do, and so do kLong and the big
// value of the large file test; a c_str() of a temporary would not. The helpers below follow the
// same rule.
Edit set(const char* section, const char* key, const char* value)
{
    return [=](const char* p) { return ini_setkey(p, section, key, value); };
}
Edit delkey(const char* section, const char* key)
{
    return [=](const char* p) { return ini_delkey(p, section, key); };
}
Edit delsect(const char* section)
{
    return [=](const char* p) { return ini_delsect(p, section); };
}
Edit add(const char* section, const char* value)
{
    return [=](const char* p) { return ini_setsection_string(p, section, value); };
}
Edit remove(const char* section, const char* value)
{
    return [=](const char* p) { return ini_delsection_string(p, section, value); };
}

// Longer than the 998 bytes that an edit writes for one line. It stands at namespace scope so that
// the pointer handed to set() stays valid while the table runs.
const std::string kLong(1500, 'v');

// Pins where a key line goes and what it replaces. An existing line is replaced whole, with its
// indent, blanks and CR; a new one goes to the end of the section, behind its blank lines and
// before the next header's indent. A last line without a line feed gets one first. The section "*"
// is the part before the first header. The key "*" matches the first line with "=", so "y=1"
// becomes "*=2" while "x" is passed over.
TEST(IniSetkey, BytesAfterEdit)
{
    // In the row with the long value, "k=" and 996 of the 1500 letters make up the 998 bytes. The
    // line feed falls to the cut as well, which is why the expected text goes on with "z=2" on the
    // same line.
    run_cases({
        { "shorter value", "[s]\nk=long\nz=1\n", set("s", "k", "v"), 0, "[s]\nk=v\nz=1\n" },
        { "equal length", "[s]\nk=abcd\nz=1\n", set("s", "k", "wxyz"), 0, "[s]\nk=wxyz\nz=1\n" },
        { "longer value", "[s]\nk=v\nz=1\n", set("s", "k", "longer"), 0, "[s]\nk=longer\nz=1\n" },
        { "whole old line replaced", "[s]\r\n  k = old \r\nz=1\r\n", set("s", "k", "v"), 0, "[s]\r\nk=v\nz=1\r\n" },
        { "first key of first section", "[s]\nk=1\nk=2\n[s]\nk=3\n", set("s", "k", "9"), 0,
            "[s]\nk=9\nk=2\n[s]\nk=3\n" },
        { "new key after blank lines", "[s]\na=1\n\n\n[t]\nb=2\n", set("s", "k", "v"), 0,
            "[s]\na=1\n\n\nk=v\n[t]\nb=2\n" },
        { "new key before indented header", "[s]\na=1\n  [t]\n", set("s", "k", "v"), 0, "[s]\na=1\nk=v\n  [t]\n" },
        { "new key in last section", "[s]\na=1\n", set("s", "k", "v"), 0, "[s]\na=1\nk=v\n" },
        { "new section at the end", "[s]\na=1\n", set("t", "k", "v"), 0, "[s]\na=1\n[t]\nk=v\n" },
        { "last line without line feed, key", "[s]\na=1", set("s", "k", "v"), 0, "[s]\na=1\nk=v\n" },
        { "last line without line feed, section", "[s]\na=1", set("t", "k", "v"), 0, "[s]\na=1\n[t]\nk=v\n" },
        { "header without line feed", "[s]", set("s", "k", "v"), 0, "[s]\nk=v\n" },
        { "last line with CR only", "[s]\na=1\r", set("s", "k", "v"), 0, "[s]\na=1\r\nk=v\n" },
        { "key replaced in a last line without line feed", "[s]\nk=1", set("s", "k", "22"), 0, "[s]\nk=22\n" },
        { "before the first header, no line feed", "a=1", set("*", "b", "2"), 0, "a=1\nb=2\n" },
        // Texts that would change the file's form are refused, nothing written.
        { "value with a line feed", "[s]\na=1\n", set("s", "k", "x\n[T]"), -1, "[s]\na=1\n" },
        { "value with a CR", "[s]\na=1\n", set("s", "a", "x\ry"), -1, "[s]\na=1\n" },
        { "key with a line feed", "[s]\na=1\n", set("s", "k\nb", "1"), -1, "[s]\na=1\n" },
        { "key with a CR", "[s]\na=1\n", set("s", "k\r", "1"), -1, "[s]\na=1\n" },
        { "key with '='", "[s]\na=1\n", set("s", "k=x", "1"), -1, "[s]\na=1\n" },
        { "key beginning with '['", "[s]\na=1\n", set("s", "[k", "1"), -1, "[s]\na=1\n" },
        { "section with ']'", "[s]\na=1\n", set("s]x", "k", "1"), -1, "[s]\na=1\n" },
        { "section with a line feed", "[s]\na=1\n", set("t\n", "k", "1"), -1, "[s]\na=1\n" },
        { "refused text creates no file", std::nullopt, set("s", "k", "a\nb"), -1, std::nullopt },
        { "typed string with a line feed", "[s]\n",
            [](const char* p) { return ini_setkey_string(p, "s", "k", "a\nb"); }, -1, "[s]\n" },
        { "'[' inside a key", "[s]\n", set("s", "k[1]", "v"), 0, "[s]\nk[1]=v\n" },
        { "missing file is created", std::nullopt, set("s", "k", "v"), 0, "[s]\nk=v\n" },
        { "empty file", "", set("s", "k", "v"), 0, "[s]\nk=v\n" },
        { "part before the first header", "a=1\n[s]\n", set("*", "b", "2"), 0, "a=1\nb=2\n[s]\n" },
        { "file without header", "a=1\n", set("*", "b", "2"), 0, "a=1\nb=2\n" },
        { "key before the first header", "a=1\n[s]\n", set("*", "a", "3"), 0, "a=3\n[s]\n" },
        { "any key", "[s]\nx\ny=1\n", set("s", "*", "2"), 0, "[s]\nx\n*=2\n" },
        { "value cut at 998 bytes", "[s]\nk=1\nz=2\n", set("s", "k", kLong.c_str()), 0,
            "[s]\nk=" + repeat('v', 996) + "z=2\n" },
        { "empty value", "[s]\nk=1\n", set("s", "k", ""), 0, "[s]\nk=\n" },
        { "no value", "[s]\nk=1\n", set("s", "k", nullptr), -1, "[s]\nk=1\n" },
        { "empty key name", "[s]\nk=1\n", set("s", "", "v"), -1, "[s]\nk=1\n" },
        { "no key name", "[s]\nk=1\n", set("s", nullptr, "v"), -1, "[s]\nk=1\n" },
        { "no section name", "[s]\nk=1\n", set(nullptr, "k", "v"), -1, "[s]\nk=1\n" },
        { "no path", std::nullopt, [](const char*) { return ini_setkey(nullptr, "s", "k", "v"); }, -1, std::nullopt },
    });
}

// Pins the text each typed setter writes. The limits are those of a 32-bit long: LONG_MIN gives
// -2147483648 and ULONG_MAX gives 4294967295. Hexadecimal has capital digits and no leading zeros,
// so 31 becomes 0x1F; binary always has 32 digits, so 5 becomes 29 zeros and 101.
TEST(IniSetkey, TypedValueTexts)
{
    // Quotes inside the string are written as they are, without an escape: a "b" is stored with
    // one more quote at each end.
    const Edit string_abc = [](const char* p) { return ini_setkey_string(p, "s", "k", "a \"b\""); };
    run_cases({
        { "string", "[s]\n", string_abc, 0, "[s]\nk=\"a \"b\"\"\n" },
        { "no string", "[s]\n", [](const char* p) { return ini_setkey_string(p, "s", "k", nullptr); }, -1, "[s]\n" },
        { "long", "", [](const char* p) { return ini_setkey_long(p, "s", "count", -12); }, 0, "[s]\ncount=-12\n" },
        { "long minimum", "", [](const char* p) { return ini_setkey_long(p, "s", "n", LONG_MIN); }, 0,
            "[s]\nn=-2147483648\n" },
        { "ulong", "", [](const char* p) { return ini_setkey_ulong(p, "s", "size", 40); }, 0, "[s]\nsize=40\n" },
        { "ulong maximum", "", [](const char* p) { return ini_setkey_ulong(p, "s", "n", ULONG_MAX); }, 0,
            "[s]\nn=4294967295\n" },
        { "hex", "", [](const char* p) { return ini_setkey_hex(p, "s", "mask", 31); }, 0, "[s]\nmask=0x1F\n" },
        { "hex zero", "", [](const char* p) { return ini_setkey_hex(p, "s", "mask", 0); }, 0, "[s]\nmask=0x0\n" },
        { "hex all bits", "", [](const char* p) { return ini_setkey_hex(p, "s", "m", 0xFFFFFFFFul); }, 0,
            "[s]\nm=0xFFFFFFFF\n" },
        { "bin", "", [](const char* p) { return ini_setkey_bin(p, "s", "bits", 5); }, 0,
            "[s]\nbits=" + repeat('0', 29) + "101\n" },
        { "bin top bit", "", [](const char* p) { return ini_setkey_bin(p, "s", "b", 0x80000001ul); }, 0,
            "[s]\nb=1" + repeat('0', 30) + "1\n" },
    });
}

// What the setters write, the getters read back.
TEST(IniSetkey, TypedValuesReadBack)
{
    fwtest::TempRoot root;
    const std::string file = root.file("etc/round.ini");
    const char* p = file.c_str();
    // Texts that a reader could easily damage: an empty one, one with outer blanks that trimming
    // would remove, a lone quote, a "=" inside the value and a quote in the middle. All go to the
    // same key, so each round also replaces the line of the round before.
    const char* strings[] = { "abc", "", " padded ", "\"", "a=b", "x\"y" };
    for (const char* s : strings) {
        ASSERT_EQ(ini_setkey_string(p, "s", "str", s), 0);
        char out[32];
        EXPECT_EQ(ini_getkey_string(p, "s", "str", out, sizeof out, nullptr), 0);
        EXPECT_STREQ(out, s);
    }
    for (long v : { 0L, -12L, 7L, LONG_MIN, LONG_MAX }) {
        ASSERT_EQ(ini_setkey_long(p, "n", "v", v), 0);
        // 1 is both the starting value and the default given to the lookup, and it is not among
        // the numbers written. A lookup that fell back to its default would therefore fail the
        // comparison.
        long got = 1;
        EXPECT_EQ(ini_getkey_long(p, "n", "v", &got, 1), 0);
        EXPECT_EQ(got, v);
    }
    // The same number goes through three notations under three keys. Decimal and hexadecimal are
    // both read by ini_getkey_ulong, while binary has a getter of its own. 0x80000000 and
    // ULONG_MAX have the top bit set, which a signed conversion would not carry.
    for (unsigned long v : { 0UL, 31UL, 40UL, 0x80000000UL, ULONG_MAX }) {
        unsigned long got = 1;
        ASSERT_EQ(ini_setkey_ulong(p, "n", "u", v), 0);
        EXPECT_EQ(ini_getkey_ulong(p, "n", "u", &got, 1), 0);
        EXPECT_EQ(got, v);
        ASSERT_EQ(ini_setkey_hex(p, "n", "h", v), 0);
        EXPECT_EQ(ini_getkey_ulong(p, "n", "h", &got, 1), 0);
        EXPECT_EQ(got, v);
        ASSERT_EQ(ini_setkey_bin(p, "n", "b", v), 0);
        EXPECT_EQ(ini_getkey_bin(p, "n", "b", &got, 1), 0);
        EXPECT_EQ(got, v);
    }
    // Signed numbers written in hexadecimal read back through the second conversion.
    ASSERT_EQ(ini_setkey_hex(p, "n", "h", 31), 0);
    // The default is 0 as well, so 31 can only come from the text 0x1F. A purely decimal
    // conversion would stop at the "x" and give 0.
    long got = 0;
    EXPECT_EQ(ini_getkey_long(p, "n", "h", &got, 0), 0);
    EXPECT_EQ(got, 31);
}

// Deleting something that is not there counts as success and changes nothing, but a missing file
// gives -1 and is not created. Only the first match goes. In the long row the key line has 2 +
// 1198 = 1200 bytes; 998 are removed and the other 202 stay with their line feed.
TEST(IniDelkey, BytesAfterEdit)
{
    run_cases({
        { "key line removed", "[s]\nk=1\nz=2\n", delkey("s", "k"), 0, "[s]\nz=2\n" },
        { "carriage return too", "[s]\r\nk=1\r\nz=2\r\n", delkey("s", "k"), 0, "[s]\r\nz=2\r\n" },
        { "last line without line feed", "[s]\nz=2\nk=1", delkey("s", "k"), 0, "[s]\nz=2\n" },
        { "first of two", "[s]\nk=1\nk=2\n", delkey("s", "k"), 0, "[s]\nk=2\n" },
        { "missing key", "[s]\nz=2\n[t]\nk=1\n", delkey("s", "k"), 0, "[s]\nz=2\n[t]\nk=1\n" },
        { "missing section", "[s]\nk=1\n", delkey("t", "k"), 0, "[s]\nk=1\n" },
        { "before the first header", "k=0\n[s]\nk=1\n", delkey("*", "k"), 0, "[s]\nk=1\n" },
        { "long line: its first 998 bytes", "[s]\nk=" + repeat('v', 1198) + "\nz=1\n", delkey("s", "k"), 0,
            "[s]\n" + repeat('v', 202) + "\nz=1\n" },
        { "missing file", std::nullopt, delkey("s", "k"), -1, std::nullopt },
    });
}

// A section reaches from the start of its header line, indent included, to the next line that
// begins like a header. Blank lines before that go with it, and "[bad" ends the section although
// its bracket is never closed. Names are compared with case, so "S" leaves "[s]" alone. "*"
// removes everything before the first header.
TEST(IniDelsect, BytesAfterEdit)
{
    run_cases({
        { "middle section", "a=0\n[s]\nk=1\n\n[t]\nz=2\n", delsect("s"), 0, "a=0\n[t]\nz=2\n" },
        { "last section", "a=0\n[s]\nk=1\n[t]\nz=2\n\n", delsect("t"), 0, "a=0\n[s]\nk=1\n" },
        { "empty section", "[s]\n[t]\n", delsect("s"), 0, "[t]\n" },
        { "header without line feed", "[x]\n[s]", delsect("s"), 0, "[x]\n" },
        { "indented header, whole", "[a]\n  [s]  \nk=1\n[t]\n", delsect("s"), 0, "[a]\n[t]\n" },
        { "first of two", "[s]\nk=1\n[s]\nk=2\n", delsect("s"), 0, "[s]\nk=2\n" },
        { "up to any header", "[s]\nk=1\n[bad\nz=1\n", delsect("s"), 0, "[bad\nz=1\n" },
        { "missing section", "[s]\nk=1\n", delsect("S"), 0, "[s]\nk=1\n" },
        { "part before the first header", "a=0\nb=1\n[s]\nk=1\n", delsect("*"), 0, "[s]\nk=1\n" },
        { "missing file", std::nullopt, delsect("s"), -1, std::nullopt },
    });
}

// An entry is compared trimmed but written as given: " b " is found in a line of blanks, b, tab
// and CR, while "  c " is added with its blanks. A blank line counts as the empty entry. Text that
// would read as a header or as several lines gives -1; a null entry gives -2, even when there is
// no file, and none is created.
TEST(IniSetsectionString, BytesAfterEdit)
{
    run_cases({
        { "already present", "[s]\na\nb\n[t]\n", add("s", "b"), 0, "[s]\na\nb\n[t]\n" },
        { "present once trimmed", "[s]\na\n  b\t\r\n", add("s", " b "), 0, "[s]\na\n  b\t\r\n" },
        { "end of section", "[s]\na\n\n[t]\nx\n", add("s", "b"), 0, "[s]\na\n\nb\n[t]\nx\n" },
        { "last section", "[s]\na\n", add("s", "b"), 0, "[s]\na\nb\n" },
        { "last line without line feed", "[s]\na", add("s", "b"), 0, "[s]\na\nb\n" },
        { "header without line feed", "[s]", add("s", "b"), 0, "[s]\nb\n" },
        { "new section after a line without line feed", "[s]\na", add("t", "b"), 0, "[s]\na\n[t]\nb\n" },
        { "entry with a line feed", "[s]\na\n", add("s", "b\n[t]"), -1, "[s]\na\n" },
        { "entry with a CR", "[s]\na\n", add("s", "b\r"), -1, "[s]\na\n" },
        { "entry that is a header", "[s]\na\n", add("s", " [t]"), -1, "[s]\na\n" },
        { "section of an entry with ']'", "[s]\na\n", add("s]", "b"), -1, "[s]\na\n" },
        { "refused entry creates no file", std::nullopt, add("s", "a\nb"), -1, std::nullopt },
        { "written untrimmed", "[s]\na\n", add("s", "  c "), 0, "[s]\na\n  c \n" },
        { "empty section", "[s]\n[t]\n", add("s", "a"), 0, "[s]\na\n[t]\n" },
        { "only in another section", "[t]\na\n[s]\n", add("s", "a"), 0, "[t]\na\n[s]\na\n" },
        { "missing section", "[s]\na\n", add("t", "x"), 0, "[s]\na\n[t]\nx\n" },
        { "missing file is created", std::nullopt, add("t", "x"), 0, "[t]\nx\n" },
        { "empty entry present", "[s]\na\n\n[t]\n", add("s", ""), 0, "[s]\na\n\n[t]\n" },
        { "empty entry added", "[s]\na\n", add("s", ""), 0, "[s]\na\n\n" },
        { "part before the first header", "a\n[s]\n", add("*", "b"), 0, "a\nb\n[s]\n" },
        { "file without header", "a\n", add("*", "b"), 0, "a\nb\n" },
        { "empty file", "", add("*", "b"), 0, "b\n" },
        { "no entry text", "[s]\n", add("s", nullptr), -2, "[s]\n" },
        { "no entry text, no file", std::nullopt, add("s", nullptr), -2, std::nullopt },
    });
}

// Both sides are trimmed before the comparison, and only the first match within the named section
// goes. An empty text removes the first blank line. An absent entry or section is a success
// without a change, a null text gives -2 and a missing file gives -1.
TEST(IniDelsectionString, BytesAfterEdit)
{
    run_cases({
        { "middle entry", "[s]\na\nb\nc\n[t]\nb\n", remove("s", "b"), 0, "[s]\na\nc\n[t]\nb\n" },
        { "first entry", "[s]\na\nb\n", remove("s", "a"), 0, "[s]\nb\n" },
        { "last line without line feed", "[s]\na\nb", remove("s", "b"), 0, "[s]\na\n" },
        { "compared trimmed", "[s]\n  b  \r\nc\n", remove("s", "b "), 0, "[s]\nc\n" },
        { "empty entry", "[s]\na\n\nb\n", remove("s", ""), 0, "[s]\na\nb\n" },
        { "first of two", "[s]\nb\nb\n", remove("s", "b"), 0, "[s]\nb\n" },
        { "only in another section", "[s]\na\n[t]\nb\n", remove("s", "b"), 0, "[s]\na\n[t]\nb\n" },
        { "missing section", "[s]\na\n", remove("t", "a"), 0, "[s]\na\n" },
        { "no entry text", "[s]\na\n", remove("s", nullptr), -2, "[s]\na\n" },
        { "missing file", std::nullopt, remove("s", "a"), -1, std::nullopt },
    });
}

// The byte movers on a stream, with where they leave it.
TEST(IniFileMoving, InsertAndCut)
{
    // `op` starts with the stream at `pos` in "abcdef" and must leave it at `pos_after`. An insert
    // ends behind its new bytes, so 2 bytes at 2 lead to 4; a cut stays where it began. A refused
    // call does not move the position.
    struct MoveCase {
        const char* name;
        long pos;
        std::function<int(FILE*)> op;
        int result;
        const char* after;
        long pos_after;
    };
    // A cut that asks for more than there is takes what is left and succeeds: 10 bytes at position
    // 4 remove only "ef". Counts of zero succeed without a change, negative counts and missing
    // data give -1.
    const MoveCase cases[] = {
        { "insert inside", 2, [](FILE* f) { return file_ins(f, 2, "XY"); }, 0, "abXYcdef", 4 },
        { "insert at the start", 0, [](FILE* f) { return file_ins(f, 1, "X"); }, 0, "Xabcdef", 1 },
        { "insert at the end", 6, [](FILE* f) { return file_ins(f, 2, "XY"); }, 0, "abcdefXY", 8 },
        { "insert nothing", 2, [](FILE* f) { return file_ins(f, 0, "XY"); }, 0, "abcdef", 2 },
        { "insert without data", 2, [](FILE* f) { return file_ins(f, 2, nullptr); }, -1, "abcdef", 2 },
        { "insert a negative count", 2, [](FILE* f) { return file_ins(f, -1, "X"); }, -1, "abcdef", 2 },
        { "cut inside", 1, [](FILE* f) { return file_cut(f, 2); }, 0, "adef", 1 },
        { "cut past the end", 4, [](FILE* f) { return file_cut(f, 10); }, 0, "abcd", 4 },
        { "cut at the end", 6, [](FILE* f) { return file_cut(f, 3); }, 0, "abcdef", 6 },
        { "cut nothing", 2, [](FILE* f) { return file_cut(f, 0); }, 0, "abcdef", 2 },
        { "cut a negative count", 2, [](FILE* f) { return file_cut(f, -2); }, -1, "abcdef", 2 },
    };
    for (const MoveCase& c : cases) {
        fwtest::TempRoot root;
        const std::string path = root.file("data");
        fwtest::write_file(path, "abcdef");
        // "r+b" opens for reading and writing without emptying the file, and writes go to the
        // current position. Both movers need that, since they read the bytes behind the position
        // and write them elsewhere.
        FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fseek(f, c.pos, SEEK_SET), 0);
        EXPECT_EQ(c.op(f), c.result) << c.name;
        // The position has to be asked for before the stream is closed, the bytes compared after
        // it: until fclose some of them may still be in the stream's buffer.
        EXPECT_EQ(std::ftell(f), c.pos_after) << c.name;
        ASSERT_EQ(std::fclose(f), 0);
        EXPECT_EQ(fwtest::read_file(path), c.after) << c.name;
    }
    EXPECT_EQ(file_ins(nullptr, 1, "x"), -1);
    EXPECT_EQ(file_cut(nullptr, 1), -1);
}

// Files of several KiB: the key line at the start, across the 1000-byte border and near the end,
// with 0 to 5000 bytes behind it (multiples of the chunk among them). Every other byte stays.
TEST(IniLargeFiles, EditsKeepEveryOtherByte)
{
    // Lines without "=" that no scan mistakes for keys or headers.
    auto filler = [](size_t n) {
        std::string s;
        for (size_t i = 0; s.size() < n; ++i) {
            // At least one byte is missing whenever the loop runs, so len is 1 or more and len - 1
            // cannot wrap around. With one byte left the line is just its line feed, as for
            // filler(1).
            const size_t len = std::min<size_t>(n - s.size(), 40 + i % 37);
            s += std::string(len - 1, static_cast<char>('a' + i % 26)) + '\n';
        }
        return s;
    };
    // With "k=" and the line feed this makes a line of 993 bytes, below the cut at 998. Replacing
    // the 6-byte "k=old" line moves all that follows by 987 bytes, nearly a whole chunk.
    const std::string big_value(990, 'B');
    // The header takes 4 bytes, so the key line starts at 4, 997 or 2995. In the second case its 6
    // bytes lie at 997 to 1002 and in the third at 2995 to 3000, across a multiple of 1000 both
    // times.
    for (size_t pad : { 0u, 993u, 2991u }) {
        // The bytes behind the key line number gap + 2000, so these gaps put the end of the moved
        // part on a chunk border, one byte before it and one byte after it: 2999, 3000 and 3001
        // for the middle three.
        for (size_t gap : { 0u, 1u, 999u, 1000u, 1001u, 3000u }) {
            const std::string head = "[s]\n" + filler(pad);
            const std::string key = "k=old\n";
            const std::string mid = filler(gap);
            const std::string tail = "[t]\n" + filler(1992) + "z=1\n"; // 2000 bytes
            const std::string before = head + key + mid + tail;
            // `at` is the offset of the key line and `t_at` that of the "[t]" header, which is
            // also where new lines of section s belong. For pad 993 and gap 999 they are 997 and
            // 997 + 6 + 999 = 2002.
            const size_t at = head.size(), t_at = at + key.size() + mid.size();
            const std::string after_key = before.substr(at + key.size());
            struct Big {
                const char* name;
                Edit edit;
                std::string after;
            };
            // The expected files are put together from the same pieces as the original, so
            // everything outside the edited line is compared byte for byte. The last key is cut
            // off as the 4 bytes of "z=1" and its line feed; it has nothing behind it to move.
            const Big edits[] = {
                { "shorter", set("s", "k", "o"), head + "k=o\n" + after_key },
                { "equal", set("s", "k", "new"), head + "k=new\n" + after_key },
                { "one longer", set("s", "k", "olde"), head + "k=olde\n" + after_key },
                { "much longer", set("s", "k", big_value.c_str()), head + "k=" + big_value + "\n" + after_key },
                { "deleted", delkey("s", "k"), head + after_key },
                { "new key", set("s", "n", "v"), before.substr(0, t_at) + "n=v\n" + tail },
                { "new section", set("u", "n", "v"), before + "[u]\nn=v\n" },
                { "last key", set("t", "z", big_value.c_str()),
                    before.substr(0, before.size() - 4) + "z=" + big_value + "\n" },
                { "section deleted", delsect("s"), tail },
                { "last section deleted", delsect("t"), before.substr(0, t_at) },
                { "entry added", add("s", "new entry"), before.substr(0, t_at) + "new entry\n" + tail },
            };
            for (const Big& e : edits) {
                fwtest::TempRoot root;
                const std::string path = root.file("big.ini");
                fwtest::write_file(path, before);
                EXPECT_EQ(e.edit(path.c_str()), 0) << e.name << " pad " << pad << " gap " << gap;
                // Compared as a plain condition so that a failure prints the case and its sizes
                // instead of two texts of several KiB.
                EXPECT_TRUE(fwtest::read_file(path) == e.after) << e.name << " pad " << pad << " gap " << gap;
            }
        }
    }
}

// Runs `edit` in a child process and gives its result (-1000 when the child did not exit).
int in_child(const std::function<void()>& setup, const std::function<int()>& edit)
{
    // Empties the stdio buffers first; otherwise the child would hold a copy of pending output
    // that could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // Limits, signal settings and changed user ids stay in the child and end with it. It leaves
    // through _exit, so it runs neither the destructors nor the exit handlers copied from the test
    // program.
    if (pid == 0) {
        setup();
        ::_exit(edit() & 0xFF);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1000;
    // An exit status carries only 8 bits. The signed char brings the sign back: -1 leaves as 255
    // and returns as -1, -50 as 206 and returns as -50. Results must lie within -128 to 127, which
    // also keeps them apart from -1000.
    return static_cast<signed char>(WEXITSTATUS(status));
}

// The file may not grow past its size: growing edits fail with -1 and leave the file as it was;
// edits that do not grow the file still work.
TEST(IniWriteFailures, FileSizeLimit)
{
    // The first two lines are 4 + 6 = 10 bytes, hence the substr(10) in the expected texts. The
    // 2500 bytes behind them have to be moved when a line changes its length, so a growing edit
    // that began to move them before it failed would leave traces.
    const std::string before = "[s]\nk=old\n" + repeat('x', 2500) + "\n[t]\nz=1\n";
    struct LimitCase {
        const char* name;
        Edit edit;
        int result;
        std::string after;
    };
    const LimitCase cases[] = {
        { "longer value", set("s", "k", "longer"), -1, before },
        { "new key", set("s", "n", "1"), -1, before },
        { "new section", set("u", "n", "1"), -1, before },
        { "typed value", [](const char* p) { return ini_setkey_bin(p, "s", "k", 1); }, -1, before },
        { "new entry", add("t", "e"), -1, before },
        { "new section with entry", add("u", "e"), -1, before },
        { "equal value", set("s", "k", "new"), 0, "[s]\nk=new\n" + before.substr(10) },
        { "shorter value", set("s", "k", "o"), 0, "[s]\nk=o\n" + before.substr(10) },
        { "key deleted", delkey("s", "k"), 0, "[s]\n" + before.substr(10) },
        { "section deleted", delsect("s"), 0, "[t]\nz=1\n" },
    };
    for (const LimitCase& c : cases) {
        fwtest::TempRoot root;
        const std::string path = root.file("etc/limit.ini");
        fwtest::write_file(path, before);
        // Exactly the present size, so a single additional byte is too much, while rewriting bytes
        // inside the file remains allowed.
        const rlim_t limit = before.size();
        // SIGXFSZ would end the child at the first write past the limit. Once it is ignored, the
        // write fails with EFBIG and the edit has to deal with the error. Exit code 100 tells a
        // failed setup from a result of the edit.
        const int result = in_child(
            [limit] {
                ::signal(SIGXFSZ, SIG_IGN);
                const struct rlimit rl = { limit, limit };
                if (::setrlimit(RLIMIT_FSIZE, &rl) != 0)
                    ::_exit(100);
            },
            [&] { return c.edit(path.c_str()); });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_TRUE(fwtest::read_file(path) == c.after) << c.name;
    }
    // file_ins itself, at the start of the file.
    fwtest::TempRoot root;
    const std::string path = root.file("data");
    fwtest::write_file(path, before);
    // The limit leaves room for one of the two new bytes, so the insert cannot fit but a part of
    // it could. The file must still come out unchanged.
    const int result = in_child(
        [&] {
            ::signal(SIGXFSZ, SIG_IGN);
            const struct rlimit rl = { before.size() + 1, before.size() + 1 };
            ::setrlimit(RLIMIT_FSIZE, &rl);
        },
        [&] {
            FILE* f = std::fopen(path.c_str(), "r+b");
            const int r = file_ins(f, 2, "XY");
            // -3 marks a failed close, which would mean that buffered bytes could not be written;
            // it must not pass for the expected -1.
            return std::fclose(f) == 0 ? r : -3;
        });
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(fwtest::read_file(path) == before);
}

// On a file system without fallocate (the controller's flash), the C library grows a file by
// writing a zero byte into each new block; a size limit inside the new range stops it half way.
// The insert still fails without leaving those bytes behind.
TEST(IniWriteFailures, FileSizeLimitWithoutFallocate)
{
    fwtest::TempRoot root;
    const std::string path = root.file("data");
    // 4 + 4 + 100 + 1 = 109 bytes. The insert needs 5109 and the limit set below is 2109, so the
    // file can grow for a while before it is stopped.
    const std::string before = "[s]\nk=1\n" + repeat('x', 100) + "\n";
    fwtest::write_file(path, before);
    const std::string data(5000, 'y'); // new bytes over two blocks of 4096
    const int result = in_child(
        [&] {
            // Loads the number of the system call and compares it with fallocate. On a match the
            // next instruction answers EOPNOTSUPP; otherwise the jump skips that one and the call
            // is allowed. The error makes the C library fall back to writing into the blocks
            // itself.
            struct sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fallocate, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            struct sock_fprog prog = { sizeof filter / sizeof filter[0], filter };
            // Without privileges the kernel accepts a filter only after PR_SET_NO_NEW_PRIVS, so
            // that call comes first. Code 101 is kept for this step alone, because the parent
            // turns it into a skipped test.
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
                || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
                ::_exit(101);
            ::signal(SIGXFSZ, SIG_IGN);
            const struct rlimit rl = { before.size() + 2000, before.size() + 2000 };
            if (::setrlimit(RLIMIT_FSIZE, &rl) != 0)
                ::_exit(100);
        },
        [&] {
            FILE* f = std::fopen(path.c_str(), "r+b");
            const int r = file_ins(f, static_cast<long>(data.size()), data.data());
            return std::fclose(f) == 0 ? r : -3;
        });
    // Has to come before the checks: without the filter the edit never ran, and 101 would look
    // like a wrong result.
    if (result == 101)
        GTEST_SKIP() << "system call filters are not available here (an emulator)";
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(fwtest::read_file(path) == before) << fwtest::read_file(path).size() << " bytes";
}

// A read-only file (and a read-only folder for a missing one): every edit gives -1 and nothing
// changes; lookups still work. Run without privileges, which would override the file's mode.
TEST(IniWriteFailures, ReadOnlyFile)
{
    fwtest::TempRoot root;
    const std::string before = "[s]\nk=1\na\n[t]\nz=2\n";
    const std::string path = root.file("ro/test.ini");
    const std::string locked = root.file("locked/sub/new.ini");
    const std::string locked_dir = locked.substr(0, locked.rfind('/'));
    fwtest::write_file(path, before);
    // The child runs as another user and needs search permission on each folder down to the files.
    // Without it every edit would fail for that reason and the modes under test would not matter.
    for (const std::string& dir : { root.path(), root.file("ro"), root.file("locked") })
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    // This folder can be entered and listed, but no file can be made in it. It is there to be
    // changed because root.file has already made the folders of its path.
    ASSERT_EQ(::chmod(locked_dir.c_str(), 0555), 0);
    auto unprivileged = [] {
        // The order matters: after setuid the process may no longer change its groups, so they are
        // dropped first. A test run that is not root skips this, as file modes already apply to
        // it.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(100);
    };
    // The second edit writes a value of the same length. It shows that an edit which does not grow
    // the file also reports the refused write.
    const Edit edits[] = { set("s", "k", "22"), set("s", "k", "2"), set("s", "n", "1"), set("u", "n", "1"),
        delkey("s", "k"), delsect("s"), add("s", "b"), remove("s", "a") };
    for (const Edit& e : edits) {
        // For the first path the file exists but cannot be written. For the second it is missing:
        // the setters cannot create it, and the deleting edits find nothing to open.
        EXPECT_EQ(in_child(unprivileged, [&] { return e(path.c_str()); }), -1);
        EXPECT_EQ(in_child(unprivileged, [&] { return e(locked.c_str()); }), -1);
    }
    EXPECT_EQ(fwtest::read_file(path), before);
    EXPECT_FALSE(fwtest::file_exists(locked));
    EXPECT_EQ(in_child(unprivileged,
                  [&] {
                      // The buffer is filled in the child's memory, which the parent cannot see,
                      // so the text is checked here and only a yes or no travels back as the exit
                      // code.
                      char out[8];
                      return ini_getkey(path.c_str(), "s", "k", out, sizeof out) == 0 && out[0] == '1' ? 0 : 1;
                  }),
        0);
    ::chmod(locked_dir.c_str(), 0755);
}

// A FIFO, a device and a directory at the path: every lookup and edit answers -1 at once (the
// FIFO neither blocks nor is written, the device is not read for ever) and changes nothing.
TEST(IniSpecialFiles, RefusedWithoutBlocking)
{
    fwtest::TempRoot root;
    const std::string fifo = root.file("etc/fifo.ini");
    const std::string device = root.file("etc/zero.ini");
    const std::string dir = root.file("etc/dir.ini");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // A link to the device is enough, since opening it follows the link; making a device node
    // would need privileges.
    ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const Edit ops[] = {
        [](const char* p) {
            // A failed lookup of text must leave the caller's buffer alone. -50 reports a changed
            // buffer, so it cannot be mistaken for the -1 that is expected.
            char out[16] = "unchanged";
            const int r = ini_getkey(p, "s", "k", out, sizeof out);
            return std::string(out) == "unchanged" ? r : -50;
        },
        [](const char* p) {
            // The numeric lookup behaves differently: it returns -1 and still stores the default,
            // here 7 in place of the 0 that was there.
            long out = 0;
            return ini_getkey_long(p, "s", "k", &out, 7) == -1 && out == 7 ? -1 : -50;
        },
        [](const char* p) {
            char out[16];
            return ini_getsection(p, "s", nullptr, 0, out, sizeof out);
        },
        set("s", "k", "v"),
        [](const char* p) { return ini_setkey_long(p, "s", "k", 5); },
        delkey("s", "k"),
        delsect("s"),
        add("s", "e"),
        remove("s", "e"),
    };
    // An operation that blocks or reads on without end is killed by SIGALRM after 10 seconds.
    // in_child then gives -1000 and the test fails instead of hanging.
    auto bounded = [] { ::alarm(10); };
    for (const std::string& path : { fifo, device, dir }) {
        for (size_t i = 0; i < std::size(ops); ++i)
            EXPECT_EQ(in_child(bounded, [&] { return ops[i](path.c_str()); }), -1) << path << " op " << i;
    }
    // lstat looks at the path itself and does not follow a link, so an edit that had replaced the
    // FIFO, the folder or the link with a regular file would be found out.
    struct stat st;
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(::lstat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A settings path that is a symbolic link to a file not made yet (a link into the flash
// partition): the first edit makes the file the link names, as before.
TEST(IniSpecialFiles, LinkToAMissingFileIsFollowed)
{
    fwtest::TempRoot root;
    const std::string target = root.file("flash/etc/net.ini");
    const std::string link = root.file("etc/net.ini");
    // The target does not exist yet; only its folder does. The link dangles until the edit creates
    // the file through it.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(ini_setkey(link.c_str(), "net", "ip", "10.0.0.1"), 0);
    EXPECT_EQ(fwtest::read_file(target), "[net]\nip=10.0.0.1\n");
    struct stat st;
    // The path must still be a link. An edit that put a new file in its place would leave the
    // settings outside the folder the link points to.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A stream opened for appending writes at its end whatever the position: the byte movers refuse
// it and leave the file as it was.
TEST(IniFileMoving, AppendStreamRefused)
{
    fwtest::TempRoot root;
    const std::string path = root.file("data");
    fwtest::write_file(path, "abcdef");
    // "a+" sets O_APPEND, with which the kernel moves each write to the end of the file. Moving
    // bytes in place would then add copies at the end, so both calls must refuse before they
    // write.
    FILE* f = std::fopen(path.c_str(), "a+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, 2, SEEK_SET), 0);
    EXPECT_EQ(file_ins(f, 2, "XY"), -1);
    // Puts the position back at 2, so the cut has real bytes in front of it and its -1 cannot come
    // from standing at the end.
    ASSERT_EQ(std::fseek(f, 2, SEEK_SET), 0);
    EXPECT_EQ(file_cut(f, 2), -1);
    ASSERT_EQ(std::fclose(f), 0);
    EXPECT_EQ(fwtest::read_file(path), "abcdef");
}

// An edit that creates the file and then cannot write it removes the file again and leaves the
// cause of the failure in errno.
TEST(IniWriteFailures, CreatedFileRemovedAfterFailure)
{
    fwtest::TempRoot root;
    const std::string path = root.file("etc/new.ini");
    const Edit edits[]
        = { set("s", "k", "v"), add("s", "e"), [](const char* p) { return ini_setkey_hex(p, "s", "k", 31); } };
    for (const Edit& e : edits) {
        const int result = in_child(
            [] {
                ::signal(SIGXFSZ, SIG_IGN);
                // With a limit of 0 an empty file can still be created, but no byte can be written
                // into it. That gives exactly the state after which the new file has to be
                // removed.
                const struct rlimit rl = { 0, 0 };
                if (::setrlimit(RLIMIT_FSIZE, &rl) != 0)
                    ::_exit(100);
            },
            [&] {
                // Cleared first so that an older error cannot be taken for this one. The edit must
                // keep EFBIG through its own cleanup, as closing and removing the file come after
                // the failed write.
                errno = 0;
                const int r = e(path.c_str());
                // errno belongs to the child, so both conditions are folded into one exit code. 7
                // differs from the 1 of a failed check and the 100 of a failed setup.
                return r == -1 && errno == EFBIG ? 7 : 1;
            });
        EXPECT_EQ(result, 7);
        EXPECT_FALSE(fwtest::file_exists(path));
    }
    // A file that was there stays, also when the edit fails.
    fwtest::write_file(path, "");
    // The same failure on a file that was there before, even an empty one: cleanup may only remove
    // what this edit created, not every file that ends up empty.
    EXPECT_EQ(in_child(
                  [] {
                      ::signal(SIGXFSZ, SIG_IGN);
                      const struct rlimit rl = { 0, 0 };
                      ::setrlimit(RLIMIT_FSIZE, &rl);
                  },
                  [&] { return ini_setkey(path.c_str(), "s", "k", "v"); }),
        -1);
    EXPECT_TRUE(fwtest::file_exists(path));
}

// Processes that edit one file at the same time: every key set is there afterwards, the
// sections keep their headers, and a reader meanwhile always finds an unrelated key.
TEST(IniConcurrency, ParallelEditsLoseNothing)
{
    fwtest::TempRoot root;
    const std::string path = root.file("etc/shared.ini");
    fwtest::write_file(path, "[other]\nx=1\n[list]\nkeep\n");
    constexpr int kWriters = 4, kKeys = 100;
    // Four writers add keys and a fifth process adds and removes list entries. An edit reads,
    // moves and rewrites the file, so without a lock over the whole of it two processes could work
    // from the same old state and one would undo the other.
    const std::vector<int> results = fwtest::run_concurrently(kWriters + 1, [&](int who) {
        const char* p = path.c_str();
        if (who == kWriters) { // list entries come and go; the unrelated key stays readable
            for (int j = 0; j < kKeys; ++j) {
                const std::string e = "entry" + std::to_string(j);
                char out[8];
                if (ini_setsection_string(p, "list", e.c_str()) != 0 || ini_delsection_string(p, "list", e.c_str()) != 0
                    || ini_getkey(p, "other", "x", out, sizeof out) != 0 || std::string(out) != "1")
                    return 1;
            }
            return 0;
        }
        // Writers 0 and 2 share section s0, 1 and 3 share s1, so two processes race to create each
        // header. Their keys carry the writer's number, as in p2k17, and do not collide.
        const std::string section = "s" + std::to_string(who % 2);
        for (int j = 0; j < kKeys; ++j) {
            const std::string key = "p" + std::to_string(who) + "k" + std::to_string(j);
            if (ini_setkey_long(p, section.c_str(), key.c_str(), j) != 0)
                return 1;
        }
        return 0;
    });
    EXPECT_EQ(results, std::vector<int>(kWriters + 1, 0));
    int found = 0;
    for (int who = 0; who < kWriters; ++who) {
        const std::string section = "s" + std::to_string(who % 2);
        for (int j = 0; j < kKeys; ++j) {
            const std::string key = "p" + std::to_string(who) + "k" + std::to_string(j);
            // -1 is no value that a writer stores, so a key that was lost cannot be counted as
            // found.
            long v = -1;
            if (ini_getkey_long(path.c_str(), section.c_str(), key.c_str(), &v, -1) == 0 && v == j)
                ++found;
        }
    }
    EXPECT_EQ(found, kWriters * kKeys);
    const std::string after = fwtest::read_file(path);
    // rfind with position 0 can match only at the start, which makes it a test for the beginning
    // of the text. The list has to be back to "keep" alone, with the new sections behind it.
    EXPECT_EQ(after.rfind("[other]\nx=1\n[list]\nkeep\n", 0), 0u) << after.substr(0, 80);
    // 4 original lines, 2 new headers and 400 keys make 406. A header written twice by racing
    // writers or an entry left behind would raise the count, although every key could still be
    // found.
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 4 + 2 + kWriters * kKeys);
}

// The lock's rules as another process sees them: lookups share the file with a reader that
// holds it; an edit waits until the reader lets go, then goes through.
TEST(IniConcurrency, LookupsShareTheLockEditsWaitForIt)
{
    fwtest::TempRoot root;
    const std::string path = root.file("etc/locked.ini");
    fwtest::write_file(path, "[s]\nk=1\n");
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // flock ties the lock to the open file, which a forked child shares through its copy of the
    // descriptor. The lock is released when the last copy is closed, so the child's close below
    // does not end the parent's hold.
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    EXPECT_EQ(in_child(
                  [fd] {
                      ::alarm(10);
                      ::close(fd);
                  },
                  [&] {
                      char out[8];
                      return ini_getkey(path.c_str(), "s", "k", out, sizeof out);
                  }),
        0);
    std::fflush(nullptr);
    // Forked by hand because in_child waits for its child, and here the parent must go on and
    // release the lock. The editor closes its copy of fd first; otherwise the lock would outlive
    // the parent's close and the editor would wait for itself until the alarm.
    const pid_t editor = ::fork();
    if (editor == 0) {
        ::alarm(10);
        ::close(fd); // the parent's lock is not the child's
        ::_exit(ini_setkey(path.c_str(), "s", "n", "2") == 0 ? 0 : 1);
    }
    ::usleep(300 * 1000);
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child is still running. The pause before it gave the
    // editor time to reach the lock; had it not waited there, it would have finished and its pid
    // would come back.
    EXPECT_EQ(::waitpid(editor, &status, WNOHANG), 0); // still waiting for the lock
    EXPECT_EQ(fwtest::read_file(path), "[s]\nk=1\n");
    ::close(fd); // lets go
    ASSERT_EQ(::waitpid(editor, &status, 0), editor);
    // An editor killed by its alarm did not exit normally, so this also fails when the lock was
    // never handed over.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(fwtest::read_file(path), "[s]\nk=1\nn=2\n");
}

} // namespace
