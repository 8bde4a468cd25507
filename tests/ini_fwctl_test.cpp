// fwctl ini: get, set, del and list on real files, with the exact output and exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <utility>

#include <string>
#include <vector>

#include "support/fwtest.h"

namespace {

// Single quotes make the shell take every character literally, so spaces, line breaks and brackets
// in a test argument reach the program unchanged. A single quote cannot stand inside them, so each
// one closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An
// empty string becomes '', which still counts as an argument.
std::string quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct ToolRun {
    int rc;
    std::string out, err;
};

// Runs fwctl with the given arguments; standard output and standard error apart.
ToolRun fwctl(const fwtest::TempRoot& root, const std::vector<std::string>& args)
{
    // The error file lies in the test's own root. The shell truncates it at each run, so the text
    // read back belongs to the latest command only.
    const std::string err_file = root.file("fwctl.err");
    std::string cmd = fwtest::program_command("fwctl");
    for (const std::string& a : args)
        cmd += " " + quote(a);
    ToolRun r;
    r.rc = fwtest::run_command(cmd + " 2>" + quote(err_file), &r.out);
    r.err = fwtest::read_file(err_file);
    return r;
}

class IniTool : public ::testing::Test {
protected:
    // Must stay declared before the two paths below: members are initialised in declaration order
    // and both paths are built from it. The framework makes a new fixture object for each test, so
    // tests do not share this member.
    fwtest::TempRoot root;
    const std::string file = root.file("etc/net.ini");
    // The fixture never creates this file; tests use it for the case where the path does not
    // exist.
    const std::string missing = root.file("etc/missing.ini");

    // Checks one command completely. With err left out, standard error must be empty, so a success
    // that prints a warning fails too. The last argument labels a failure, so args must not be
    // empty. The checks do not stop the test, and later calls still run on whatever state the file
    // is in.
    void expect(const std::vector<std::string>& args, int rc, const std::string& out, const std::string& err = "")
    {
        const ToolRun r = fwctl(root, args);
        EXPECT_EQ(r.rc, rc) << args.back();
        EXPECT_EQ(r.out, out) << args.back();
        EXPECT_EQ(r.err, err) << args.back();
    }
};

TEST_F(IniTool, Get)
{
    // The spaces around '=' and after the address must not show up in the output, while the quotes
    // around panel belong to the value and are printed.
    fwtest::write_file(file, "[net]\nip = 10.0.0.1 \nname=\"panel\"\n");
    expect({ "ini", "get", file, "net", "ip" }, 0, "10.0.0.1\n");
    expect({ "ini", "get", file, "net", "name" }, 0, "\"panel\"\n");
    expect({ "--json", "ini", "get", file, "net", "ip" }, 0,
        "{\"file\": \"" + file + "\", \"section\": \"net\", \"key\": \"ip\", \"value\": \"10.0.0.1\"}\n");
    // A key that is not there gives exit code 1; a file that cannot be opened gives 2. Scripts can
    // tell the two apart.
    expect({ "ini", "get", file, "net", "mask" }, 1, "", "fwctl: " + file + ": no key mask in section [net]\n");
    expect({ "ini", "get", missing, "net", "ip" }, 2, "",
        "fwctl: " + missing + ": cannot open the file: No such file or directory\n");
}

TEST_F(IniTool, SetWritesValueTexts)
{
    // The second section shows where new keys go: they must land at the end of [net], before
    // [serial], not at the end of the file.
    fwtest::write_file(file, "[net]\nip=1\n[serial]\nmode=0\n");
    expect({ "ini", "set", file, "net", "ip", "10.0.0.2" }, 0, "[net] ip=10.0.0.2\n");
    expect({ "ini", "set", file, "net", "name", "front panel", "--string" }, 0, "[net] name=\"front panel\"\n");
    // The "--" ends the options, so -12 is read as the value and not as an option.
    expect({ "ini", "set", file, "net", "count", "--long", "--", "-12" }, 0, "[net] count=-12\n");
    // Number options store a normalised text, not the one given: 0x28 is 2*16+8, stored as 40, and
    // 31 is 1*16+15, stored as 0x1F. With --bin the argument is itself a digit pattern, so 101
    // gets leading zeros and is not converted from decimal.
    expect({ "ini", "set", file, "net", "size", "0x28", "--ulong" }, 0, "[net] size=40\n");
    expect({ "ini", "set", file, "net", "mask", "31", "--hex" }, 0, "[net] mask=0x1F\n");
    expect({ "ini", "set", file, "net", "bits", "101", "--bin" }, 0, "[net] bits=00000000000000000000000000000101\n");
    expect({ "--json", "ini", "set", file, "new", "k", "v" }, 0,
        "{\"file\": \"" + file + "\", \"section\": \"new\", \"key\": \"k\", \"value\": \"v\"}\n");
    EXPECT_EQ(fwtest::read_file(file),
        "[net]\nip=10.0.0.2\nname=\"front panel\"\ncount=-12\nsize=40\n"
        "mask=0x1F\nbits=00000000000000000000000000000101\n"
        "[serial]\nmode=0\n[new]\nk=v\n");
    // A missing file is created.
    expect({ "ini", "set", missing, "s", "k", "1" }, 0, "[s] k=1\n");
    EXPECT_EQ(fwtest::read_file(missing), "[s]\nk=1\n");
}

TEST_F(IniTool, SetRejectsBadNumbers)
{
    const std::string before = "[net]\nip=1\n";
    fwtest::write_file(file, before);
    // The whole text has to be a number; the leading 1 is not accepted on its own.
    expect({ "ini", "set", file, "net", "ip", "1x", "--long" }, 2, "", "fwctl: 1x is not a signed 32-bit number\n");
    // 2147483648 is 2^31, one above the largest signed 32-bit value. Likewise 4294967296 below is
    // 2^32, one above the largest unsigned one.
    expect({ "ini", "set", file, "net", "ip", "2147483648", "--long" }, 2, "",
        "fwctl: 2147483648 is not a signed 32-bit number\n");
    expect({ "ini", "set", file, "net", "ip", "--ulong", "--", "-1" }, 2, "",
        "fwctl: -1 is not an unsigned 32-bit number\n");
    expect({ "ini", "set", file, "net", "ip", "4294967296", "--hex" }, 2, "",
        "fwctl: 4294967296 is not an unsigned 32-bit number\n");
    expect(
        { "ini", "set", file, "net", "ip", "102", "--bin" }, 2, "", "fwctl: 102 is not a pattern of binary digits\n");
    expect({ "ini", "set", file, "net", "", "1" }, 2, "", "fwctl: the key name is empty\n");
    // Two number options at once contradict each other. Only a failing exit code is required here,
    // so the wording and the exact code stay free.
    const ToolRun both = fwctl(root, { "ini", "set", file, "net", "ip", "1", "--long", "--hex" });
    EXPECT_NE(both.rc, 0);
    EXPECT_EQ(fwtest::read_file(file), before);
}

TEST_F(IniTool, DeleteKeysAndSections)
{
    // The steps build on each other: each deletion works on the file the previous one left, so
    // their order matters.
    fwtest::write_file(file, "[net]\nip=1\nmask=2\n[serial]\nmode=0\n");
    expect({ "ini", "del", file, "net", "ip" }, 0, "removed key ip from section [net]\n");
    // Deleting something absent is a success with exit code 0 and a different message, so
    // repeating a deletion does no harm.
    expect({ "ini", "del", file, "net", "ip" }, 0, "no key ip in section [net]; nothing changed\n");
    expect({ "--json", "ini", "del", file, "net", "gw" }, 0,
        "{\"file\": \"" + file + "\", \"section\": \"net\", \"key\": \"gw\", \"removed\": false}\n");
    EXPECT_EQ(fwtest::read_file(file), "[net]\nmask=2\n[serial]\nmode=0\n");
    expect({ "ini", "del", file, "net" }, 0, "removed section [net]\n");
    expect({ "ini", "del", file, "net" }, 0, "no section [net]; nothing changed\n");
    EXPECT_EQ(fwtest::read_file(file), "[serial]\nmode=0\n");
    // "*": the part before the first header, in a file with and without headers.
    expect({ "ini", "del", file, "*" }, 0, "no section [*]; nothing changed\n");
    fwtest::write_file(file, "a=1\n[serial]\nmode=0\n");
    expect({ "ini", "del", file, "*" }, 0, "removed section [*]\n");
    EXPECT_EQ(fwtest::read_file(file), "[serial]\nmode=0\n");
    // Without any header the whole file is the part before the first one, so removing it leaves no
    // text.
    fwtest::write_file(file, "a=1\nb=2\n");
    expect({ "ini", "del", file, "*" }, 0, "removed section [*]\n");
    EXPECT_EQ(fwtest::read_file(file), "");
    // Unlike set, del does not create a missing file.
    expect({ "ini", "del", missing, "net" }, 2, "",
        "fwctl: " + missing + ": cannot open the file: No such file or directory\n");
    EXPECT_FALSE(fwtest::file_exists(missing));
}

TEST_F(IniTool, ListEntryByEntry)
{
    // A blank line inside a section is an entry of its own, spaces around an entry are dropped,
    // and the repeated base is kept in its place.
    fwtest::write_file(file, "[pkgs]\nbase\n\n  tools \nbase\n[other]\nx\n[empty]\n");
    expect({ "ini", "list", file, "pkgs" }, 0, "base\n\ntools\nbase\n");
    expect({ "--json", "ini", "list", file, "pkgs" }, 0,
        "{\"file\": \"" + file + "\", \"section\": \"pkgs\", \"entries\": [\"base\", \"\", \"tools\", \"base\"]}\n");
    // A section that exists without entries is a success with no output; an unknown section gives
    // exit code 1.
    expect({ "ini", "list", file, "empty" }, 0, "");
    expect({ "ini", "list", file, "none" }, 1, "", "fwctl: " + file + ": no section [none]\n");
    // The part before the first header, also when the file is empty.
    expect({ "ini", "list", file, "*" }, 0, "");
    const std::string empty = root.file("etc/empty.ini");
    fwtest::write_file(empty, "");
    expect({ "ini", "list", empty, "*" }, 0, "");
    fwtest::write_file(empty, "a\n");
    expect({ "ini", "list", empty, "*" }, 0, "a\n");
    expect({ "ini", "list", missing, "pkgs" }, 2, "",
        "fwctl: " + missing + ": cannot open the file: No such file or directory\n");
}

// Texts that would change the file's form are refused with the reason; nothing is written.
TEST_F(IniTool, SetRefusesTextsThatChangeTheFileForm)
{
    const std::string before = "[net]\nip=1\n[serial]\nmode=0\n";
    fwtest::write_file(file, before);
    const std::string refused = "fwctl: " + file
        + ": the key could not be written: a line break in the section name, key or value, '=' in the key or '[' "
          "at its start, or ']' in the section name would change the file's form; nothing written\n";
    // Written as it stands, this value would add a second [serial] header with mode=9 below the
    // key.
    expect({ "ini", "set", file, "net", "ip", "1\n[serial]\nmode=9" }, 2, "", refused);
    // A lone carriage return counts as a line break as well.
    expect({ "ini", "set", file, "net", "ip", "1\r" }, 2, "", refused);
    expect({ "ini", "set", file, "net", "a=b", "1" }, 2, "", refused);
    expect({ "ini", "set", file, "net", "[x", "1" }, 2, "", refused);
    expect({ "ini", "set", file, "net]", "k", "1" }, 2, "", refused);
    // Quoting the value with --string does not make a line break acceptable.
    expect({ "ini", "set", file, "net", "name", "a\nb", "--string" }, 2, "", refused);
    EXPECT_EQ(fwtest::read_file(file), before);
    expect({ "ini", "set", missing, "s\n", "k", "1" }, 2, "",
        "fwctl: " + missing
            + ": the key could not be written: a line break in the section name, key or value, '=' in the key or "
              "'[' at its start, or ']' in the section name would change the file's form; nothing written\n");
    // The refusal must not leave a newly created file behind either.
    EXPECT_FALSE(fwtest::file_exists(missing));
}

// A FIFO or a folder where the file should be: every command fails at once with the reason.
TEST_F(IniTool, SpecialFilesAreRefused)
{
    const std::string fifo = root.file("etc/fifo.ini");
    // Nothing opens the other end of the FIFO, so a plain blocking open would wait forever and
    // hang the test. The setup uses ASSERT because the commands below mean nothing without these
    // two paths.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string dir = root.file("etc/dir.ini");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (const auto& [path, reason] : { std::pair{ fifo, std::string("No such device or address") },
             std::pair{ dir, std::string("Is a directory") } }) {
        expect({ "ini", "get", path, "s", "k" }, 2, "", "fwctl: " + path + ": cannot open the file: " + reason + "\n");
        expect({ "ini", "list", path, "s" }, 2, "", "fwctl: " + path + ": cannot open the file: " + reason + "\n");
        expect({ "ini", "del", path, "s" }, 2, "", "fwctl: " + path + ": cannot open the file: " + reason + "\n");
        // set reports a failed write instead of a failed open, but with the same system reason.
        expect({ "ini", "set", path, "s", "k", "1" }, 2, "",
            "fwctl: " + path + ": the key could not be written: " + reason + "\n");
    }
}

// A set that creates the file and then cannot write it (no room for a single byte) removes the
// file again and names the real cause.
TEST_F(IniTool, FailedCreationLeavesNoFile)
{
    // Standard error goes to the pipe, which the file size limit does not cover.
    std::string out;
    // With a size limit of 0 the first byte written to a file exceeds it. The system then sends
    // SIGXFSZ, which by default ends the process; the trap ignores it, the program inherits that,
    // and the write fails with an error it can report. The fwctl helper does not fit here, since
    // it sends standard error to a file, where the limit would apply to the message too.
    const int rc = fwtest::run_command(
        "{ trap '' XFSZ; ulimit -f 0; " + fwtest::program_command("fwctl") + " ini set " + quote(missing) + " s k 1; }",
        &out, true);
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(out, "fwctl: " + missing + ": the key could not be written: File too large\n");
    EXPECT_FALSE(fwtest::file_exists(missing));
}

} // namespace
