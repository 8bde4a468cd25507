// Group files: finding and copying groups, writing group lines, removing groups, editing and
// merging member lists, membership in a table, on fixture files with their exact content.
#include "firmware/accounts.h"

#include "accounts_fixtures.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using namespace accounts_test;

namespace {

// Calls the group functions directly on fixture files and compares return values, printed messages
// and the exact bytes left behind. An edit of a member list finds the group, takes its old line
// out and appends the new one, so most expectations show the group at the end of the file.
// Failures are provoked by names that would break a line, by lines the removal cannot read, and by
// child processes with a file size limit; the file must then be as it was. The last tests cover
// the copies handed to the caller and membership in a table.
class GroupFiles : public ::testing::Test {
protected:
    fwtest::TempRoot root;
    std::string group = root.file("cfg/group");
    std::string system_group = root.file("etc/group"); // the system file, below the board root

    // What fn printed on standard output.
    template <class F> std::string printed(F&& fn) { return fwtest::capture_stdout(std::forward<F>(fn)); }
};

// "g<i>:x:<2000+i>:\n" for i in [from, to).
std::string numbered_groups(int from, int to)
{
    // The range is half open, so neighbouring ranges join without a gap: (1, 60) followed by (60,
    // 63) gives g1 to g62. With four-digit ids a line for g0 to g9 is 11 bytes long, which the
    // tests with size limits rely on.
    std::string s;
    for (int i = from; i < to; ++i)
        s += "g" + std::to_string(i) + ":x:" + std::to_string(2000 + i) + ":\n";
    return s;
}

// Reads every group of a file with the system library's reader: "name:gid:members" lines.
std::string read_back(const std::string& path)
{
    std::string s;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return "(cannot open)";
    // fgetgrent hands out the same storage on each call, so a group is turned into text before the
    // next one is read.
    while (struct group* g = fgetgrent(f))
        s += std::string(g->gr_name) + ":" + std::to_string(g->gr_gid) + ":" + members(*g) + "\n";
    std::fclose(f);
    return s;
}

} // namespace

TEST_F(GroupFiles, AddingAMemberMovesTheGroupToTheEnd)
{
    fwtest::write_file(group, "root:x:0:\nadm:x:4:alice\nusers:x:100:\n");
    // Starts at -1, so a call that never ran cannot pass for the success value 0.
    int rc = -1;
    // A successful edit prints nothing; "Group not set" is kept for lines that could not be
    // written.
    EXPECT_EQ(printed([&] { rc = add_to_group("adm", "bob", group.c_str()); }), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fwtest::read_file(group), "root:x:0:\nusers:x:100:\nadm:x:4:alice,bob\n");
    EXPECT_EQ(read_back(group), "root:0:\nusers:100:\nadm:4:alice,bob\n");
    // The directory must hold only the group file afterwards: no working copy may stay behind.
    EXPECT_EQ(list_dir(root.path() + "/cfg"), std::vector<std::string>{ "group" });

    // Already a member: nothing changes.
    EXPECT_EQ(add_to_group("adm", "bob", group.c_str()), 1);
    EXPECT_EQ(add_to_group("adm", "alice", group.c_str()), 1);
    EXPECT_EQ(fwtest::read_file(group), "root:x:0:\nusers:x:100:\nadm:x:4:alice,bob\n");
    EXPECT_EQ(add_to_group("nosuch", "bob", group.c_str()), 1);
    // Null arguments give the same 1 as an unknown group and leave the file alone.
    EXPECT_EQ(add_to_group(nullptr, "bob", group.c_str()), 1);
    EXPECT_EQ(add_to_group("adm", nullptr, group.c_str()), 1);
    EXPECT_EQ(add_to_group("adm", "bob", nullptr), 1);
    EXPECT_EQ(fwtest::read_file(group), "root:x:0:\nusers:x:100:\nadm:x:4:alice,bob\n");
}

TEST_F(GroupFiles, WrittenGroupFilesPassTheSystemChecker)
{
    // The members are users that exist on the PC, as the checker demands. Each edit moves its
    // group to the end: adm goes behind users, then users behind adm, then adm last again, and sys
    // is dropped. That leaves root, users, adm.
    fwtest::write_file(group, "root:x:0:\nadm:x:4:daemon\nsys:x:3:\nusers:x:100:\n");
    ASSERT_EQ(add_to_group("adm", "bin", group.c_str()), 0);
    ASSERT_EQ(add_to_group("users", "root", group.c_str()), 0);
    ASSERT_EQ(del_from_group("adm", "daemon", group.c_str()), 0);
    ASSERT_EQ(del_group_entry("sys", group.c_str()), 0);
    EXPECT_EQ(fwtest::read_file(group), "root:x:0:\nusers:x:100:root\nadm:x:4:bin\n");
    CheckResult check = grpck(group);
    EXPECT_EQ(check.status, 0) << check.output;
}

TEST_F(GroupFiles, RemovingAMemberRewritesTheGroupAtTheEnd)
{
    fwtest::write_file(group, "adm:x:4:alice,bob,carol,bob\nusers:x:100:\n");
    // Only the first bob goes; a name listed twice needs a second call.
    EXPECT_EQ(del_from_group("adm", "bob", group.c_str()), 0);
    EXPECT_EQ(fwtest::read_file(group), "users:x:100:\nadm:x:4:alice,carol,bob\n");
    // A user who is not a member: the line still moves to the end.
    fwtest::write_file(group, "adm:x:4:alice\nusers:x:100:\n");
    EXPECT_EQ(del_from_group("adm", "zoe", group.c_str()), 0);
    EXPECT_EQ(fwtest::read_file(group), "users:x:100:\nadm:x:4:alice\n");
    // Taking out the last member keeps the group, with an empty list after the last colon.
    EXPECT_EQ(del_from_group("adm", "alice", group.c_str()), 0);
    EXPECT_EQ(fwtest::read_file(group), "users:x:100:\nadm:x:4:\n");
    EXPECT_EQ(del_from_group("nosuch", "alice", group.c_str()), 1);
    EXPECT_EQ(del_from_group("adm", "alice", root.file("cfg/none").c_str()), 1);
    EXPECT_EQ(del_from_group(nullptr, "alice", group.c_str()), 1);
    EXPECT_EQ(fwtest::read_file(group), "users:x:100:\nadm:x:4:\n");
}

// A group the file lacks is taken from the system's group file (below the board root).
TEST_F(GroupFiles, AddingFallsBackToTheSystemGroupFile)
{
    fwtest::write_file(system_group, "root:x:0:\ndialout:x:20:alice,carol\n");
    fwtest::write_file(group, "users:x:100:\n");
    EXPECT_EQ(add_to_group("dialout", "bob", group.c_str()), 0);
    EXPECT_EQ(fwtest::read_file(group), "users:x:100:\ndialout:x:20:alice,carol,bob\n");
    // The system's file is only read: the group's line is copied with its members and bob is added
    // to the copy alone.
    EXPECT_EQ(fwtest::read_file(system_group), "root:x:0:\ndialout:x:20:alice,carol\n");

    // A missing file is created with the group's line.
    const std::string fresh = root.file("cfg/fresh");
    EXPECT_EQ(add_to_group("root", "bob", fresh.c_str()), 0);
    EXPECT_EQ(fwtest::read_file(fresh), "root:x:0:bob\n");

    // In neither file: nothing is written.
    EXPECT_EQ(add_to_group("audio", "bob", group.c_str()), 1);
    EXPECT_EQ(fwtest::read_file(group), "users:x:100:\ndialout:x:20:alice,carol,bob\n");
    EXPECT_EQ(add_to_group("audio", "bob", root.file("cfg/other").c_str()), 1);
    // A failed call must not leave an empty file where there was none.
    EXPECT_FALSE(fwtest::file_exists(root.path() + "/cfg/other"));
}

TEST(Group, PutgrentWritesTheSystemsLineFormat)
{
    // Arrays rather than literals, because the fields of struct group are pointers to non-const
    // characters.
    char name[] = "adm", pw[] = "x", alice[] = "alice", bob[] = "bob";
    char* two[] = { alice, bob, nullptr };
    char* none[] = { nullptr };
    // A null member array must give the same line as an array that holds only the end mark.
    struct Case {
        char** mem;
        const char* line;
    } cases[] = { { two, "adm:x:4:alice,bob\n" }, { none, "adm:x:4:\n" }, { nullptr, "adm:x:4:\n" } };
    for (const Case& c : cases) {
        struct group g = { name, pw, 4, c.mem };
        char buf[64] = {};
        FILE* f = fmemopen(buf, sizeof buf, "w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(putgrent(&g, f), 0);
        // The stream is buffered, so the text is sure to be in buf only after it is closed.
        std::fclose(f);
        EXPECT_STREQ(buf, c.line);
    }
    // This id does not fit a signed 32-bit number: printed as one it would come out as -294967296.
    struct group big = { name, pw, 4000000000u, two };
    char buf[64] = {};
    FILE* f = fmemopen(buf, sizeof buf, "w");
    EXPECT_EQ(putgrent(&big, f), 0);
    std::fclose(f);
    EXPECT_STREQ(buf, "adm:x:4000000000:alice,bob\n");

    struct group g = { name, pw, 4, two };
    // errno is cleared first, so the EINVAL below can only come from this call.
    errno = 0;
    EXPECT_EQ(putgrent(&g, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(putgrent(nullptr, stdout), -1);
    EXPECT_EQ(errno, EINVAL);

    // Fields that would change the line's form are refused before anything is written.
    char colon[] = "a:b", comma[] = "a,b", feed[] = "a\nroot::0:";
    char* bad_member[] = { alice, comma, nullptr };
    char* feed_member[] = { feed, nullptr };
    // One bad field per entry: a colon in the name, a colon in the password, a comma in a member,
    // a line feed in a member, and no name at all. The comma comes second in its list, so the
    // members have to be checked before the first is written.
    struct group refused[] = { { colon, pw, 4, two }, { name, colon, 4, two }, { name, pw, 4, bad_member },
        { name, pw, 4, feed_member }, { nullptr, pw, 4, two } };
    for (struct group& r : refused) {
        char out[64] = {};
        FILE* s = fmemopen(out, sizeof out, "w");
        errno = 0;
        EXPECT_EQ(putgrent(&r, s), -1);
        EXPECT_EQ(errno, EINVAL);
        std::fclose(s);
        // An empty buffer shows that no part of the line went out before the refusal.
        EXPECT_STREQ(out, "");
    }

    // A stream that cannot be written.
    FILE* ro = std::fopen("/dev/null", "r");
    ASSERT_NE(ro, nullptr);
    // The group is valid here, so the -1 has to come from writing to a stream opened for reading
    // only.
    EXPECT_EQ(putgrent(&g, ro), -1);
    std::fclose(ro);
}

TEST_F(GroupFiles, SettingAppendsTheLine)
{
    char name[] = "video", pw[] = "x", m1[] = "root";
    char* mem[] = { m1, nullptr };
    struct group g = { name, pw, 44, mem };
    fwtest::write_file(group, "users:x:100:");
    // Success is shown by getting the caller's own pointer back, not a copy.
    EXPECT_EQ(set_group_entry(&g, group.c_str()), &g);
    // The last line had no line feed: it gets one, so the new line does not run into it.
    EXPECT_EQ(fwtest::read_file(group), "users:x:100:\nvideo:x:44:root\n");
    fwtest::write_file(group, "users:x:100:\n");
    EXPECT_EQ(set_group_entry(&g, group.c_str()), &g);
    EXPECT_EQ(fwtest::read_file(group), "users:x:100:\nvideo:x:44:root\n");
    EXPECT_EQ(set_group_entry(nullptr, group.c_str()), nullptr);
    // Null comes back when there is no group or when the file cannot be opened, here because its
    // directory is missing.
    EXPECT_EQ(set_group_entry(&g, (root.path() + "/missing/group").c_str()), nullptr);

    // A line that cannot be written: the message, and the pointer all the same.
    char comma[] = "a,b";
    char* bad[] = { comma, nullptr };
    struct group refused = { name, pw, 44, bad };
    struct group* result = nullptr;
    // The returned pointer does not tell that writing failed; only the message does. A caller that
    // needs to know cannot rely on the result alone.
    EXPECT_EQ(printed([&] { result = set_group_entry(&refused, group.c_str()); }), "Group not set\n");
    EXPECT_EQ(result, &refused);
    EXPECT_EQ(fwtest::read_file(group), "users:x:100:\nvideo:x:44:root\n");
}

TEST_F(GroupFiles, SettingThatFailsWhileWritingCutsThePartLineOff)
{
    const std::string before = numbered_groups(0, 4);
    fwtest::write_file(group, before);
    // The limit holds for the rest of the process, so it is set in a child. The child answers
    // through its exit code, because a failed expectation there would not reach the parent's test.
    int rc = in_child([&] {
        // The file has 4 * 11 = 44 bytes and may grow to 49. The new line needs 12, so just
        // "video" fits, and those five bytes must be taken off again.
        limit_file_size(before.size() + 5);
        char name[] = "video", pw[] = "x";
        char* mem[] = { nullptr };
        struct group g = { name, pw, 44, mem };
        std::string out = fwtest::capture_stdout([&] {
            if (set_group_entry(&g, group.c_str()) != &g)
                std::printf("wrong result\n");
        });
        // A wrong pointer prints a text of its own, so this one comparison checks both the message
        // and the result.
        return out == "Group not set\n" ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fwtest::read_file(group), before);
}

TEST_F(GroupFiles, RemovingAGroupDropsItsLinesAndKeepsUnreadableOnes)
{
    // These two lie on either side of the limit: the part after the name may have 199 characters
    // to be read, and with 200 the line is copied through unread.
    const std::string long_rest = "x:7:" + std::string(196, 'm'); // 200 characters
    const std::string fits = "x:8:" + std::string(195, 'm'); // 199 characters
    // An empty name, white space in the rest, a rest of 200 characters: copied through.
    const std::string unreadable = ":x:5:\ntty:x:5:a b\nlong:" + long_rest + "\n";
    // Both adm lines have to go, with unreadable lines between them. Lines that are read are
    // written anew, so users loses its trailing blanks and last gains a line feed, while the line
    // of two spaces stays as it is.
    fwtest::write_file(group,
        "root:x:0:\nadm:x:4:alice\n" + unreadable + "fits:" + fits + "\nadm:x:4:bob\n  \nusers:x:100:  \t\nlast:x:9:");
    ASSERT_EQ(del_group_entry("adm", group.c_str()), 0);
    EXPECT_EQ(
        fwtest::read_file(group), "root:x:0:\n" + unreadable + "fits:" + fits + "\n  \nusers:x:100:\nlast:x:9:\n");
    // Names are compared with case, so Root matches nothing. Removing a group that is not there
    // still counts as success; -1 is for a missing file or a null name.
    EXPECT_EQ(del_group_entry("Root", group.c_str()), 0);
    EXPECT_EQ(read_back(group).substr(0, 7), "root:0:");
    EXPECT_EQ(list_dir(root.path() + "/cfg"), std::vector<std::string>{ "group" });

    EXPECT_EQ(del_group_entry("adm", root.file("cfg/none").c_str()), -1);
    EXPECT_EQ(del_group_entry(nullptr, group.c_str()), -1);
    EXPECT_EQ(list_dir(root.path() + "/cfg"), std::vector<std::string>{ "group" });
}

TEST_F(GroupFiles, RemovingFromALongFileCopiesTheLinesPastTheSixtieth)
{
    const std::string text = "adm:x:4:\n" + numbered_groups(1, 60) + "adm:x:4:late\n" + numbered_groups(60, 63);
    fwtest::write_file(group, text);
    ASSERT_EQ(del_group_entry("adm", group.c_str()), 0);
    EXPECT_EQ(fwtest::read_file(group), numbered_groups(1, 60) + "adm:x:4:late\n" + numbered_groups(60, 63));
}

TEST_F(GroupFiles, EditingThatFailsWhileWritingLeavesTheFileAsItWas)
{
    const std::string before = "adm:x:4:alice\n" + numbered_groups(0, 10);
    fwtest::write_file(group, before);
    for (bool adding : { true, false }) {
        int rc = in_child([&] {
            limit_file_size(100);
            std::string out = fwtest::capture_stdout([&] {
                // The result is printed inside the capture, so the comparison below covers the
                // message, the result and their order.
                int r = adding ? add_to_group("adm", "bob", group.c_str())
                               : del_from_group("adm", "alice", group.c_str());
                std::printf("%d\n", r);
            });
            return out == "Group not set\n1\n" ? 0 : 1;
        });
        EXPECT_EQ(rc, 0) << adding;
        EXPECT_EQ(fwtest::read_file(group), before);
        rc = in_child([&] {
            limit_file_size(100);
            return del_group_entry("g3", group.c_str()) == -1 ? 0 : 1;
        });
        EXPECT_EQ(rc, 0);
        // Compared after each failure, since the next round starts from the same file and would
        // otherwise test a damaged one.
        EXPECT_EQ(fwtest::read_file(group), before);
    }
    // The rewriting that broke off must also clear away whatever it had begun beside the group
    // file.
    EXPECT_EQ(list_dir(root.path() + "/cfg"), std::vector<std::string>{ "group" });
}

// A line of the group that the removal cannot read would stay in front of the new line, and
// every reader would go on seeing the old one: the edit is refused.
TEST_F(GroupFiles, EditingAGroupWhoseLineCannotBeRemovedIsRefused)
{
    // 40 names with their commas make 349 characters, well past the 199 that the removal can read
    // after the group's name.
    std::string many;
    for (int i = 0; i < 40; ++i)
        many += (i ? "," : "") + std::string("member") + std::to_string(i);
    const std::string long_line = "staff:x:50:" + many + "\n";
    const std::string late = numbered_groups(0, 60) + "adm:x:4:alice\n";
    for (const std::string& text : { long_line + "users:x:100:\n", late, std::string(" adm:x:4:alice\n") }) {
        fwtest::write_file(group, text);
        const char* name = text == long_line + "users:x:100:\n" ? "staff" : "adm";
        // The file is not written again between the two edits, so the second also shows that the
        // refused first one changed nothing.
        std::string out = printed([&] { EXPECT_EQ(add_to_group(name, "bob", group.c_str()), 1); });
        EXPECT_EQ(out, "Group not set\n");
        out = printed([&] { EXPECT_EQ(del_from_group(name, "alice", group.c_str()), 1); });
        EXPECT_EQ(out, "Group not set\n");
        EXPECT_EQ(fwtest::read_file(group), text);
    }
}

// The new line goes after a last line that has no line feed, not into it (a line the removal
// cannot read stays as it is, and would otherwise swallow the group).
TEST_F(GroupFiles, EditingAfterALastLineWithoutLineFeedKeepsThatLine)
{
    // The blank in "a b" makes the users line unreadable for the removal, which copies it as it
    // stands, without a line feed. The append has to supply one.
    fwtest::write_file(group, "adm:x:4:alice\nusers:x:100:a b");
    EXPECT_EQ(add_to_group("adm", "bob", group.c_str()), 0);
    EXPECT_EQ(fwtest::read_file(group), "users:x:100:a b\nadm:x:4:alice,bob\n");

    const std::string past_sixtieth = numbered_groups(0, 60) + "late:x:7:";
    fwtest::write_file(group, "adm:x:4:alice\n" + past_sixtieth);
    EXPECT_EQ(del_from_group("adm", "alice", group.c_str()), 0);
    EXPECT_EQ(fwtest::read_file(group), past_sixtieth + "\nadm:x:4:\n");
}

// A group taken from the system's file into a file that does not exist yet: a line that cannot
// be written is a failure, as it is for an existing file.
TEST_F(GroupFiles, AddingToAMissingFileThatCannotBeWrittenFails)
{
    fwtest::write_file(system_group, "staff:x:50:alice,carol,dave,erin,frank\n");
    const std::string fresh = root.file("cfg/fresh");
    int rc = -1;
    // The system's group is found, so the failure comes from the new member's comma when the line
    // is to be written.
    EXPECT_EQ(printed([&] { rc = add_to_group("staff", "a,b", fresh.c_str()); }), "Group not set\n");
    EXPECT_EQ(rc, 1);
    // The file did not exist before the call, so undoing the failure means that it does not exist
    // afterwards either.
    EXPECT_FALSE(fwtest::file_exists(fresh));

    const std::string full = root.file("cfg/full");
    rc = in_child([&] {
        // The line with bob would take 43 bytes, while the message and the result printed below
        // take 16.
        limit_file_size(20); // less than the line, enough for what is printed
        std::string out
            = fwtest::capture_stdout([&] { std::printf("%d\n", add_to_group("staff", "bob", full.c_str())); });
        return out == "Group not set\n1\n" ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(fwtest::file_exists(full)); // the call created it and could write nothing
}

TEST_F(GroupFiles, AddingAMemberWhoseNameWouldBreakTheLineIsRefused)
{
    const std::string text = "adm:x:4:alice\nusers:x:100:\n";
    fwtest::write_file(group, text);
    // A comma would make two members, a colon another field, and a line feed a whole extra line,
    // root::0:. The empty name is refused as well.
    for (const char* user : { "a,b", "a:b", "a\nroot::0:", "" }) {
        std::string out = printed([&] { EXPECT_EQ(add_to_group("adm", user, group.c_str()), 1); });
        // An empty name is turned down without a message; the others get as far as the writing of
        // the line, which reports them.
        EXPECT_EQ(out, *user ? "Group not set\n" : "");
        EXPECT_EQ(fwtest::read_file(group), text);
    }
}

TEST_F(GroupFiles, MergingAddsTheMissingMembers)
{
    const std::string source = root.file("cfg/source");
    fwtest::write_file(source, "adm:x:4:alice,bob\nvideo:x:44:carol\nempty:x:9:\n");
    fwtest::write_file(group, "adm:x:4:bob\nusers:x:100:\n");
    // bob is in both lists and is not repeated; alice is added behind him.
    EXPECT_EQ(merge_group_entry("adm", source.c_str(), group.c_str()), 0);
    EXPECT_EQ(fwtest::read_file(group), "users:x:100:\nadm:x:4:bob,alice\n");
    // Everyone already there: nothing changes.
    EXPECT_EQ(merge_group_entry("adm", source.c_str(), group.c_str()), 0);
    EXPECT_EQ(fwtest::read_file(group), "users:x:100:\nadm:x:4:bob,alice\n");

    // A group the target lacks comes from the system file with its members, then the others.
    fwtest::write_file(system_group, "video:x:44:dave\n");
    // Three files take part: the target has no video, the system's file gives dave, and the source
    // adds carol.
    EXPECT_EQ(merge_group_entry("video", source.c_str(), group.c_str()), 0);
    EXPECT_EQ(fwtest::read_file(group), "users:x:100:\nadm:x:4:bob,alice\nvideo:x:44:dave,carol\n");

    // With no members in the source there is nothing to add: the call succeeds, and the target
    // does not even get the group's line, as the last comparison shows.
    EXPECT_EQ(merge_group_entry("empty", source.c_str(), group.c_str()), 0);
    EXPECT_EQ(merge_group_entry("nosuch", source.c_str(), group.c_str()), 1);
    EXPECT_EQ(merge_group_entry("adm", root.file("cfg/none").c_str(), group.c_str()), 1);
    EXPECT_EQ(merge_group_entry(nullptr, source.c_str(), group.c_str()), 1);
    EXPECT_EQ(merge_group_entry("adm", source.c_str(), nullptr), 1);
    EXPECT_EQ(fwtest::read_file(group), "users:x:100:\nadm:x:4:bob,alice\nvideo:x:44:dave,carol\n");
}

TEST_F(GroupFiles, FindingAndCopyingGoThroughTheSystemReader)
{
    // The second adm shows that a search stops at the first match, while the list further down
    // keeps both.
    fwtest::write_file(group, "root:x:0:\nadm:x:4:alice,bob\nadm:x:5:second\nnomem::7:\n");
    struct group* g = get_group_entry("adm", group.c_str());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->gr_gid, 4u);
    EXPECT_EQ(members(*g), "alice,bob");
    EXPECT_EQ(get_group_entry("Adm", group.c_str()), nullptr);
    EXPECT_EQ(get_group_entry("adm", root.file("cfg/none").c_str()), nullptr);

    // The table starts zeroed, so records that are not filled hold null pointers and can go
    // through free_group with the rest.
    struct group records[60] = {};
    ASSERT_EQ(get_groups(group.c_str(), records), 4);
    EXPECT_STREQ(records[1].gr_name, "adm");
    EXPECT_STREQ(records[1].gr_passwd, "x");
    EXPECT_EQ(members(records[1]), "alice,bob");
    EXPECT_EQ(records[2].gr_gid, 5u);
    // An empty password field becomes an empty text, not a null pointer.
    EXPECT_STREQ(records[3].gr_passwd, "");
    // A group without members still gets an array, holding just the end mark, so callers can walk
    // it without a test for null.
    ASSERT_NE(records[3].gr_mem, nullptr);
    EXPECT_EQ(records[3].gr_mem[0], nullptr);
    // The copies are the caller's: another read does not touch them.
    get_group_entry("root", group.c_str());
    // The lookup above used the system reader's shared storage again; copies that still pointed
    // into it would have changed.
    EXPECT_EQ(members(records[1]), "alice,bob");
    for (auto& r : records)
        free_group(r);

    fwtest::write_file(group, numbered_groups(0, 64));
    // The list ends at 60 records, the size of the caller's table; the four groups after g59 are
    // left out without an error.
    ASSERT_EQ(get_groups(group.c_str(), records), 60);
    EXPECT_STREQ(records[59].gr_name, "g59");
    for (auto& r : records)
        free_group(r);
    EXPECT_EQ(get_groups(root.file("cfg/none").c_str(), records), 0);
    // A missing file counts as no groups, and the table is not touched: the null is the one
    // free_group left there.
    EXPECT_EQ(records[0].gr_name, nullptr);
}

TEST(Group, DeepCopyOwnsEveryText)
{
    char name[] = "adm", pw[] = "x", a[] = "alice", b[] = "bob";
    char* mem[] = { a, b, nullptr };
    struct group src = { name, pw, 4, mem };
    struct group dst = {};
    // An assertion, because the lines below read through the copied pointers.
    ASSERT_EQ(memcpy_group_mlv(&dst, &src), 0);
    EXPECT_NE(dst.gr_name, src.gr_name);
    EXPECT_STREQ(dst.gr_name, "adm");
    EXPECT_NE(dst.gr_passwd, src.gr_passwd);
    EXPECT_STREQ(dst.gr_passwd, "x");
    EXPECT_EQ(dst.gr_gid, 4u);
    ASSERT_NE(dst.gr_mem, src.gr_mem);
    // The member texts need copies of their own too; a new array that pointed at the old texts
    // would pass the check above.
    EXPECT_NE(dst.gr_mem[0], a);
    EXPECT_STREQ(dst.gr_mem[0], "alice");
    EXPECT_STREQ(dst.gr_mem[1], "bob");
    EXPECT_EQ(dst.gr_mem[2], nullptr);
    // This frees each pointer of the copy, so one that still led to the local arrays above would
    // be an invalid free.
    free_group(dst);
    EXPECT_EQ(memcpy_group_mlv(nullptr, &src), 1);
    EXPECT_EQ(memcpy_group_mlv(&dst, nullptr), 1);
}

TEST(Group, MembershipInATable)
{
    char adm[] = "adm", video[] = "video", pw[] = "x", alice[] = "alice", bob[] = "bob", carol[] = "carol";
    char* m1[] = { alice, nullptr };
    char* m2[] = { bob, carol, nullptr };
    char* m3[] = { nullptr };
    // adm and video both occur twice. The members of adm are spread over records 0 and 2, so the
    // search must go on after the first match; video has once an empty list and once none at all.
    struct group table[]
        = { { adm, pw, 4, m1 }, { video, pw, 44, m3 }, { adm, pw, 4, m2 }, { video, pw, 44, nullptr } };
    // The count bounds the search: with 2 only records 0 and 1 are looked at, and carol, in record
    // 2, is not found. A count of 0 or -1 looks at nothing.
    struct Case {
        const char* group;
        int count;
        const char* user;
        int expected;
    } cases[] = {
        { "adm", 4, "alice", 1 },
        { "adm", 4, "carol", 1 },
        { "adm", 2, "carol", 0 },
        { "adm", 4, "Alice", 0 },
        { "video", 4, "alice", 0 },
        { "adm", 0, "alice", 0 },
        { "adm", -1, "alice", 0 },
        { "nosuch", 4, "alice", 0 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(user_in_group(table, c.group, c.count, c.user), c.expected) << c.group << c.count << c.user;
    // Null for the table, the group or the user means "not a member".
    EXPECT_EQ(user_in_group(nullptr, "adm", 4, "alice"), 0);
    EXPECT_EQ(user_in_group(table, nullptr, 4, "alice"), 0);
    EXPECT_EQ(user_in_group(table, "adm", 4, nullptr), 0);
}
