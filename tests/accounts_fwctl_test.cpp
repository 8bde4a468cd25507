// fwctl users and fwctl groups on the board root's account files: exact output, exit codes and
// file contents.
#include "firmware/accounts.h"

#include "accounts_fixtures.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

using namespace accounts_test;

namespace {

// Runs the fwctl program as a user would and pins its exit code, its exact output and the bytes it
// leaves in the account files. The fixture writes small password, shadow and group files below a
// temporary root before each test, and its fwctl helper starts the program through a shell
// command. Within a test the commands share those files, so the expectations depend on the order
// of the calls. The written files also go through the system's own checkers, which shows that
// other programs accept them.
class FwctlAccounts : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are initialised from it, and members are
    // initialised in the order of their declaration.
    fwtest::TempRoot root;
    std::string passwd = root.file("etc/passwd");
    std::string shadow = root.file("etc/shadow");
    std::string group = root.file("etc/group");

    // Runs again before each test, so an edit in one test cannot reach the next. The adm group has
    // the member daemon because grpck accepts only users whom the PC itself knows.
    void SetUp() override
    {
        fwtest::write_file(passwd, "root:x:0:0:root:/root:/bin/bash\n");
        fwtest::write_file(shadow, "root:*:19000:0:99999:7:::\n");
        fwtest::write_file(group, "root:x:0:\nadm:x:4:daemon\nusers:x:100:\n");
    }

    // Runs fwctl with the arguments; standard output and standard error go to `out`.
    int fwctl(const std::string& args, std::string* out)
    {
        // The arguments are pasted into a command line unquoted, so a test must itself quote what
        // the shell would change: '$6$salt$hash' keeps its dollar signs, and '' reaches the
        // program as an empty argument.
        return fwtest::run_command(fwtest::program_command("fwctl") + " " + args, out, true);
    }
};

} // namespace

TEST_F(FwctlAccounts, UsersAddListAndRemove)
{
    std::string out;
    EXPECT_EQ(fwctl("users add op --uid 501 --gid 100 --home /home/op --shell /bin/sh --comment Operator "
                    "--password-hash '$6$salt$hash'",
                  &out),
        0);
    EXPECT_EQ(out, "user op added (uid 501, gid 100)\n");
    EXPECT_EQ(fwctl("users add guest --uid 502 --gid 100 --home /home/guest --shell /bin/sh", &out), 0);
    // Without --password-hash the account is still created, but its shadow entry gets "!" in place
    // of a hash, which no password matches. Without --comment the user's name serves as the
    // comment.
    EXPECT_EQ(out, "user guest added (uid 502, gid 100, password locked)\n");
    EXPECT_EQ(fwtest::read_file(passwd),
        "root:x:0:0:root:/root:/bin/bash\n"
        "op:x:501:100:Operator:/home/op:/bin/sh\n"
        "guest:x:502:100:guest:/home/guest:/bin/sh\n");
    // New shadow lines get 0 as the day of the last change, while the line of root keeps its
    // 19000: adding a user appends and does not rewrite what was there.
    EXPECT_EQ(fwtest::read_file(shadow),
        "root:*:19000:0:99999:7:::\n"
        "op:$6$salt$hash:0:0:99999:7:::\n"
        "guest:!:0:0:99999:7:::\n");
    CheckResult check = pwck(passwd, shadow);
    EXPECT_EQ(check.status, 0) << check.output;

    EXPECT_EQ(fwctl("users list", &out), 0);
    // The comparison covers the padding too: the numbers are right-aligned, so the UID ends at
    // column 23 for 0 as well as for 501, and the texts after them are left-aligned.
    EXPECT_EQ(out,
        "NAME                UID    GID  HOME                 SHELL              SHADOW COMMENT\n"
        "root                  0      0  /root                /bin/bash          yes    root\n"
        "op                  501    100  /home/op             /bin/sh            yes    Operator\n"
        "guest               502    100  /home/guest          /bin/sh            yes    guest\n");
    EXPECT_EQ(fwctl("--json users list", &out), 0);
    EXPECT_EQ(out,
        "[\n"
        " {\"name\": \"root\", \"uid\": 0, \"gid\": 0, \"home\": \"/root\", \"shell\": \"/bin/bash\", \"comment\": "
        "\"root\", \"shadow\": true},\n"
        " {\"name\": \"op\", \"uid\": 501, \"gid\": 100, \"home\": \"/home/op\", \"shell\": \"/bin/sh\", \"comment\": "
        "\"Operator\", \"shadow\": true},\n"
        " {\"name\": \"guest\", \"uid\": 502, \"gid\": 100, \"home\": \"/home/guest\", \"shell\": \"/bin/sh\", "
        "\"comment\": \"guest\", \"shadow\": true}\n"
        "]\n");

    EXPECT_EQ(fwctl("users del op", &out), 0);
    EXPECT_EQ(out, "user op removed\n");
    // Removing the same user again is an error, not a silent success, and the message names the
    // file that was searched.
    EXPECT_EQ(fwctl("users del op", &out), 1);
    EXPECT_EQ(out, "fwctl: no user op in " + passwd + "\n");
    EXPECT_EQ(
        fwtest::read_file(passwd), "root:x:0:0:root:/root:/bin/bash\nguest:x:502:100:guest:/home/guest:/bin/sh\n");
    // The removal has to take the user out of both files; a shadow line left behind would have no
    // account.
    EXPECT_EQ(fwtest::read_file(shadow), "root:*:19000:0:99999:7:::\nguest:!:0:0:99999:7:::\n");
}

TEST_F(FwctlAccounts, UsersAddRefusesWhatCouldNotBeEditedLater)
{
    // Each case breaks one rule and is valid otherwise, so the message shows which check refused
    // it. The lengths sit on the edge: an empty home is one below the minimum of 1, and 50
    // characters of comment are one above the maximum of 49.
    struct Case {
        std::string args, message;
    } cases[] = {
        { "op --uid 1 --gid 1 --home /h --shell /bin/sh --password-hash Secret123",
            "fwctl: --password-hash takes a crypt hash (\"$id$salt$hash\"), never a password in clear text\n" },
        { "root --uid 1 --gid 1 --home /h --shell /bin/sh", "fwctl: user root already exists\n" },
        { "'a:b' --uid 1 --gid 1 --home /h --shell /bin/sh", "fwctl: 'a:b' cannot be a user name\n" },
        { "op --uid 1 --gid 1 --home '' --shell /bin/sh",
            "fwctl: --home must be 1 to 200 characters without ':' or line feeds\n" },
        { "op --uid 1 --gid 1 --home /h --shell '/bin/sh -x'", "fwctl: --shell must be one word\n" },
        { "op --uid 1 --gid 1 --home /h --shell /bin/sh --comment " + std::string(50, 'c'),
            "fwctl: --comment must be 1 to 49 characters without ':' or line feeds\n" },
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(fwctl("users add " + c.args, &out), 1) << c.args;
        EXPECT_EQ(out, c.message);
    }
    // The files are not reset between the cases, so one comparison after the loop shows that none
    // of the six wrote anything.
    EXPECT_EQ(fwtest::read_file(passwd), "root:x:0:0:root:/root:/bin/bash\n");
    EXPECT_EQ(fwtest::read_file(shadow), "root:*:19000:0:99999:7:::\n");
}

// Ids above 2147483647 cannot be written as the file's signed decimal numbers and read back.
TEST_F(FwctlAccounts, UsersAddRefusesIdsBeyondTheSignedRange)
{
    // 2147483648 is the first value past the limit, and 4294967295 is the largest 32-bit one,
    // which reads as -1 when taken as signed.
    for (const char* args : { "op --uid 2147483648 --gid 1 --home /h --shell /bin/sh",
             "op --uid 4294967295 --gid 1 --home /h --shell /bin/sh" }) {
        std::string out;
        EXPECT_EQ(fwctl(std::string("users add ") + args, &out), 1) << args;
        EXPECT_EQ(out, "fwctl: --uid must be 0 to 2147483647\n");
    }
    std::string out;
    EXPECT_EQ(fwctl("users add op --uid 1 --gid 2147483648 --home /h --shell /bin/sh", &out), 1);
    EXPECT_EQ(out, "fwctl: --gid must be 0 to 2147483647\n");
    EXPECT_EQ(fwtest::read_file(passwd), "root:x:0:0:root:/root:/bin/bash\n");
    // The limit itself is still accepted, for both ids at once.
    EXPECT_EQ(fwctl("users add op --uid 2147483647 --gid 2147483647 --home /h --shell /bin/sh", &out), 0);
    EXPECT_EQ(out, "user op added (uid 2147483647, gid 2147483647, password locked)\n");
    // The library's own lookup must then find the user, which shows that a line with the largest
    // ids can be read back.
    EXPECT_EQ(find_passwd_user("op", passwd.c_str()), 1);
}

// A shadow file that cannot be written: the password file goes back to its exact bytes, also
// lines a removal would rewrite (leading zeros) and an addition past the 60th line, which a
// removal cannot reach and a last line without
// its line feed.
TEST_F(FwctlAccounts, UsersAddRollsThePasswordFileBackExactly)
{
    std::string before = "root:x:0:0:root:/root:/bin/bash\nzero:x:0007:0100:Zero:/home/zero:/bin/sh\n";
    for (int i = 0; i < 50; ++i)
        before += "u" + std::to_string(i) + ":x:" + std::to_string(1000 + i) + ":100:U:/home/u:/bin/sh\n";
    for (int i = 0; i < 10; ++i) // lines with empty fields: not counted, but they take line numbers
        before += "e" + std::to_string(i) + ":x:5:5:::\n";
    before += "last:x:9:9:Last:/home/last:/bin/sh"; // no line feed
    const std::string blocked = root.file("etc/blocked-shadow");
    // A directory at the shadow path makes opening it for writing fail even for the super-user,
    // whom file modes would not stop.
    ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
    fwtest::write_file(passwd, before);
    std::string out;
    EXPECT_EQ(fwctl("users add op --uid 501 --gid 100 --home /home/op --shell /bin/sh --shadow " + blocked, &out), 1);
    EXPECT_EQ(out, "fwctl: cannot add op to " + blocked + "; the account was taken out of " + passwd + " again\n");
    // The last line had no line feed, so the new entry needed one in front of it. Going back means
    // taking out that line feed as well as the entry.
    EXPECT_TRUE(fwtest::read_file(passwd) == before);
}

TEST_F(FwctlAccounts, UsersDelReportsALineItCouldNotRemove)
{
    // The empty comment field (100::/home/op) makes this a line that the removal leaves alone. The
    // user is there all the same, so the answer must differ from the one for an unknown user.
    fwtest::write_file(passwd, "root:x:0:0:root:/root:/bin/bash\nop:x:501:100::/home/op:/bin/sh\n");
    std::string out;
    EXPECT_EQ(fwctl("users del op", &out), 1);
    EXPECT_EQ(out, "fwctl: " + passwd + " still has a line for op that this tool does not edit\n");
    EXPECT_EQ(fwtest::read_file(passwd), "root:x:0:0:root:/root:/bin/bash\nop:x:501:100::/home/op:/bin/sh\n");
}

TEST_F(FwctlAccounts, GroupsEditAndList)
{
    // A second group file that lacks adm, for the --group option and as the source of the merge
    // further down.
    const std::string other = root.file("cfg/group");
    fwtest::write_file(other, "users:x:100:\n");
    std::string out;
    EXPECT_EQ(fwctl("groups add-user adm bin", &out), 0);
    EXPECT_EQ(out, "bin added to group adm in " + group + "\n");
    EXPECT_EQ(fwctl("groups add-user adm bin", &out), 1);
    EXPECT_EQ(out, "fwctl: bin is a member of adm already\n");
    // The line for adm is copied from the system's file as it is by now, with the bin added above,
    // so the result is daemon,bin,sys.
    EXPECT_EQ(fwctl("groups add-user adm sys --group " + other, &out), 0);
    EXPECT_EQ(out, "sys added to group adm in " + other + " (group taken from the system's file)\n");
    EXPECT_EQ(fwtest::read_file(other), "users:x:100:\nadm:x:4:daemon,bin,sys\n");
    EXPECT_EQ(fwctl("groups add-user nosuch bin", &out), 1);
    EXPECT_EQ(out, "fwctl: no group nosuch in " + group + "\n");
    EXPECT_EQ(fwctl("groups add-user nosuch bin --group " + other, &out), 1);
    // With --group two files are searched, and the message names both, the given one first.
    EXPECT_EQ(out, "fwctl: no group nosuch in " + other + " or " + group + "\n");

    EXPECT_EQ(fwctl("groups del-user adm daemon", &out), 0);
    EXPECT_EQ(out, "daemon removed from group adm in " + group + "\n");
    EXPECT_EQ(fwctl("groups del-user adm daemon", &out), 1);
    EXPECT_EQ(out, "fwctl: daemon is not a member of adm\n");
    // An edited group is written again at the end of the file, so adm now stands behind users.
    EXPECT_EQ(fwtest::read_file(group), "root:x:0:\nusers:x:100:\nadm:x:4:bin\n");
    CheckResult check = grpck(group);
    EXPECT_EQ(check.status, 0) << check.output;

    // The target's own members come first and the missing ones follow in the source's order: bin,
    // then daemon and sys out of daemon,bin,sys.
    EXPECT_EQ(fwctl("groups merge adm " + other, &out), 0);
    EXPECT_EQ(out, "group adm in " + group + ": bin,daemon,sys\n");
    EXPECT_EQ(fwctl("groups merge video " + other, &out), 1);
    EXPECT_EQ(out, "fwctl: no group video in " + other + "\n");

    EXPECT_EQ(fwctl("groups list", &out), 0);
    // A group without members still gets the two spaces in front of the empty last column.
    EXPECT_EQ(out,
        "GROUP               GID  MEMBERS\n"
        "root                  0  \n"
        "users               100  \n"
        "adm                   4  bin,daemon,sys\n");
    // The merge only read this file, so its members keep their old order; a group without members
    // gives an empty JSON list.
    EXPECT_EQ(fwctl("--json groups list --group " + other, &out), 0);
    EXPECT_EQ(out,
        "[\n {\"name\": \"users\", \"gid\": 100, \"members\": []},\n"
        " {\"name\": \"adm\", \"gid\": 4, \"members\": [\"daemon\", \"bin\", \"sys\"]}\n]\n");
    // A file that cannot be opened is an error with the system's reason, not an empty list.
    EXPECT_EQ(fwctl("groups list --group " + root.path() + "/none", &out), 1);
    EXPECT_EQ(out, "fwctl: " + root.path() + "/none: No such file or directory\n");
}
