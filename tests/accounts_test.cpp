// Password and shadow files: the line reader, counting, printing, adding, removing, finding and
// copying, on fixture files with their exact expected content.
#include "firmware/accounts.h"

#include "accounts_fixtures.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

using namespace accounts_test;

namespace {

// The text holds neither ':' nor a line feed, the two characters that would make add_shadow_user
// refuse it, so it can stand unchanged in one field of a shadow line.
constexpr const char* kHash = "$6$rounds=5000$saltsalt$hash.hash";

// "u<i>:x:<1000+i>:100:User <i>:/home/u<i>:/bin/sh\n" for i in [from, to).
std::string numbered_users(int from, int to)
{
    // Because `to` is left out, ranges join without overlap: numbered_users(0, 1) +
    // numbered_users(2, 3) is the three-user list without u1. A line takes 38 bytes for a
    // one-digit user and 41 for a two-digit one; the tests that limit the file size depend on such
    // lengths.
    std::string s;
    for (int i = from; i < to; ++i)
        s += "u" + std::to_string(i) + ":x:" + std::to_string(1000 + i) + ":100:User " + std::to_string(i) + ":/home/u"
            + std::to_string(i) + ":/bin/sh\n";
    return s;
}

class PasswdFiles : public ::testing::Test {
protected:
    // Must stay the first member: the two paths below are initialised from it, and members are
    // initialised in the order of their declaration.
    fwtest::TempRoot root;
    // Only the path is set up here, the file does not exist until a test writes it. The tests for
    // missing files and for files created by an addition rely on that.
    std::string passwd = root.file("etc/passwd");
    std::string shadow = root.file("etc/shadow");
};

} // namespace

// The line reader: which lines it reads, and how a removal writes them again (read lines in
// the table's format, the others byte for byte).
TEST_F(PasswdFiles, LineReaderReadsOnlyCompleteLinesAndRemovalKeepsTheOthers)
{
    // These are the longest texts the reader still takes: 49 characters for name, password field
    // and comment, 200 for the home ("/" and 199) and 50 for the shell ("/" and 49). The cases
    // near the end of the table add one character to each in turn and expect the line to be
    // unreadable.
    const std::string n49(49, 'n'), h200 = "/" + std::string(199, 'h'), s50 = "/" + std::string(49, 's');
    // `rewritten` does two jobs: it is the text expected after a removal, and when empty it marks
    // the line as unreadable. Readable lines show what the table's format changes: "0501" and
    // "+100" come back as 501 and 100, so a leading zero does not mean octal, and blanks before an
    // id or around the shell disappear. A ':' after the shell belongs to the shell. The zero-byte
    // case gives its length, 18, since the string would otherwise end at that byte.
    struct Case {
        std::string line; // without line feed
        std::string rewritten; // "" when the reader cannot read it
    } cases[] = {
        { "op:x:501:100:Operator:/home/op:/bin/sh", "op:x:501:100:Operator:/home/op:/bin/sh\n" },
        { "op:x:0501:+100:Operator:/home/op:/bin/sh", "op:x:501:100:Operator:/home/op:/bin/sh\n" },
        { "op:x: 7:-3:Oper ator:/home/my op: /bin/sh \r", "op:x:7:-3:Oper ator:/home/my op:/bin/sh\n" },
        { "op:x:1:1:c:/h:/bin/sh:extra", "op:x:1:1:c:/h:/bin/sh:extra\n" },
        { "op:x:-2147483648:2147483647:c:/h:/s", "op:x:-2147483648:2147483647:c:/h:/s\n" },
        { n49 + ":" + n49 + ":1:1:" + n49 + ":" + h200 + ":" + s50,
            n49 + ":" + n49 + ":1:1:" + n49 + ":" + h200 + ":" + s50 + "\n" },
        { ":x:1:1:c:/h:/bin/sh", "" }, // empty name
        { "op::1:1:c:/h:/bin/sh", "" }, // empty password field
        { "op:x:1:1::/h:/bin/sh", "" }, // empty comment
        { "op:x:1:1:c::/bin/sh", "" }, // empty home
        { "op:x:1:1:c:/h:", "" }, // empty shell
        { "op:x:1:1:c:/h:   ", "" }, // shell of white space only
        { "op:x:abc:1:c:/h:/bin/sh", "" }, // id not a number
        { "op:x:5x:1:c:/h:/bin/sh", "" }, // id with trailing text
        { "op:x:1 :1:c:/h:/bin/sh", "" }, // white space after the id
        { "op:x:2147483648:1:c:/h:/bin/sh", "" }, // id out of range
        { "op:x:1:1:c:/h:/bin/sh more", "" }, // a second word after the shell
        { "op:x:1:1:c:/h", "" }, // six fields
        { "# comment line", "" }, { "", "" }, // empty line
        { n49 + "n:x:1:1:c:/h:/s", "" }, // name of 50 characters
        { "op:" + n49 + "n:1:1:c:/h:/s", "" }, // password field of 50
        { "op:x:1:1:" + n49 + "n:/h:/s", "" }, // comment of 50
        { "op:x:1:1:c:" + h200 + "h:/s", "" }, // home of 201
        { "op:x:1:1:c:/h:" + s50 + "s", "" }, // shell of 51
        { std::string("op:x:1:1:c\0d:/h:/s", 18), "" }, // a zero byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A readable second user serves both checks: the count is 2 or 1 depending on the line
        // under test alone, and removing zz forces the whole file to be written again without
        // aiming at that line.
        const std::string other = "zz:x:9:9:Z:/z:/bin/sh\n";
        fwtest::write_file(passwd, c.line + "\n" + other);
        EXPECT_EQ(get_anz_pwdentries(passwd.c_str()), c.rewritten.empty() ? 1 : 2);
        ASSERT_EQ(del_passwd_user("zz", passwd.c_str()), 0);
        // An unreadable line must come back with its own bytes, a readable one in the table's
        // format. Comparing the whole file also shows that the zz line is gone.
        EXPECT_EQ(fwtest::read_file(passwd), c.rewritten.empty() ? c.line + "\n" : c.rewritten);
    }
}

TEST_F(PasswdFiles, CountingAndPrintingPassOverLinesTheReaderCannotRead)
{
    // Two of the four lines are entries: "broken" has an empty comment and the third line is
    // blank. The last line has no line feed and still counts.
    fwtest::write_file(passwd,
        "root:x:0:0:root:/root:/bin/bash\n"
        "broken:x:1:1::/nohome:/bin/sh\n"
        "\n"
        "op:x:501:100:Operator:/home/op:/bin/sh");
    EXPECT_EQ(get_anz_pwdentries(passwd.c_str()), 2);
    // Starts at a value that print_users is not expected to return, so a call that never stored
    // its result could not pass for 0 or -1.
    int rc = -2;
    std::string out = fwtest::capture_stdout([&] { rc = print_users(passwd.c_str()); });
    EXPECT_EQ(rc, 0);
    // The index counts entries and not lines: op stands on the fourth line but is printed as
    // number 1, directly after root.
    EXPECT_EQ(out,
        "RealName[0]: root\n\t User[0]: root\n\t Pwd[0]: x\n\t UID[0]: 0\n\t GID[0]: 0\n"
        "\t Home[0]: /root\n\t Shell[0]: /bin/bash\n\n"
        "RealName[1]: Operator\n\t User[1]: op\n\t Pwd[1]: x\n\t UID[1]: 501\n"
        "\t GID[1]: 100\n\t Home[1]: /home/op\n\t Shell[1]: /bin/sh\n\n");

    const std::string missing = root.file("etc/none");
    EXPECT_EQ(get_anz_pwdentries(missing.c_str()), 0);
    out = fwtest::capture_stdout([&] { rc = print_users(missing.c_str()); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "");
}

TEST_F(PasswdFiles, CountingHasNoLimitPrintingStopsAtTheSixtiethLine)
{
    // 75 users lie well past the 60 that printing handles. Indexes start at 0, so the last one
    // printed is u59 and neither the index 60 nor the name u60 may appear.
    fwtest::write_file(passwd, numbered_users(0, 75));
    EXPECT_EQ(get_anz_pwdentries(passwd.c_str()), 75);
    std::string out = fwtest::capture_stdout([&] { EXPECT_EQ(print_users(passwd.c_str()), 0); });
    EXPECT_NE(out.find("\t User[59]: u59\n"), std::string::npos);
    EXPECT_EQ(out.find("User[60]"), std::string::npos);
    EXPECT_EQ(out.find("u60"), std::string::npos);
}

TEST_F(PasswdFiles, AddingWritesTheLineAndTheSystemReadsItBack)
{
    // The password field differs from "x" on purpose: the line expected below has "x" there, so
    // add_passwd_user must not copy the caller's text into the password file.
    PasswdSpec spec{ "op", "secret", 501, 100, "Operator", "/home/op", "/bin/sh" };
    struct passwd pw = as_passwd(spec);
    ASSERT_EQ(add_passwd_user(&pw, passwd.c_str()), 0);
    ASSERT_EQ(add_shadow_user("op", kHash, shadow.c_str()), 0);
    EXPECT_EQ(fwtest::read_file(passwd), "op:x:501:100:Operator:/home/op:/bin/sh\n");
    EXPECT_EQ(fwtest::read_file(shadow), std::string("op:") + kHash + ":0:0:99999:7:::\n");

    // Both additions have to come before this check, which is given the two files as a pair.
    CheckResult check = pwck(passwd, shadow);
    EXPECT_EQ(check.status, 0) << check.output;

    FILE* f = std::fopen(passwd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // fgetpwent hands out a record in static storage that its next call overwrites, so all fields
    // are compared before anything else is read with it.
    struct passwd* back = fgetpwent(f);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->pw_name, "op");
    EXPECT_STREQ(back->pw_passwd, "x");
    EXPECT_EQ(back->pw_uid, 501u);
    EXPECT_EQ(back->pw_gid, 100u);
    EXPECT_STREQ(back->pw_gecos, "Operator");
    EXPECT_STREQ(back->pw_dir, "/home/op");
    EXPECT_STREQ(back->pw_shell, "/bin/sh");
    std::fclose(f);
    f = std::fopen(shadow.c_str(), "r");
    ASSERT_NE(f, nullptr);
    struct spwd* sp = fgetspent(f);
    ASSERT_NE(sp, nullptr);
    EXPECT_STREQ(sp->sp_namp, "op");
    EXPECT_STREQ(sp->sp_pwdp, kHash);
    EXPECT_EQ(sp->sp_lstchg, 0);
    EXPECT_EQ(sp->sp_max, 99999);
    EXPECT_EQ(sp->sp_warn, 7);
    // The shadow line ends in empty fields. The system's reader reports an empty number as -1,
    // which is how "not set" differs from a written 0 such as the day of the last change.
    EXPECT_EQ(sp->sp_inact, -1);
    EXPECT_EQ(sp->sp_expire, -1);
    std::fclose(f);
}

// Appending to a file whose last line lacks its line feed must not run into that line (it
// would become the last user's shell).
TEST_F(PasswdFiles, AddingAfterALastLineWithoutLineFeedKeepsThatLine)
{
    // Without an added line feed the file would hold one line ending in
    // "/bin/bashop:x:501:100:Operator:/home/op:/bin/sh". The line reader allows ':' in the shell,
    // so that line would still count as root's entry and op would be missing without any error.
    fwtest::write_file(passwd, "root:x:0:0:root:/root:/bin/bash");
    fwtest::write_file(shadow, "root:*:19000:0:99999:7:::");
    PasswdSpec spec{ "op", "x", 501, 100, "Operator", "/home/op", "/bin/sh" };
    struct passwd pw = as_passwd(spec);
    ASSERT_EQ(add_passwd_user(&pw, passwd.c_str()), 0);
    ASSERT_EQ(add_shadow_user("op", "!", shadow.c_str()), 0);
    EXPECT_EQ(fwtest::read_file(passwd), "root:x:0:0:root:/root:/bin/bash\nop:x:501:100:Operator:/home/op:/bin/sh\n");
    EXPECT_EQ(fwtest::read_file(shadow), "root:*:19000:0:99999:7:::\nop:!:0:0:99999:7:::\n");
    CheckResult check = pwck(passwd, shadow);
    EXPECT_EQ(check.status, 0) << check.output;
}

TEST_F(PasswdFiles, AddingStopsAtSixtyEntries)
{
    // One place is left: 59 users and op make 60, which is accepted. The next call must return -1
    // and leave the file equal to `full`, so the limit has to be checked before anything is
    // written for good.
    fwtest::write_file(passwd, numbered_users(0, 59));
    PasswdSpec spec{ "op", "x", 501, 100, "Operator", "/home/op", "/bin/sh" };
    struct passwd pw = as_passwd(spec);
    ASSERT_EQ(add_passwd_user(&pw, passwd.c_str()), 0);
    EXPECT_EQ(get_anz_pwdentries(passwd.c_str()), 60);
    const std::string full = fwtest::read_file(passwd);
    EXPECT_EQ(full, numbered_users(0, 59) + "op:x:501:100:Operator:/home/op:/bin/sh\n");
    EXPECT_EQ(add_passwd_user(&pw, passwd.c_str()), -1);
    EXPECT_EQ(fwtest::read_file(passwd), full);
    EXPECT_EQ(add_passwd_user(nullptr, passwd.c_str()), -1);
}

// A ':' or a line feed in a field would make a different line or a further account; such an
// entry is refused and nothing is written.
TEST_F(PasswdFiles, AddingRefusesFieldsThatWouldChangeTheLinesForm)
{
    // Each entry spoils one field. The first would give "op:x:0:0:x:1:1:c:/h:/bin/sh", which reads
    // as op with user id 0 in place of 1. The last shows that adding is stricter than reading: the
    // line reader accepts a ':' in the shell, an addition does not.
    PasswdSpec specs[] = {
        { "op:x:0:0", "x", 1, 1, "c", "/h", "/bin/sh" },
        { "op\nroot2", "x", 1, 1, "c", "/h", "/bin/sh" },
        { "op", "x", 1, 1, "a:b", "/h", "/bin/sh" },
        { "op", "x", 1, 1, "c", "/h\nevil::0:0::/:/bin/sh", "/bin/sh" },
        { "op", "x", 1, 1, "c", "/h", "/bin/sh:" },
    };
    for (PasswdSpec& s : specs) {
        struct passwd pw = as_passwd(s);
        EXPECT_EQ(add_passwd_user(&pw, passwd.c_str()), -1) << s.name << s.gecos << s.home;
    }
    PasswdSpec ok{ "op", "x", 1, 1, "c", "/h", "/bin/sh" };
    struct passwd pw = as_passwd(ok);
    // Starts from an entry with no forbidden character, so the missing name is the only reason
    // left for the refusal.
    pw.pw_name = nullptr;
    EXPECT_EQ(add_passwd_user(&pw, passwd.c_str()), -1);
    EXPECT_EQ(add_shadow_user("op:", kHash, shadow.c_str()), -1);
    EXPECT_EQ(add_shadow_user("op", "pw\nroot::0:0:99999:7:::", shadow.c_str()), -1);
    EXPECT_EQ(add_shadow_user("op", "a:b", shadow.c_str()), -1);
    EXPECT_EQ(add_shadow_user(nullptr, kHash, shadow.c_str()), -1);
    EXPECT_EQ(add_shadow_user("op", nullptr, shadow.c_str()), -1);
    // Neither file existed when the test began, so their absence here covers all the refused calls
    // above at once: none of them left even an empty file.
    EXPECT_FALSE(fwtest::file_exists(passwd));
    EXPECT_FALSE(fwtest::file_exists(shadow));
}

TEST_F(PasswdFiles, AddingToAFileThatCannotBeOpenedFails)
{
    PasswdSpec spec{ "op", "x", 501, 100, "Operator", "/home/op", "/bin/sh" };
    struct passwd pw = as_passwd(spec);
    const std::string nodir = root.path() + "/missing/passwd";
    EXPECT_EQ(add_passwd_user(&pw, nodir.c_str()), -1);
    EXPECT_EQ(add_shadow_user("op", kHash, nodir.c_str()), -1);
    // Zeroing the record first ends both texts properly, so the failures below come from the path
    // and not from an unterminated name or rest.
    ShadowLine rec = {};
    std::strcpy(rec.name, "op");
    std::strcpy(rec.rest, "x:1:2:3:4:::");
    EXPECT_EQ(add_shadow_user_from_file(&rec, nodir.c_str()), -1);
    EXPECT_EQ(add_shadow_user_from_file(&rec, root.path().c_str()), -1); // a directory
    EXPECT_EQ(add_shadow_user_from_file(nullptr, shadow.c_str()), -1);
    // A failed addition must not create the parent folder to make the path usable.
    EXPECT_FALSE(fwtest::file_exists(root.path() + "/missing"));
}

// A line that cannot be written whole (the file system full) is cut off again: the file keeps
// its content and ends with its last complete line.
TEST_F(PasswdFiles, AddingThatFailsWhileWritingLeavesTheFileAsItWas)
{
    const std::string before = numbered_users(0, 3);
    fwtest::write_file(passwd, before);
    fwtest::write_file(shadow, "u0:*:0:0:99999:7:::\n");
    const std::string shadow_before = fwtest::read_file(shadow);
    // The limit is set inside the child so that it does not hold for the test process, which goes
    // on writing files. The old content is 3 x 38 = 114 bytes and the limit 124, but op's line
    // needs 39 bytes: the write can start and cannot finish, which is the state that has to be
    // undone.
    int rc = in_child([&] {
        limit_file_size(before.size() + 10);
        PasswdSpec spec{ "op", "x", 501, 100, "Operator", "/home/op", "/bin/sh" };
        struct passwd pw = as_passwd(spec);
        return add_passwd_user(&pw, passwd.c_str()) == -1 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fwtest::read_file(passwd), before);
    rc = in_child([&] {
        // The existing line has 20 bytes, so the limit is 24 and only the first four characters of
        // the new line, "op:$", would fit.
        limit_file_size(shadow_before.size() + 4);
        return add_shadow_user("op", kHash, shadow.c_str()) == -1 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fwtest::read_file(shadow), shadow_before);
}

TEST_F(PasswdFiles, RemovingDropsEveryLineOfTheUserAndKeepsTheRest)
{
    // The two op lines have different user ids and are not neighbours, so the removal must go by
    // name and must not stop at the first match.
    fwtest::write_file(passwd,
        "root:x:0:0:root:/root:/bin/bash\n"
        "op:x:501:100:Operator:/home/op:/bin/sh\n"
        "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
        "op:x:502:100:Operator again:/home/op2:/bin/sh\n");
    fwtest::write_file(shadow,
        "root:*:19000:0:99999:7:::\n"
        "op:!:19000:0:99999:7:::\n"
        "daemon:*:19000:0:99999:7:::\n"
        "op:*:1::::::\n");
    ASSERT_EQ(del_passwd_user("op", passwd.c_str()), 0);
    ASSERT_EQ(del_shadow_user("op", shadow.c_str()), 0);
    EXPECT_EQ(fwtest::read_file(passwd),
        "root:x:0:0:root:/root:/bin/bash\n"
        "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n");
    EXPECT_EQ(fwtest::read_file(shadow),
        "root:*:19000:0:99999:7:::\n"
        "daemon:*:19000:0:99999:7:::\n");
    CheckResult check = pwck(passwd, shadow);
    EXPECT_EQ(check.status, 0) << check.output;
    // Names are compared exactly.
    ASSERT_EQ(del_passwd_user("Root", passwd.c_str()), 0);
    // A name that matches no line is not an error: the answer is 0 and the entries stay. "roo" is
    // only the beginning of "root", so comparing by prefix would wrongly remove root, and the
    // count of 2 below would fail.
    ASSERT_EQ(del_passwd_user("roo", passwd.c_str()), 0);
    EXPECT_EQ(get_anz_pwdentries(passwd.c_str()), 2);
    // No temporary file stays behind.
    EXPECT_EQ(list_dir(root.path() + "/etc"), (std::vector<std::string>{ "passwd", "shadow" }));
}

TEST_F(PasswdFiles, RemovingKeepsModeAndOwnerAndWritesThroughALink)
{
    fwtest::write_file(passwd, numbered_users(0, 3));
    fwtest::write_file(shadow, "u0:*:1::::::\nu1:*:1::::::\n");
    ASSERT_EQ(::chmod(shadow.c_str(), 0640), 0);
    const bool root_user = ::geteuid() == 0;
    // Only the super-user can give a file to another owner. Other callers still compare owner and
    // group before and after, but with their own ids.
    if (root_user) {
        ASSERT_EQ(::chown(shadow.c_str(), 1234, 42), 0);
    }
    // Taken after chmod and chown, since this is the state the replaced file has to show again.
    struct stat before;
    ASSERT_EQ(::stat(shadow.c_str(), &before), 0);
    ASSERT_EQ(del_shadow_user("u0", shadow.c_str()), 0);
    struct stat after;
    ASSERT_EQ(::stat(shadow.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (root_user) {
        EXPECT_EQ(after.st_uid, 1234u);
        EXPECT_EQ(after.st_gid, 42u);
    }
    EXPECT_NE(after.st_ino, before.st_ino); // replaced, not rewritten in place
    EXPECT_EQ(fwtest::read_file(shadow), "u1:*:1::::::\n");

    const std::string link = root.file("cfg/passwd");
    // The link and its target lie in different folders. Replacing the path as given would turn the
    // link into a plain file and leave u1 in etc/passwd, so the removal has to work on the target.
    ASSERT_EQ(::symlink(passwd.c_str(), link.c_str()), 0);
    ASSERT_EQ(del_passwd_user("u1", link.c_str()), 0);
    struct stat lst;
    // lstat looks at the link itself; stat would follow it and report the plain file behind it in
    // either case.
    ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_EQ(fwtest::read_file(passwd),
        "u0:x:1000:100:User 0:/home/u0:/bin/sh\n"
        "u2:x:1002:100:User 2:/home/u2:/bin/sh\n");
    EXPECT_EQ(list_dir(root.path() + "/etc"), (std::vector<std::string>{ "passwd", "shadow" }));
}

TEST_F(PasswdFiles, RemovingFromAFileThatCannotBeOpenedCreatesNothing)
{
    // Unlike an addition, a removal must not create the file it is given. The listing of etc at
    // the end would show a new file or a leftover temporary one.
    EXPECT_EQ(del_passwd_user("op", passwd.c_str()), -1);
    EXPECT_EQ(del_shadow_user("op", shadow.c_str()), -1);
    EXPECT_EQ(del_passwd_user("op", root.path().c_str()), -1); // a directory
    EXPECT_EQ(del_passwd_user(nullptr, passwd.c_str()), -1);
    EXPECT_EQ(list_dir(root.path() + "/etc"), std::vector<std::string>{});
}

// Past the 60th line nothing is an entry: the lines stay as they are, the user's too.
TEST_F(PasswdFiles, RemovingFromALongFileCopiesTheLinesPastTheSixtieth)
{
    std::string lines = numbered_users(0, 60) + "u3:x:5:5:again:/h:/bin/sh\n" + numbered_users(60, 64);
    // The first "u10:" in the text is the start of that user's own line, so the duplicate goes in
    // between u9 and u10. Its id "0003" keeps it readable, so it counts as an entry of u3.
    lines.insert(lines.find("u10:"), "u3:x:0003:100:dup:/h:/bin/sh\n"); // line 11
    fwtest::write_file(passwd, lines);
    ASSERT_EQ(del_passwd_user("u3", passwd.c_str()), 0);
    // Lines 1 to 60 were the table (u0 to u58 and the duplicate: u3 twice gone), the rest stays.
    const std::string expected
        = numbered_users(0, 3) + numbered_users(4, 60) + "u3:x:5:5:again:/h:/bin/sh\n" + numbered_users(60, 64);
    EXPECT_EQ(fwtest::read_file(passwd), expected);

    std::string shadow_lines;
    for (int i = 0; i < 62; ++i)
        shadow_lines += "s" + std::to_string(i % 61) + ":*:1::::::\n"; // s0 again on line 62
    fwtest::write_file(shadow, shadow_lines);
    ASSERT_EQ(del_shadow_user("s0", shadow.c_str()), 0);
    EXPECT_EQ(fwtest::read_file(shadow), shadow_lines.substr(shadow_lines.find('\n') + 1));
}

TEST_F(PasswdFiles, RemovingKeepsUnreadableLinesInPlace)
{
    // The op line with the empty comment has the right name but is no entry, so removing op leaves
    // it there and drops only the readable one. The last line is readable, so it is written in the
    // table's format and gains the line feed it lacked.
    const std::string text = "root:x:0:0:root:/root:/bin/bash\n"
                             "op:x:501:100::/home/op:/bin/sh\n" // empty comment: not an entry
                             "  \n"
                             "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                             "op:x:501:100:Operator:/home/op:/bin/sh\n"
                             "+::::::\n"
                             "last:x:9:9:last line without feed:/l:/bin/sh";
    fwtest::write_file(passwd, text);
    ASSERT_EQ(del_passwd_user("op", passwd.c_str()), 0);
    EXPECT_EQ(fwtest::read_file(passwd),
        "root:x:0:0:root:/root:/bin/bash\n"
        "op:x:501:100::/home/op:/bin/sh\n"
        "  \n"
        "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
        "+::::::\n"
        "last:x:9:9:last line without feed:/l:/bin/sh\n");
    // Lines without a name, with white space or with nothing after the ':' must survive in their
    // places. The rests of 200 and 199 characters must come back whole and not cut at some
    // buffer's size. The second "a" line has to go as well as the first.
    const std::string sh = "a:*:1::::::\n:nameless\nb:has white space\nc:\n" + std::string("d:") + std::string(200, 'r')
        + "\ne:" + std::string(199, 'r') + "\na:again\n";
    fwtest::write_file(shadow, sh);
    ASSERT_EQ(del_shadow_user("a", shadow.c_str()), 0);
    EXPECT_EQ(fwtest::read_file(shadow),
        ":nameless\nb:has white space\nc:\nd:" + std::string(200, 'r') + "\ne:" + std::string(199, 'r') + "\n");
}

// The new content goes to a temporary file first: a write that fails half-way leaves the
// original as it was and no temporary file.
TEST_F(PasswdFiles, RemovalThatFailsWhileWritingLeavesTheOriginalIntact)
{
    // The 20 users take 10 x 38 + 10 x 41 = 790 bytes, 752 without u5. The limit of 200 therefore
    // stops the new content after about five lines, at a point where writing straight into the
    // original would have lost most of it.
    const std::string before = numbered_users(0, 20);
    fwtest::write_file(passwd, before);
    int rc = in_child([&] {
        limit_file_size(200);
        return del_passwd_user("u5", passwd.c_str()) == -1 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fwtest::read_file(passwd), before);
    EXPECT_EQ(list_dir(root.path() + "/etc"), std::vector<std::string>{ "passwd" });
}

// Without the rights of the super-user: no temporary file in a directory that may not be
// written, and no replacing of a file that may not be written.
// A folder that takes no new file, with a file its user may write: the removal rewrites the
// file in place and leaves nothing else behind. A file that may not be written stays as it was.
TEST_F(PasswdFiles, RemovalInAFolderWithoutWriteRightRewritesInPlace)
{
    const std::string dir = root.path() + "/locked";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    // The child gives up its identity below and still has to pass through this folder to reach
    // both files.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const std::string in_locked = dir + "/passwd";
    const std::string before = numbered_users(0, 3);
    fwtest::write_file(in_locked, before);
    ASSERT_EQ(::chmod(in_locked.c_str(), 0666), 0);

    const std::string open_dir = root.path() + "/open";
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, so the right to write for everybody has to be set once
    // more with chmod.
    ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
    const std::string read_only = open_dir + "/shadow";
    fwtest::write_file(read_only, "u0:*:1::::::\nu1:*:1::::::\n");
    // The folder is open to all, so replacing the file by a new one would be possible even though
    // the file itself is read-only. The removal must still answer -1: the rights of the file
    // decide.
    ASSERT_EQ(::chmod(read_only.c_str(), 0444), 0);

    struct stat st_before;
    ASSERT_EQ(::stat(in_locked.c_str(), &st_before), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0); // also for a caller who is not root
    // The change of user happens in the child so that the test process keeps its own rights for
    // the checks and the clean-up. The results 2, 3 and 4 tell which step failed.
    int rc = in_child([&] {
        if (!become_nobody())
            return 2;
        if (del_passwd_user("u1", in_locked.c_str()) != 0)
            return 3;
        return del_shadow_user("u1", read_only.c_str()) == -1 ? 0 : 4;
    });
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fwtest::read_file(in_locked), numbered_users(0, 1) + numbered_users(2, 3));
    struct stat st_after;
    ASSERT_EQ(::stat(in_locked.c_str(), &st_after), 0);
    EXPECT_EQ(st_after.st_ino, st_before.st_ino); // the same file, rewritten
    EXPECT_EQ(st_after.st_mode, st_before.st_mode);
    EXPECT_EQ(fwtest::read_file(read_only), "u0:*:1::::::\nu1:*:1::::::\n");
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{ "passwd" });
    EXPECT_EQ(list_dir(open_dir), std::vector<std::string>{ "shadow" });
}

TEST_F(PasswdFiles, FindingAndCopyingGoThroughTheSystemReader)
{
    // Two readers with different rules meet here: finding and copying accept the user with empty
    // fields, counting does not. The same file therefore has three records for get_passwd_users
    // and two for get_anz_pwdentries.
    fwtest::write_file(passwd,
        "root:x:0:0:root:/root:/bin/bash\n"
        "empty:x:7:7:::\n" // empty fields: the system's reader takes it
        "op:x:501:100:Operator:/home/op:/bin/sh\n");
    EXPECT_EQ(find_passwd_user("empty", passwd.c_str()), 1);
    EXPECT_EQ(find_passwd_user("op", passwd.c_str()), 1);
    EXPECT_EQ(find_passwd_user("Op", passwd.c_str()), 0);
    EXPECT_EQ(find_passwd_user("op", root.file("etc/none").c_str()), 0);
    EXPECT_EQ(get_anz_pwdentries(passwd.c_str()), 2);

    // The array has exactly the 60 places that get_passwd_users may fill, so with the 65 users
    // written later a missing limit would write past its end.
    struct passwd records[60] = {};
    ASSERT_EQ(get_passwd_users(passwd.c_str(), records), 3);
    EXPECT_STREQ(records[1].pw_name, "empty");
    EXPECT_STREQ(records[1].pw_gecos, "");
    EXPECT_STREQ(records[1].pw_shell, "");
    EXPECT_STREQ(records[2].pw_name, "op");
    EXPECT_STREQ(records[2].pw_passwd, "x");
    EXPECT_EQ(records[2].pw_uid, 501u);
    EXPECT_EQ(records[2].pw_gid, 100u);
    EXPECT_STREQ(records[2].pw_gecos, "Operator");
    EXPECT_STREQ(records[2].pw_dir, "/home/op");
    EXPECT_STREQ(records[2].pw_shell, "/bin/sh");
    // The records own their texts, so they are released here before the array is filled again.
    for (int i = 0; i < 3; ++i)
        free_passwd(records[i]);

    fwtest::write_file(passwd, numbered_users(0, 65));
    ASSERT_EQ(get_passwd_users(passwd.c_str(), records), 60);
    EXPECT_STREQ(records[59].pw_name, "u59");
    EXPECT_EQ(records[59].pw_uid, 1059u);
    for (auto& r : records)
        free_passwd(r);
    EXPECT_EQ(get_passwd_users(root.file("etc/none").c_str(), records), 0);
    // records[0] held u0 until the loop above released it. A null name shows that no pointer to
    // released memory is left behind, and that the missing file put nothing there.
    EXPECT_EQ(records[0].pw_name, nullptr);
}

TEST(Passwd, DeepCopyOwnsEveryText)
{
    PasswdSpec spec{ "op", "x", 501, 100, "Operator", "/home/op", "/bin/sh" };
    struct passwd src = as_passwd(spec);
    struct passwd dst = {};
    ASSERT_EQ(memcpy_passwd_mlv(&dst, &src), 0);
    // Equal text at a different address is what proves a deep copy. Copying the struct alone would
    // pass the text comparison but leave both records pointing to the same memory, which
    // free_passwd would then release under the source.
    for (auto [copy, orig] : { std::pair{ dst.pw_name, src.pw_name }, { dst.pw_passwd, src.pw_passwd },
             { dst.pw_gecos, src.pw_gecos }, { dst.pw_dir, src.pw_dir }, { dst.pw_shell, src.pw_shell } }) {
        EXPECT_NE(copy, orig);
        EXPECT_STREQ(copy, orig);
    }
    EXPECT_EQ(dst.pw_uid, 501u);
    EXPECT_EQ(dst.pw_gid, 100u);
    free_passwd(dst);
    EXPECT_EQ(memcpy_passwd_mlv(nullptr, &src), 1);
    EXPECT_EQ(memcpy_passwd_mlv(&dst, nullptr), 1);
}

TEST(Shadow, RecordOfTheProcessIsOverwrittenByEachCall)
{
    const char* name = "op";
    const char* pw = kHash;
    struct spwd* sp = pwd_to_spwd(name, pw);
    ASSERT_NE(sp, nullptr);
    // As the record only points to the caller's texts, these must live at least as long as the
    // record is used.
    EXPECT_EQ(sp->sp_namp, name); // the texts themselves, not copies
    EXPECT_EQ(sp->sp_pwdp, pw);
    EXPECT_EQ(sp->sp_lstchg, 0);
    EXPECT_EQ(sp->sp_min, 0);
    EXPECT_EQ(sp->sp_max, 99999);
    EXPECT_EQ(sp->sp_warn, 7);
    EXPECT_EQ(sp->sp_inact, -1);
    EXPECT_EQ(sp->sp_expire, -1);
    EXPECT_EQ(sp->sp_flag, ~0UL);
    const char* other = "bob";
    // The second call returns the same address and changes what `sp` shows, so a caller must be
    // done with one result before asking for the next.
    EXPECT_EQ(pwd_to_spwd(other, "!"), sp);
    EXPECT_EQ(sp->sp_namp, other);
}

TEST_F(PasswdFiles, ShadowLinesAreListedFoundAndAppended)
{
    // The part after the name is 20 + 86 + 19 = 125 characters long, too much for a ShadowLine. It
    // is there to show that finding a user does not depend on the line fitting a record.
    const std::string sha512 = "$6$0123456789abcdef$" + std::string(86, 'h') + ":19000:0:99999:7:::";
    std::string text = "root:*:19000:0:99999:7:::\n"
                       "long:"
        + sha512
        + "\n"
          "\n"
          "op: !:1::::::  \n";
    for (int i = 0; i < 56; ++i)
        text += "f" + std::to_string(i) + ":*\n";
    text += "late:*:1::::::\n"; // line 61
    fwtest::write_file(shadow, text);

    ShadowLine records[60];
    // The fill value shows which bytes a call writes: the unused part of a filled record must be
    // zero, while record 58, past the last result, must keep the fill.
    std::memset(records, 0x5a, sizeof records);
    ASSERT_EQ(get_shadow_users(shadow.c_str(), records), 58);
    EXPECT_STREQ(records[0].name, "root");
    EXPECT_STREQ(records[0].rest, "*:19000:0:99999:7:::");
    EXPECT_STREQ(records[1].name, "op"); // the long line does not fit a record
    EXPECT_STREQ(records[1].rest, "!:1::::::");
    EXPECT_EQ(std::string(records[1].rest, sizeof records[1].rest),
        "!:1::::::" + std::string(sizeof records[1].rest - 9, '\0'));
    EXPECT_STREQ(records[57].name, "f55");
    EXPECT_EQ(static_cast<unsigned char>(records[58].name[0]), 0x5a);

    EXPECT_EQ(find_shadow_user("long", shadow.c_str()), 1);
    EXPECT_EQ(find_shadow_user("op", shadow.c_str()), 1);
    EXPECT_EQ(find_shadow_user("f55", shadow.c_str()), 1);
    EXPECT_EQ(find_shadow_user("late", shadow.c_str()), 0);
    EXPECT_EQ(find_shadow_user("OP", shadow.c_str()), 0);

    // Filling again serves two checks: reading a missing file must leave the array untouched, and
    // the name without a terminating zero is then offered to add_shadow_user_from_file, which has
    // to refuse it.
    std::memset(records, 0x5a, sizeof records);
    EXPECT_EQ(get_shadow_users(root.file("etc/none").c_str(), records), 0);
    EXPECT_EQ(static_cast<unsigned char>(records[0].name[0]), 0x5a);
    EXPECT_EQ(find_shadow_user("root", root.file("etc/none").c_str()), 0);

    const std::string copy = root.file("etc/shadow.copy");
    ASSERT_EQ(add_shadow_user_from_file(&records[0], copy.c_str()), -1); // not zero-terminated
    // Reads the records anew, since the fill had destroyed them. Copying op then gives
    // "op:!:1::::::": the blanks around its rest were dropped when it was read.
    ASSERT_EQ(get_shadow_users(shadow.c_str(), records), 58);
    ASSERT_EQ(add_shadow_user_from_file(&records[0], copy.c_str()), 0);
    ASSERT_EQ(add_shadow_user_from_file(&records[1], copy.c_str()), 0);
    EXPECT_EQ(fwtest::read_file(copy), "root:*:19000:0:99999:7:::\nop:!:1::::::\n");
}

namespace {

// A shadow file that an addition creates is readable by its owner only; a password file that
// one creates is readable by all, as password files are.
TEST(AccountFiles, CreatedShadowFileIsPrivate)
{
    fwtest::TempRoot root;
    std::string shadow = root.file("etc/shadow"), passwd = root.file("etc/passwd");
    // With the mask cleared, the modes seen below are exactly those the additions ask for; a mask
    // of 022 would show the password file as 0644. The mask belongs to the whole process, so the
    // calls up to its restoring use EXPECT: a failing ASSERT would leave the test early and later
    // tests would run with mask 0.
    mode_t old = ::umask(0);
    EXPECT_EQ(add_shadow_user("op", kHash, shadow.c_str()), 0);
    ShadowLine line{};
    std::snprintf(line.name, sizeof line.name, "%s", "guest");
    std::snprintf(line.rest, sizeof line.rest, "%s", "!:0:0:99999:7:::");
    std::string shadow2 = root.file("etc/shadow2");
    EXPECT_EQ(add_shadow_user_from_file(&line, shadow2.c_str()), 0);
    struct passwd pw { };
    pw.pw_name = const_cast<char*>("op");
    pw.pw_passwd = const_cast<char*>("x");
    pw.pw_uid = 501;
    pw.pw_gid = 100;
    pw.pw_gecos = const_cast<char*>("Operator");
    pw.pw_dir = const_cast<char*>("/home/op");
    pw.pw_shell = const_cast<char*>("/bin/sh");
    EXPECT_EQ(add_passwd_user(&pw, passwd.c_str()), 0);
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(shadow.c_str(), &st), 0);
    // The mask 07777 cuts off the file type that st_mode also holds and keeps the permission and
    // special bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(shadow2.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(passwd.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

} // namespace
